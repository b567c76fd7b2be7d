#include "differencewriter.h"

#include "difference.h"
#include "lzma2blockwriter.h"
#include "streams.h"
#include "suffixmatcher.h"

#include <cstring>

namespace {

constexpr size_t kMatchCap = 256;
constexpr size_t kWholeMethodLimit = size_t(1) << 20;

// Receives the triples a DifferenceFinder chooses, in new-data order: new
// [newStart, newStart + copy) corrects old [oldStart, oldStart + copy), the
// next `inserted` new bytes are extra bytes, and the next copy starts at old
// nextOld.
class TripleReceiver
{
public:
    virtual bool add(size_t newStart, size_t oldStart, size_t copy, size_t inserted, size_t nextOld) = 0;

protected:
    ~TripleReceiver() = default;
};

// Writes the triples into the three streams.
class StreamWriter : public TripleReceiver
{
public:
    StreamWriter(const uint8_t *oldData, const uint8_t *newData, DifferenceStreams &out)
        : m_old(oldData), m_new(newData), m_out(out)
    {
    }

    bool add(size_t newStart, size_t oldStart, size_t copy, size_t inserted, size_t nextOld) override
    {
        const int64_t seek = int64_t(nextOld) - int64_t(oldStart + copy);
        if (!m_out.control.appendSignedVarint32(int32_t(copy)) ||
            !m_out.control.appendSignedVarint32(int32_t(inserted)) ||
            !m_out.control.appendSignedVarint32(int32_t(seek)) || !m_out.diff.reserve(m_out.diff.length() + copy))
            return false;
        uint8_t *d = m_out.diff.spare();
        for (size_t i = 0; i < copy; ++i)
            d[i] = uint8_t(m_new[newStart + i] - m_old[oldStart + i]);
        return m_out.diff.commit(copy) && m_out.extra.append(m_new + newStart + copy, inserted);
    }

private:
    const uint8_t *m_old;
    const uint8_t *m_new;
    DifferenceStreams &m_out;
};

// Keeps the copied runs only.
class RunCollector : public TripleReceiver
{
public:
    explicit RunCollector(GrowableArray<MatchedRun> *runs) : m_runs(runs) {}

    bool add(size_t newStart, size_t oldStart, size_t copy, size_t, size_t) override
    {
        return copy == 0 || m_runs->push({uint32_t(newStart), uint32_t(oldStart), uint32_t(copy)});
    }

private:
    GrowableArray<MatchedRun> *m_runs;
};

// Finds, for the new data, runs that copy old data with small corrections
// (diff bytes) and runs inserted as they are (extra bytes). An exact match
// found in the index is extended forwards and backwards as long as more than
// half of the bytes agree, so that code whose embedded addresses changed
// still copies.
class DifferenceFinder
{
public:
    DifferenceFinder(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                     const SuffixMatcher &index, size_t indexFrom, TripleReceiver &out, const ProgressSpan &progress)
        : m_old(oldData), m_oldSize(oldSize), m_new(newData), m_newSize(newSize), m_index(index),
          m_indexFrom(indexFrom), m_out(out), m_progress(progress)
    {
    }

    bool run();

private:
    size_t match(size_t scan, size_t *position) const
    {
        // Longer matches decide nothing more (a run that keeps agreeing is
        // continued without a new triple), but would make every look-up in
        // repetitive data cost their whole length.
        const size_t left = m_newSize - scan;
        size_t found = 0;
        const size_t length = m_index.longestMatch(m_new + scan, left < kMatchCap ? left : kMatchCap, &found);
        *position = found + m_indexFrom;
        return length;
    }
    bool agreesAt(size_t newPos, int64_t offset) const
    {
        const int64_t oldPos = int64_t(newPos) + offset;
        return oldPos >= 0 && uint64_t(oldPos) < m_oldSize && m_old[oldPos] == m_new[newPos];
    }
    bool emit(size_t lastScan, size_t lastPos, size_t scan, size_t pos, size_t *forwardEnd, size_t *backwardStart);

    const uint8_t *m_old;
    size_t m_oldSize;
    const uint8_t *m_new;
    size_t m_newSize;
    const SuffixMatcher &m_index;
    size_t m_indexFrom;
    TripleReceiver &m_out;
    ProgressSpan m_progress;
};

bool DifferenceFinder::run()
{
    size_t scan = 0, length = 0, pos = 0;
    size_t lastScan = 0, lastPos = 0;
    int64_t lastOffset = 0;
    size_t nextReport = 0;
    while (scan < m_newSize) {
        // Look for the next place where an exact match is clearly better
        // than carrying on with the current alignment.
        int64_t oldScore = 0;
        size_t scored = scan += length;
        for (; scan < m_newSize; ++scan) {
            length = match(scan, &pos);
            for (; scored < scan + length; ++scored) {
                if (agreesAt(scored, lastOffset))
                    ++oldScore;
            }
            if ((int64_t(length) == oldScore && length != 0) || int64_t(length) > oldScore + 8)
                break;
            if (agreesAt(scan, lastOffset))
                --oldScore;
        }
        if (int64_t(length) == oldScore && scan != m_newSize)
            continue;
        size_t forward = 0, backward = 0;
        if (!emit(lastScan, lastPos, scan, pos, &forward, &backward))
            return false;
        lastScan = scan - backward;
        lastPos = pos - backward;
        lastOffset = int64_t(pos) - int64_t(scan);
        if (scan >= nextReport) {
            m_progress.report(scan, m_newSize);
            nextReport = scan + (size_t(1) << 16);
        }
    }
    return true;
}

// Writes the triple that covers new[lastScan..scan - backward): an
// approximate copy forward from the previous match, extra bytes, and the
// seek to the approximate start of the next match.
bool DifferenceFinder::emit(size_t lastScan, size_t lastPos, size_t scan, size_t pos, size_t *forwardEnd,
                            size_t *backwardStart)
{
    // Forward extension of the previous match.
    int64_t score = 0, best = 0;
    size_t forward = 0;
    for (size_t i = 0; lastScan + i < scan && lastPos + i < m_oldSize;) {
        if (m_old[lastPos + i] == m_new[lastScan + i])
            ++score;
        ++i;
        if (score * 2 - int64_t(i) > best * 2 - int64_t(forward)) {
            best = score;
            forward = i;
        }
    }
    // Backward extension of the new match.
    size_t backward = 0;
    if (scan < m_newSize) {
        score = 0;
        best = 0;
        for (size_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
            if (m_old[pos - i] == m_new[scan - i])
                ++score;
            if (score * 2 - int64_t(i) > best * 2 - int64_t(backward)) {
                best = score;
                backward = i;
            }
        }
    }
    // Where they overlap, split at the point that keeps most agreement.
    if (lastScan + forward > scan - backward) {
        const size_t overlap = (lastScan + forward) - (scan - backward);
        score = 0;
        best = 0;
        size_t split = 0;
        for (size_t i = 0; i < overlap; ++i) {
            if (m_new[lastScan + forward - overlap + i] == m_old[lastPos + forward - overlap + i])
                ++score;
            if (m_new[scan - backward + i] == m_old[pos - backward + i])
                --score;
            if (score > best) {
                best = score;
                split = i + 1;
            }
        }
        forward += split - overlap;
        backward -= split;
    }

    const size_t extra = (scan - backward) - (lastScan + forward);
    if (!m_out.add(lastScan, lastPos, forward, extra, pos - backward))
        return false;
    *forwardEnd = forward;
    *backwardStart = backward;
    return true;
}

bool findDifference(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                    const DifferenceOptions &options, TripleReceiver &receiver)
{
    if (oldSize >= (size_t(1) << 31) || newSize >= (size_t(1) << 31))
        return false;
    const size_t indexFrom = options.indexFrom < oldSize ? options.indexFrom : oldSize;
    SuffixMatcher index;
    if (!index.build(oldData + indexFrom, oldSize - indexFrom))
        return false;
    options.progress.report(1, 5);
    DifferenceFinder finder(oldData, oldSize, newData, newSize, index, indexFrom, receiver,
                            options.progress.part(200, 1000));
    return finder.run();
}

bool appendUncompressedBody(const DifferenceStreams &s, ByteSink &out)
{
    return out.appendSizeVarint32(s.control.length()) && out.appendSizeVarint32(s.diff.length()) &&
           out.appendSizeVarint32(s.extra.length()) && out.append(s.control.data(), s.control.length()) &&
           out.append(s.diff.data(), s.diff.length()) && out.append(s.extra.data(), s.extra.length());
}

} // namespace

bool writeDifferenceStreams(CompressionMethod method, const DifferenceStreams &s, size_t newSize, ByteSink &out,
                            uint32_t maxDictionary)
{
    if (!out.appendByte(uint8_t(method)) || !out.appendSizeVarint32(newSize))
        return false;
    switch (method) {
    case COMPRESSION_NONE:
        return appendUncompressedBody(s, out);
    case COMPRESSION_PER_STREAM:
        return writeLzma2Block(s.control.data(), s.control.length(), out, maxDictionary) &&
               writeLzma2Block(s.diff.data(), s.diff.length(), out, maxDictionary) &&
               writeLzma2Block(s.extra.data(), s.extra.length(), out, maxDictionary);
    case COMPRESSION_WHOLE: {
        ByteSink body;
        return appendUncompressedBody(s, body) && writeLzma2Block(body.data(), body.length(), out, maxDictionary);
    }
    }
    return false;
}

bool writeDifference(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize, ByteSink &out,
                     const DifferenceOptions &options)
{
    DifferenceStreams streams;
    StreamWriter writer(oldData, newData, streams);
    if (!findDifference(oldData, oldSize, newData, newSize, options, writer))
        return false;
    ByteSink best;
    if (!writeDifferenceStreams(COMPRESSION_NONE, streams, newSize, best, options.maxDictionary))
        return false;
    if (options.compress) {
        // The whole-body method pays off on small differences only, where one
        // block's overhead counts; on large ones it costs another full
        // compression for nothing.
        const bool small = best.length() < kWholeMethodLimit;
        for (CompressionMethod method : {COMPRESSION_PER_STREAM, COMPRESSION_WHOLE}) {
            if (method == COMPRESSION_WHOLE && !small)
                continue;
            ByteSink candidate;
            if (!writeDifferenceStreams(method, streams, newSize, candidate, options.maxDictionary))
                return false;
            if (candidate.length() < best.length())
                best = std::move(candidate);
        }
    }
    options.progress.finish();
    return out.appendSink(best);
}

bool findMatchedRuns(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                     GrowableArray<MatchedRun> *runs)
{
    RunCollector collector(runs);
    return findDifference(oldData, oldSize, newData, newSize, DifferenceOptions(), collector);
}

bool writeDifferenceHeader(uint32_t newChecksum, ByteSink &out)
{
    static const char kHeader[8] = {'V', 'M', 'D', 'I', 'F', 'F', '1', '0'};
    return out.append(kHeader, sizeof kHeader) && out.appendVarint32(newChecksum);
}

bool writeDifferenceWithHeader(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                               ByteSink &out, const DifferenceOptions &options)
{
    return writeDifferenceHeader(contentChecksum(newData, newSize), out) &&
           writeDifference(oldData, oldSize, newData, newSize, out, options);
}
