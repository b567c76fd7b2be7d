/*
 * Builds a suffix array of borrowed bytes with divsufsort and answers two lookups on it. The first
 * finds the longest prefix of a needle by binary search over the sorted suffixes. The second finds
 * the other starts sharing that match's first bytes by widening around its rank, which
 * longestMatch returns and sharingPrefix takes.
 */
#include "suffixmatcher.h"

#include <divsufsort.h>

#include <cstring>
#include <new>

namespace vm3patching {

bool SuffixMatcher::build(const uint8_t *data, size_t size)
{
    // Clearing first leaves an empty matcher after any failure, so lookups then find nothing.
    m_data = data;
    m_size = 0;
    m_suffixes.reset();
    // Suffix starts are stored as int32_t, so the data must stay below 2^31 bytes.
    if (size >= (size_t(1) << 31))
        return false;
    if (size == 0)
        return true;
    m_suffixes.reset(new (std::nothrow) int32_t[size]);
    if (!m_suffixes || divsufsort(data, m_suffixes.get(), static_cast<saidx_t>(size)) != 0) {
        m_suffixes.reset();
        return false;
    }
    m_size = size;
    return true;
}

size_t SuffixMatcher::commonLength(size_t suffix, const uint8_t *needle, size_t length) const
{
    const uint8_t *a = m_data + suffix;
    const size_t limit = length < m_size - suffix ? length : m_size - suffix;
    size_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, needle + n, 8);
        if (x != y)
            return n + static_cast<size_t>(__builtin_ctzll(x ^ y) / 8);
        n += 8;
    }
    while (n < limit && a[n] == needle[n])
        ++n;
    return n;
}

size_t SuffixMatcher::longestMatch(const uint8_t *needle, size_t length, size_t *position, size_t *rank) const
{
    *position = 0;
    *rank = 0;
    if (m_size == 0 || length == 0)
        return 0;
    // Binary search for the place of needle among the sorted suffixes; the
    // longest match is one of the two neighbours of that place. The common
    // prefix of the bounds is known to be shared by everything between them.
    size_t lo = 0, hi = m_size - 1;
    size_t loCommon = commonLength(size_t(m_suffixes[lo]), needle, length);
    size_t hiCommon = commonLength(size_t(m_suffixes[hi]), needle, length);
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        const size_t suffix = size_t(m_suffixes[mid]);
        const size_t skip = loCommon < hiCommon ? loCommon : hiCommon;
        const size_t common = skip + commonLength(suffix + skip, needle + skip, length - skip);
        // A suffix that ends before the needle does, or whose next byte is smaller, sorts before
        // the needle.
        const bool suffixIsLess = common < length &&
                                  (suffix + common == m_size || m_data[suffix + common] < needle[common]);
        if (common == length) {
            *position = suffix;
            *rank = mid;
            return common;
        }
        if (suffixIsLess) {
            lo = mid;
            loCommon = common;
        } else {
            hi = mid;
            hiCommon = common;
        }
    }
    // The search ends between two neighbours, and the one with the longer common prefix wins, the
    // lower on a tie. With a single suffix, lo and hi are both 0.
    if (loCommon >= hiCommon) {
        *position = size_t(m_suffixes[lo]);
        *rank = lo;
        return loCommon;
    }
    *position = size_t(m_suffixes[hi]);
    *rank = hi;
    return hiCommon;
}

size_t SuffixMatcher::sharingPrefix(size_t rank, size_t length, size_t *starts, size_t cap) const
{
    if (rank >= m_size || cap == 0)
        return 0;
    const uint8_t *prefix = m_data + m_suffixes[rank];
    const auto shares = [&](size_t r) { return commonLength(size_t(m_suffixes[r]), prefix, length) == length; };
    size_t count = 0;
    starts[count++] = size_t(m_suffixes[rank]);
    // Sorted order keeps the suffixes with one prefix together: widen the
    // range on both sides in turn until it ends or the cap is reached.
    size_t below = rank, above = rank;
    bool downward = below > 0, upward = above + 1 < m_size;
    // Each round adds at most one suffix above and then one below, so starts alternate by distance
    // from rank. A side stops at its first suffix that does not share the prefix.
    while (count < cap && (downward || upward)) {
        if (upward) {
            upward = shares(above + 1);
            if (upward) {
                starts[count++] = size_t(m_suffixes[++above]);
                upward = above + 1 < m_size;
            }
        }
        if (downward && count < cap) {
            downward = shares(below - 1);
            if (downward) {
                starts[count++] = size_t(m_suffixes[--below]);
                downward = below > 0;
            }
        }
    }
    return count;
}

} // namespace vm3patching
