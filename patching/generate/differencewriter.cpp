#include "differencewriter.h"

#include "backgroundjob.h"
#include "difference.h"
#include "lzma2blockwriter.h"
#include "streams.h"
#include "suffixmatcher.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace vm3patching {

namespace {

constexpr size_t kMatchCap = 256;
constexpr size_t kWholeMethodLimit = size_t(1) << 20;

// Receives the triples a DifferenceFinder chooses, in new-data order: new
// [newStart, newStart + copy) corrects old [oldStart, oldStart + copy), and
// the next `inserted` new bytes are extra bytes.
class TripleReceiver
{
public:
    virtual bool add(size_t newStart, size_t oldStart, size_t copy, size_t inserted) = 0;

protected:
    ~TripleReceiver() = default;
};

// One control triple, with the place of its bytes: new[newStart, newStart +
// copy) corrects old[oldStart, oldStart + copy), then `extra` new bytes are
// inserted. The seek follows from the next triple's oldStart.
struct Triple {
    uint32_t newStart;
    uint32_t oldStart;
    uint32_t copy;
    uint32_t extra;
};

class TripleList : public TripleReceiver
{
public:
    bool add(size_t newStart, size_t oldStart, size_t copy, size_t inserted) override
    {
        return triples.push({uint32_t(newStart), uint32_t(oldStart), uint32_t(copy), uint32_t(inserted)});
    }

    GrowableArray<Triple> triples;
};

constexpr size_t kProducedChunk = size_t(1) << 20;

// The corrected bytes of the new data, looked up by range.
class Corrections
{
public:
    Corrections(const NewDataCorrection *corrections, size_t count) : m_begin(corrections), m_end(corrections + count)
    {}
    bool empty() const { return m_begin == m_end; }
    // Calls set(position, byte) for every corrected byte in [from, from + count).
    template <typename Set>
    void inRange(size_t from, size_t count, Set set) const
    {
        const NewDataCorrection *c = std::lower_bound(
            m_begin, m_end, from, [](const NewDataCorrection &x, size_t p) { return size_t(x.position) + 4 <= p; });
        for (; c != m_end && c->position < from + count; ++c) {
            for (size_t k = 0; k < 4; ++k) {
                const size_t p = size_t(c->position) + k;
                if (p >= from && p < from + count)
                    set(p, c->bytes[k]);
            }
        }
    }

private:
    const NewDataCorrection *m_begin;
    const NewDataCorrection *m_end;
};

// The diff stream of a triple list, computed from the old and new data as
// the compressor asks for it: it is as long as all copies together, and
// mostly zeros, so it is not kept.
class DiffProducer : public ByteProducer
{
public:
    DiffProducer(const uint8_t *oldData, const uint8_t *newData, const Corrections &corrections,
                 const GrowableArray<Triple> &triples)
        : m_old(oldData), m_new(newData), m_corrections(corrections), m_triples(triples)
    {
        for (const Triple &t : triples)
            m_length += t.copy;
    }
    bool init() { return m_buffer.reserve(kProducedChunk); }
    size_t length() const override { return m_length; }
    void restart() override { m_triple = m_offset = 0; }
    const uint8_t *next(size_t *count) override
    {
        uint8_t *out = m_buffer.data();
        size_t n = 0;
        while (n < kProducedChunk && m_triple < m_triples.size()) {
            const Triple &t = m_triples[m_triple];
            const size_t step = std::min<size_t>(t.copy - m_offset, kProducedChunk - n);
            const uint8_t *o = m_old + t.oldStart + m_offset, *w = m_new + t.newStart + m_offset;
            for (size_t i = 0; i < step; ++i)
                out[n + i] = uint8_t(w[i] - o[i]);
            const size_t at = t.newStart + m_offset;
            m_corrections.inRange(at, step, [&](size_t p, uint8_t b) { out[n + p - at] = uint8_t(b - o[p - at]); });
            n += step;
            m_offset += step;
            if (m_offset == t.copy) {
                ++m_triple;
                m_offset = 0;
            }
        }
        *count = n;
        return out;
    }
    std::unique_ptr<ByteProducer> from(size_t position) const override
    {
        std::unique_ptr<DiffProducer> copy(new (std::nothrow) DiffProducer(m_old, m_new, m_corrections, m_triples));
        if (!copy || !copy->init())
            return nullptr;
        copy->m_offset = position;
        while (copy->m_triple < m_triples.size() && copy->m_offset >= m_triples[copy->m_triple].copy)
            copy->m_offset -= m_triples[copy->m_triple++].copy;
        return copy;
    }

private:
    const uint8_t *m_old;
    const uint8_t *m_new;
    Corrections m_corrections;
    const GrowableArray<Triple> &m_triples;
    size_t m_length = 0;
    size_t m_triple = 0;
    size_t m_offset = 0;
    GrowableArray<uint8_t> m_buffer;
};

// The extra stream of a triple list: runs of the new data, handed out in
// place where no byte needs a correction.
class ExtraProducer : public ByteProducer
{
public:
    ExtraProducer(const uint8_t *newData, const Corrections &corrections, const GrowableArray<Triple> &triples)
        : m_new(newData), m_corrections(corrections), m_triples(triples)
    {
        for (const Triple &t : triples)
            m_length += t.extra;
    }
    size_t length() const override { return m_length; }
    void restart() override { m_triple = m_offset = 0; }
    const uint8_t *next(size_t *count) override
    {
        while (m_triple < m_triples.size() && m_offset == m_triples[m_triple].extra) {
            ++m_triple;
            m_offset = 0;
        }
        if (m_triple == m_triples.size()) {
            *count = 0;
            return m_new;
        }
        const Triple &t = m_triples[m_triple];
        *count = std::min<size_t>(t.extra - m_offset, kProducedChunk);
        const size_t from = t.newStart + t.copy + m_offset;
        m_offset += *count;
        if (m_corrections.empty())
            return m_new + from;
        // Corrected in a copy (reserved by init()).
        uint8_t *out = m_buffer.data();
        std::memcpy(out, m_new + from, *count);
        m_corrections.inRange(from, *count, [&](size_t p, uint8_t b) { out[p - from] = b; });
        return out;
    }
    bool init() { return m_corrections.empty() || m_buffer.reserve(kProducedChunk); }
    std::unique_ptr<ByteProducer> from(size_t position) const override
    {
        std::unique_ptr<ExtraProducer> copy(new (std::nothrow) ExtraProducer(m_new, m_corrections, m_triples));
        if (!copy || !copy->init())
            return nullptr;
        copy->m_offset = position;
        while (copy->m_triple < m_triples.size() && copy->m_offset >= m_triples[copy->m_triple].extra)
            copy->m_offset -= m_triples[copy->m_triple++].extra;
        return copy;
    }

private:
    const uint8_t *m_new;
    Corrections m_corrections;
    const GrowableArray<Triple> &m_triples;
    size_t m_length = 0;
    size_t m_triple = 0;
    size_t m_offset = 0;
    GrowableArray<uint8_t> m_buffer;
};

bool writeControl(const GrowableArray<Triple> &triples, ByteSink &control)
{
    // Applying starts at old position 0: a first copy from elsewhere needs a
    // triple that only seeks.
    if (!triples.empty() && triples[0].oldStart != 0 &&
        (!control.appendSignedVarint32(0) || !control.appendSignedVarint32(0) ||
         !control.appendSignedVarint32(int32_t(triples[0].oldStart))))
        return false;
    for (size_t i = 0; i < triples.size(); ++i) {
        const Triple &t = triples[i];
        const int64_t seek = i + 1 < triples.size() ? int64_t(triples[i + 1].oldStart) - (int64_t(t.oldStart) + t.copy)
                                                    : 0;
        if (!control.appendSignedVarint32(int32_t(t.copy)) || !control.appendSignedVarint32(int32_t(t.extra)) ||
            !control.appendSignedVarint32(int32_t(seek)))
            return false;
    }
    return true;
}

// Keeps the copied runs only.
class RunCollector : public TripleReceiver
{
public:
    explicit RunCollector(GrowableArray<MatchedRun> *runs) : m_runs(runs) {}

    bool add(size_t newStart, size_t oldStart, size_t copy, size_t) override
    {
        return copy == 0 || m_runs->push({uint32_t(newStart), uint32_t(oldStart), uint32_t(copy)});
    }

private:
    GrowableArray<MatchedRun> *m_runs;
};

// The look-up of exact matches: the suffix index over old[from..), and how
// much better than the current alignment a match must be to be taken.
struct MatchIndex {
    const SuffixMatcher &matcher;
    size_t from;
    int64_t switchMargin;
};

// Finds, for the new data, runs that copy old data with small corrections
// (diff bytes) and runs inserted as they are (extra bytes). An exact match
// found in the index is extended forwards and backwards as long as more than
// half of the bytes agree, so that code whose embedded addresses changed
// still copies.
class DifferenceFinder
{
public:
    // newData is the part of the new data that starts at newBase.
    DifferenceFinder(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize, size_t newBase,
                     const MatchIndex &index, TripleReceiver &out, const ProgressSpan &progress)
        : m_old(oldData), m_oldSize(oldSize), m_new(newData), m_newSize(newSize), m_newBase(newBase),
          m_index(index.matcher), m_indexFrom(index.from), m_switchMargin(index.switchMargin), m_out(out),
          m_progress(progress)
    {}

    bool run();

private:
    size_t match(size_t scan, size_t *position, size_t *rank) const
    {
        // Longer matches decide nothing more (a run that keeps agreeing is
        // continued without a new triple), but would make every look-up in
        // repetitive data cost their whole length.
        const size_t left = m_newSize - scan;
        size_t found = 0;
        const size_t length = m_index.longestMatch(m_new + scan, left < kMatchCap ? left : kMatchCap, &found, rank);
        *position = found + m_indexFrom;
        return length;
    }
    size_t bestAlignment(size_t scan, size_t length, size_t rank, size_t position, int64_t lastOffset) const;
    size_t agreementAround(size_t scan, size_t length, size_t position) const;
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
    size_t m_newBase;
    const SuffixMatcher &m_index;
    size_t m_indexFrom;
    int64_t m_switchMargin;
    TripleReceiver &m_out;
    ProgressSpan m_progress;
};

bool DifferenceFinder::run()
{
    size_t scan = 0, length = 0, pos = 0, rank = 0;
    size_t lastScan = 0, lastPos = 0;
    int64_t lastOffset = 0;
    size_t nextReport = 0;
    while (scan < m_newSize) {
        // Look for the next place where an exact match is clearly better
        // than carrying on with the current alignment.
        int64_t oldScore = 0;
        size_t scored = scan += length;
        for (; scan < m_newSize; ++scan) {
            length = match(scan, &pos, &rank);
            for (; scored < scan + length; ++scored) {
                if (agreesAt(scored, lastOffset))
                    ++oldScore;
            }
            if ((int64_t(length) == oldScore && length != 0) || int64_t(length) > oldScore + m_switchMargin)
                break;
            if (agreesAt(scan, lastOffset))
                --oldScore;
        }
        if (int64_t(length) == oldScore && scan != m_newSize)
            continue;
        if (length != 0)
            pos = bestAlignment(scan, length, rank, pos, lastOffset);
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

// How many bytes around an exact match decide which of the old places that
// share it the match aligns to, and how many of those places are compared.
// Measured over the benchmark set (windows of 16 to 256 bytes, 16 to 128
// places): any window of 24 to 64 bytes on both sides with nearest-first ties
// is within 0.1% of the best; these gave the 20 MB pair 1.5% and the code-only
// pairs 1.3% less than the first exact match found.
constexpr size_t kAlignmentWindow = 32;
constexpr size_t kAlignmentCandidates = 32;

// How many bytes agree in the kAlignmentWindow bytes on either side of new
// [scan, scan + length) when that run lies at old position.
size_t DifferenceFinder::agreementAround(size_t scan, size_t length, size_t position) const
{
    const int64_t offset = int64_t(position) - int64_t(scan);
    const size_t begin = scan > kAlignmentWindow ? scan - kAlignmentWindow : 0;
    const size_t end = std::min(m_newSize, scan + length + kAlignmentWindow);
    size_t agree = 0;
    for (size_t i = begin; i < scan; ++i)
        agree += agreesAt(i, offset);
    for (size_t i = scan + length; i < end; ++i)
        agree += agreesAt(i, offset);
    return agree;
}

// Of the old places that share the exact match, the one whose surroundings
// agree most, and of those the nearest to the current alignment: records
// that repeat (one type's debug entries in many units, one inlined helper)
// differ in the offsets and addresses around them, and moved data tends to
// move as a block.
size_t DifferenceFinder::bestAlignment(size_t scan, size_t length, size_t rank, size_t position,
                                       int64_t lastOffset) const
{
    size_t starts[kAlignmentCandidates];
    const size_t count = m_index.sharingPrefix(rank, length, starts, kAlignmentCandidates);
    const auto distance = [&](size_t place) {
        const int64_t d = int64_t(place) - int64_t(scan) - lastOffset;
        return d < 0 ? -d : d;
    };
    size_t best = position;
    size_t bestScore = agreementAround(scan, length, position);
    for (size_t k = 0; k < count; ++k) {
        const size_t candidate = starts[k] + m_indexFrom;
        if (candidate == position)
            continue;
        const size_t score = agreementAround(scan, length, candidate);
        if (score > bestScore || (score == bestScore && distance(candidate) < distance(best))) {
            best = candidate;
            bestScore = score;
        }
    }
    return best;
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
    if (!m_out.add(m_newBase + lastScan, lastPos, forward, extra))
        return false;
    *forwardEnd = forward;
    *backwardStart = backward;
    return true;
}

// Stretches of new data from this length on are searched as two halves on
// two threads; the second half starts without the first one's alignment,
// which costs a triple or two: on the 22 MB ghostscript library pair 20
// bytes (65,342 -> 65,362).
constexpr size_t kSplitSearchLength = size_t(8) << 20;

// Finds the triples of new[from, to) in new-data order.
bool searchGap(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t from, size_t to,
               const MatchIndex &index, TripleReceiver &receiver, const ProgressSpan &progress)
{
    const size_t half = to - from >= kSplitSearchLength ? from + (to - from) / 2 : to;
    TripleList second;
    auto searchSecond = [&] {
        DifferenceFinder finder(oldData, oldSize, newData + half, to - half, half, index, second, ProgressSpan());
        return finder.run();
    };
    std::optional<BackgroundJob<decltype(searchSecond)>> secondJob;
    if (half < to)
        secondJob.emplace(searchSecond);
    DifferenceFinder finder(oldData, oldSize, newData + from, half - from, from, index, receiver, progress);
    const bool firstDone = finder.run();
    if (!secondJob)
        return firstDone;
    if (!secondJob->result() || !firstDone)
        return false;
    for (const Triple &t : second.triples) {
        if (!receiver.add(t.newStart, t.oldStart, t.copy, t.extra))
            return false;
    }
    return true;
}

bool findDifference(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                    const DifferenceOptions &options, TripleReceiver &receiver)
{
    if (oldSize >= (size_t(1) << 31) || newSize >= (size_t(1) << 31))
        return false;
    if (options.searchNew)
        newData = options.searchNew;
    const size_t indexTo = std::min(options.indexTo, oldSize);
    const size_t indexFrom = std::min(options.indexFrom, indexTo);
    SuffixMatcher index;
    bool indexed = false;
    // The stretches between the known runs are searched; the index is built
    // for the first one.
    size_t next = 0;
    for (size_t k = 0; k <= options.knownCount; ++k) {
        const bool last = k == options.knownCount;
        const MatchedRun *known = last ? nullptr : &options.known[k];
        const size_t gapEnd = last ? newSize : known->newStart;
        if (gapEnd < next || (known && (size_t(known->oldStart) + known->length > oldSize ||
                                        size_t(known->newStart) + known->length > newSize)))
            return false;
        if (gapEnd > next) {
            if (!indexed && !index.build(oldData + indexFrom, indexTo - indexFrom))
                return false;
            indexed = true;
            options.progress.report(1, 5);
            const ProgressSpan progress = options.progress.part(200 + 800 * uint64_t(next) / newSize,
                                                                200 + 800 * uint64_t(gapEnd) / newSize);
            if (!searchGap(oldData, oldSize, newData, next, gapEnd, {index, indexFrom, options.switchMargin}, receiver,
                           progress))
                return false;
        }
        if (known && !receiver.add(known->newStart, known->oldStart, known->length, 0))
            return false;
        next = known ? size_t(known->newStart) + known->length : newSize;
    }
    return true;
}

size_t varintLength(size_t value)
{
    size_t n = 1;
    for (; value >= 0x80; value >>= 7)
        ++n;
    return n;
}

// A difference's three streams, whichever way they are made.
struct StreamProducers {
    ByteProducer &control;
    ByteProducer &diff;
    ByteProducer &extra;
};

bool appendProduced(ByteProducer &producer, ByteSink &out)
{
    producer.restart();
    for (size_t done = 0; done < producer.length();) {
        size_t count = 0;
        const uint8_t *bytes = producer.next(&count);
        if (count == 0 || !out.append(bytes, count))
            return false;
        done += count;
    }
    return true;
}

bool appendUncompressedBody(const StreamProducers &s, ByteSink &out)
{
    return out.appendSizeVarint32(s.control.length()) && out.appendSizeVarint32(s.diff.length()) &&
           out.appendSizeVarint32(s.extra.length()) && appendProduced(s.control, out) && appendProduced(s.diff, out) &&
           appendProduced(s.extra, out);
}

// The size of the uncompressed form, which is rarely the smallest and so is
// only made when it is.
size_t uncompressedSize(const StreamProducers &s, size_t newSize)
{
    return 1 + varintLength(newSize) + varintLength(s.control.length()) + varintLength(s.diff.length()) +
           varintLength(s.extra.length()) + s.control.length() + s.diff.length() + s.extra.length();
}

bool compressStream(ByteProducer &stream, ByteSink &out, uint32_t maxDictionary)
{
    return writeLzma2Block(stream, out, maxDictionary, ProgressSpan(), Lzma2Effort::Strongest,
                           Lzma2Content::Difference);
}

bool writeMethod(CompressionMethod method, const StreamProducers &s, size_t newSize, ByteSink &out,
                 uint32_t maxDictionary)
{
    if (!out.appendByte(uint8_t(method)) || !out.appendSizeVarint32(newSize))
        return false;
    switch (method) {
    case COMPRESSION_NONE:
        return appendUncompressedBody(s, out);
    case COMPRESSION_PER_STREAM:
        return compressStream(s.control, out, maxDictionary) && compressStream(s.diff, out, maxDictionary) &&
               compressStream(s.extra, out, maxDictionary);
    case COMPRESSION_WHOLE: {
        ByteSink body;
        if (!appendUncompressedBody(s, body))
            return false;
        MemoryProducer bodyBytes(body.data(), body.length());
        return compressStream(bodyBytes, out, maxDictionary);
    }
    }
    return false;
}

// The smallest method; the uncompressed one wins ties, then the per-stream
// one.
bool writeSmallestMethod(const StreamProducers &s, size_t newSize, ByteSink &out, const DifferenceOptions &options)
{
    const size_t plainSize = uncompressedSize(s, newSize);
    if (!options.compress)
        return writeMethod(COMPRESSION_NONE, s, newSize, out, options.maxDictionary);
    ByteSink best;
    if (!writeMethod(COMPRESSION_PER_STREAM, s, newSize, best, options.maxDictionary))
        return false;
    // The whole-body method pays off on small differences only, where one
    // block's overhead counts; on large ones it costs another full
    // compression for nothing.
    if (plainSize < kWholeMethodLimit) {
        ByteSink whole;
        if (!writeMethod(COMPRESSION_WHOLE, s, newSize, whole, options.maxDictionary))
            return false;
        if (whole.length() < best.length())
            best = std::move(whole);
    }
    if (plainSize <= best.length())
        return writeMethod(COMPRESSION_NONE, s, newSize, out, options.maxDictionary);
    return out.appendSink(best);
}

} // namespace

bool writeDifferenceStreams(CompressionMethod method, const DifferenceStreams &s, size_t newSize, ByteSink &out,
                            uint32_t maxDictionary)
{
    MemoryProducer control(s.control.data(), s.control.length()), diff(s.diff.data(), s.diff.length()),
        extra(s.extra.data(), s.extra.length());
    return writeMethod(method, {control, diff, extra}, newSize, out, maxDictionary);
}

bool writeDifference(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize, ByteSink &out,
                     const DifferenceOptions &options)
{
    for (size_t i = 0; i < options.correctionCount; ++i) {
        if (options.corrections[i].position >= newSize ||
            (i > 0 && options.corrections[i].position < options.corrections[i - 1].position + 4))
            return false;
    }
    TripleList found;
    ByteSink control;
    if (!findDifference(oldData, oldSize, newData, newSize, options, found) || !writeControl(found.triples, control))
        return false;
    MemoryProducer controlBytes(control.data(), control.length());
    const Corrections corrections(options.corrections, options.correctionCount);
    DiffProducer diff(oldData, newData, corrections, found.triples);
    ExtraProducer extra(newData, corrections, found.triples);
    if (!diff.init() || !extra.init() || !writeSmallestMethod({controlBytes, diff, extra}, newSize, out, options))
        return false;
    options.progress.finish();
    return true;
}

bool findMatchedRuns(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                     GrowableArray<MatchedRun> *runs, const DifferenceOptions &options)
{
    RunCollector collector(runs);
    return findDifference(oldData, oldSize, newData, newSize, options, collector);
}

bool writeDifferenceHeader(uint32_t newChecksum, ByteSink &out)
{
    return out.append(kDifferenceHeaderMagic, sizeof kDifferenceHeaderMagic) && out.appendVarint32(newChecksum);
}

bool writeDifferenceWithHeader(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                               ByteSink &out, const DifferenceOptions &options)
{
    return writeDifferenceHeader(contentChecksum(newData, newSize), out) &&
           writeDifference(oldData, oldSize, newData, newSize, out, options);
}

} // namespace vm3patching
