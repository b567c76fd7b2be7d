#pragma once
// Longest-match search over the suffix array of a byte range: the index the
// difference generator looks up the new data in.
#include <cstddef>
#include <cstdint>
#include <memory>

class SuffixMatcher
{
public:
    // Sorts the suffixes of data[0..size) (borrowed; must outlive the
    // matcher). False when memory runs out or size is 2 GiB or more.
    bool build(const uint8_t *data, size_t size);

    // The longest prefix of needle[0..length) found in the data; its start
    // goes to *position. 0 (and position 0) when nothing matches.
    size_t longestMatch(const uint8_t *needle, size_t length, size_t *position) const;

    size_t size() const { return m_size; }

private:
    size_t commonLength(size_t suffix, const uint8_t *needle, size_t length) const;

    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
    std::unique_ptr<int32_t[]> m_suffixes;
};
