#pragma once
// Computing binary differences: control triples, diff bytes added to runs
// of old data, extra bytes inserted as they are, found by approximate
// matching over a suffix array of the old data.
#include "difference.h"
#include "growablearray.h"
#include "progress.h"

#include <cstddef>
#include <cstdint>

namespace vm3patching {

// A run of new data that the difference would copy from old data, with
// corrections: new[newStart, newStart + length) against old[oldStart, ...).
struct MatchedRun {
    uint32_t newStart;
    uint32_t oldStart;
    uint32_t length;
};

// Four bytes of the new data from position on (those beyond its end do not
// count) that differ from what the search sees.
struct NewDataCorrection {
    uint32_t position;
    uint8_t bytes[4];
};

// How many bytes more an exact match must cover than the current alignment
// keeps agreeing on before the search moves to it. Measured over the
// benchmark set: 8 gave 1.34 MB, 10 gave 1.33 MB (the 20 MB pair 1.5%
// smaller, the test programs 1.3% larger), 12 and more, and 6 and less,
// were larger in total.
constexpr uint32_t kDefaultSwitchMargin = 10;

struct DifferenceOptions {
    // Matches are looked for in old[indexFrom..indexTo) only (indexTo is
    // capped at the old size); the rest of the old data is still used where
    // an approximate run reaches into it. Large inputs with parts known not
    // to matter save index memory and time this way.
    size_t indexFrom = 0;
    size_t indexTo = SIZE_MAX;
    // Stretches of the new data known to correspond to old data of the same
    // length (in new-data order, not overlapping): they are copied with
    // corrections as they are. Only the rest is searched, and the index is
    // only built when there is a rest.
    const MatchedRun *known = nullptr;
    size_t knownCount = 0;
    // The new data as the search sees it (same length; null: the new data
    // itself): matches are found and extended on these bytes, while the
    // diff and extra bytes are taken from the new data.
    const uint8_t *searchNew = nullptr;
    // The new data's bytes at these places (ascending positions, four bytes
    // apart at least): the search sees the new data as given, the diff and
    // extra bytes are taken from it with these corrections. A search form
    // that differs from the real data in few places is held once this way,
    // not twice.
    const NewDataCorrection *corrections = nullptr;
    size_t correctionCount = 0;
    uint32_t switchMargin = kDefaultSwitchMargin;
    // Bounds the compressor's memory (see writeLzma2Block).
    uint32_t maxDictionary = 0xFFFFFFFFu;
    // Whether the compressed methods are tried; otherwise the streams are
    // stored as they are (for a difference that is compressed again around
    // it).
    bool compress = true;
    ProgressSpan progress;
};

// Appends the headerless difference from old to new to out, in whichever
// compression method gives the fewest bytes. False when memory runs out or
// an input is 2 GiB or more; out then holds a partial result to discard.
bool writeDifference(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize, ByteSink &out,
                     const DifferenceOptions &options = DifferenceOptions());

// Appends the header of the form with header: "VMDIFF10" and the checksum
// of the new data; the headerless difference follows it.
bool writeDifferenceHeader(uint32_t newChecksum, ByteSink &out);

// The same behind "VMDIFF10" and the checksum of the new data.
bool writeDifferenceWithHeader(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                               ByteSink &out, const DifferenceOptions &options = DifferenceOptions());

// The three streams of a difference: signed-varint32 control triples (copy
// count, extra count, seek adjustment), the diff bytes and the extra bytes.
struct DifferenceStreams {
    ByteSink control;
    ByteSink diff;
    ByteSink extra;
};

// Appends the headerless difference of these streams, producing newSize
// bytes, in the given compression method. False when memory runs out.
bool writeDifferenceStreams(CompressionMethod method, const DifferenceStreams &streams, size_t newSize, ByteSink &out,
                            uint32_t maxDictionary = 0xFFFFFFFFu);

// The copied runs of the difference from old to new, in new-data order.
// False when memory runs out or an input is 2 GiB or more.
bool findMatchedRuns(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                     GrowableArray<MatchedRun> *runs, const DifferenceOptions &options = DifferenceOptions());

} // namespace vm3patching
