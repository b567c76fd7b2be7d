#pragma once
// Longest-match search over the suffix array of a byte range: the index the
// difference generator looks up the new data in.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vm3patching {

class SuffixMatcher
{
public:
    // Sorts the suffixes of data[0..size) (borrowed; must outlive the
    // matcher). False when memory runs out or size is 2 GiB or more.
    bool build(const uint8_t *data, size_t size);

    // The longest prefix of needle[0..length) found in the data; its start
    // goes to *position, the place of that suffix in sorted order to *rank.
    // 0 (and position and rank 0) when nothing matches.
    size_t longestMatch(const uint8_t *needle, size_t length, size_t *position, size_t *rank) const;

    // The starts of the suffixes that begin with the same `length` bytes as
    // the one at `rank` (itself included), nearest in sorted order first, at
    // most `cap` of them; returns how many went to starts.
    size_t sharingPrefix(size_t rank, size_t length, size_t *starts, size_t cap) const;

    size_t size() const { return m_size; }

private:
    size_t commonLength(size_t suffix, const uint8_t *needle, size_t length) const;

    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
    std::unique_ptr<int32_t[]> m_suffixes;
};

} // namespace vm3patching
