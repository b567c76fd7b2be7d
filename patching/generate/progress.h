#pragma once
// Progress of long generating work: done out of total units, reported now
// and then from the working thread. An empty callback reports nothing.
#include <cstdint>
#include <functional>

namespace vm3patching {

using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

// Maps the progress of one step onto its share [begin, end) of a whole that
// runs from 0 to total.
class ProgressSpan
{
public:
    ProgressSpan() = default;
    ProgressSpan(const ProgressCallback *callback, uint64_t begin, uint64_t end, uint64_t total)
        : m_callback(callback), m_begin(begin), m_end(end), m_total(total)
    {}

    void report(uint64_t done, uint64_t of) const
    {
        if (!m_callback || !*m_callback || of == 0)
            return;
        const double share = double(done < of ? done : of) / double(of);
        (*m_callback)(m_begin + uint64_t(share * double(m_end - m_begin)), m_total);
    }
    void finish() const { report(1, 1); }
    // The part [from, to) of this span, both in permille of it.
    ProgressSpan part(uint64_t fromPermille, uint64_t toPermille) const
    {
        const uint64_t width = m_end - m_begin;
        return ProgressSpan(m_callback, m_begin + width * fromPermille / 1000, m_begin + width * toPermille / 1000,
                            m_total);
    }

private:
    const ProgressCallback *m_callback = nullptr;
    uint64_t m_begin = 0;
    uint64_t m_end = 0;
    uint64_t m_total = 0;
};

} // namespace vm3patching
