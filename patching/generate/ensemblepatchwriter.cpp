#include "ensemblepatchwriter.h"

#include "addresstranslation.h"
#include "assemblylisting.h"
#include "backgroundjob.h"
#include "differencewriter.h"
#include "disassembler.h"
#include "elftables.h"
#include "encodedprogram.h"
#include "ensemblepatch.h"
#include "executablefinder.h"
#include "labelnumbering.h"
#include "lzma2blockwriter.h"
#include "patchstatus.h"
#include "streams.h"
#include "transformationpatcher.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vm3patching {

namespace {

constexpr uint64_t kProgressTotal = 1000;
constexpr size_t kMaxInput = size_t(1) << 31;
// The differences' compressors stay below this dictionary, which bounds
// their memory (about 25 MB instead of 94 MB at 8 MiB); on the 20 MB
// benchmark pair 8 MiB saved 0.02% of the patch.
constexpr uint32_t kDifferenceDictionary = 2u << 20;

struct ElementPair {
    ExecutableElement older;
    ExecutableElement newer;
};

// Pairs each old executable with the next unpaired new one of the same kind,
// keeping the file order on both sides.
bool pairElements(const GrowableArray<ExecutableElement> &olds, const GrowableArray<ExecutableElement> &news,
                  GrowableArray<ElementPair> *pairs)
{
    size_t next = 0;
    for (const ExecutableElement &older : olds) {
        for (size_t j = next; j < news.size(); ++j) {
            if (news[j].kind == older.kind) {
                if (!pairs->push({older, news[j]}))
                    return false;
                next = j + 1;
                break;
            }
        }
    }
    return true;
}

// An executable's listing as the applier sees it: disassembled and trimmed.
int listExecutable(const uint8_t *bytes, size_t length, std::unique_ptr<AssemblyListing> *listing)
{
    int status = parseDetectedExecutable(bytes, length, listing);
    if (status == STATUS_OK)
        status = TrimLabels(listing->get());
    return status;
}

// How a new element's program assembles: almost always to exactly the
// element's bytes, which then need not be kept.
struct Assembly {
    size_t length;
    bool exact;
};

// Whether the difference search sees the new ELF unwind tables' entries as
// the old ones of the same functions (see translateUnwindTables) or as they are.
enum class UnwindSearch {
    Translated,
    AsTheyAre,
};

// How a patch is made: the unwind tables' search form, and how much better
// an exact match must be before its differences' search moves to it.
struct PatchMaking {
    UnwindSearch unwindSearch = UnwindSearch::Translated;
    uint32_t switchMargin = kDefaultSwitchMargin;
    const InputsIdle *inputsIdle = nullptr;
};

// The intermediate data of one patch, computed as the applier will.
struct Transformed {
    GrowableArray<ElementPair> pairs;
    ByteSinkSet older;       // the old elements' programs, nested
    ByteSinkSet newer;       // the new elements' programs, nested
    ByteSinkSet newerSearch; // the same with their plain bytes' addresses translated to the old ones
    GrowableArray<Assembly> assemblies;
    ByteSink differing;            // the assembled programs that are not exact, one after the other
    bool unwindTranslated = false; // whether an unwind table's search form differs from its bytes
};

bool sameBytes(const ByteSink &a, const uint8_t *b, size_t length)
{
    return a.length() == length && (length == 0 || std::memcmp(a.data(), b, length) == 0);
}

// The program as the element difference's search sees it: the plain bytes
// (copy_bytes, stream 2) with their addresses translated.
bool searchForm(const ByteSinkSet &program, const AddressTranslation &translation, uint32_t imageBase,
                ByteSinkSet &search)
{
    for (uint32_t j = 0; j < program.count(); ++j) {
        const ByteSink &from = program.sink(j);
        ByteSink &to = search.sink(j);
        if (j != 2) {
            if (!to.append(from.data(), from.length()))
                return false;
            continue;
        }
        if (!to.reserve(from.length()))
            return false;
        translation.translate(from.data(), from.length(), imageBase, to.spare());
        if (!to.commit(from.length()))
            return false;
    }
    return true;
}

// A stretch of an element's plain bytes (copy_bytes), which the readers emit
// in file order: count bytes from file offset fileOffset lie at plainAt,
// counted from the start of those bytes.
struct PlainRun {
    size_t fileOffset;
    size_t plainAt;
    size_t count;
};

// The stretches of plain bytes that overlap file offsets [from, to); *total
// gets the count of all plain bytes. False when memory runs out.
bool plainRuns(const AssemblyListing &listing, const uint8_t *element, size_t from, size_t to,
               GrowableArray<PlainRun> *runs, size_t *total)
{
    size_t plain = 0, at = 0;
    for (size_t i = 0; i < listing.instructionCount(); ++i) {
        const Instruction &instruction = listing.instruction(i);
        switch (instruction.kind()) {
        case INSTRUCTION_BYTE:
        case INSTRUCTION_BYTES:
            if (instruction.kind() == INSTRUCTION_BYTES)
                at = size_t(instruction.bytes() - element);
            if (at < to && at + instruction.count() > from && !runs->push({at, plain, instruction.count()}))
                return false;
            plain += instruction.count();
            at += instruction.count();
            break;
        case INSTRUCTION_REL32_ARM:
            at += instruction.count();
            break;
        case INSTRUCTION_REL32:
        case INSTRUCTION_ABS32:
            at += 4;
            break;
        default:
            break;
        }
    }
    *total = plain;
    return true;
}

// Where file bytes [offset, offset + count) lie among the plain bytes as one
// stretch (runs ascending and not overlapping); SIZE_MAX when they do not.
size_t plainPosition(const GrowableArray<PlainRun> &runs, size_t offset, size_t count)
{
    const PlainRun *run = std::upper_bound(runs.begin(), runs.end(), offset,
                                           [](size_t o, const PlainRun &r) { return o < r.fileOffset; });
    if (run == runs.begin())
        return SIZE_MAX;
    --run;
    size_t plain = run->plainAt + (offset - run->fileOffset);
    // Runs that follow each other in the file without a gap also follow
    // each other among the plain bytes.
    for (size_t end = run->fileOffset + run->count; offset + count > end; end = run->fileOffset + run->count) {
        if (++run == runs.end() || run->fileOffset != end)
            return SIZE_MAX;
    }
    return plain;
}

// The unwind tables of both elements and the new one's plain stretches that
// hold its tables (none when either element has no unwind index).
struct UnwindTables {
    UnwindIndex older;
    UnwindIndex newer;
    GrowableArray<PlainRun> runs;
    size_t plainTotal = 0;
};

bool unwindTables(const uint8_t *oldData, const uint8_t *newData, const ElementPair &pair,
                  const AssemblyListing &newerListing, UnwindTables *tables)
{
    const uint8_t *newer = newData + pair.newer.offset;
    if (!readUnwindIndex(oldData + pair.older.offset, pair.older.length, &tables->older) ||
        !readUnwindIndex(newer, pair.newer.length, &tables->newer) || tables->newer.count == 0)
        return true;
    const UnwindIndex &n = tables->newer;
    const size_t tableEnd = n.tableOffset + 8 * n.count;
    const size_t from = n.frameSize > 0 ? std::min(n.tableOffset, n.frameOffset) : n.tableOffset;
    const size_t to = n.frameSize > 0 ? std::max(tableEnd, n.frameOffset + n.frameSize) : tableEnd;
    return plainRuns(newerListing, newer, from, to, &tables->runs, &tables->plainTotal);
}

// The search form of the new element's unwind tables: the index entries and
// frame fields of functions that only moved read as the old ones, where the
// plain bytes hold them as the file does (the readers take some bytes of
// any section for code addresses).
bool translateUnwindTables(const uint8_t *oldElement, const uint8_t *newElement, const UnwindTables &tables,
                           const AddressTranslation &translation, const ByteSink &plain, ByteSink &plainSearch,
                           bool *translated)
{
    if (tables.runs.empty() || tables.plainTotal > plain.length() || plain.length() != plainSearch.length())
        return true;
    // The plain bytes follow their count.
    const size_t header = plain.length() - tables.plainTotal;
    GrowableArray<FieldCopy> copies;
    if (!translation.translateUnwindIndex(oldElement, tables.older, newElement, tables.newer, true, &copies))
        return false;
    for (const FieldCopy &c : copies) {
        const size_t at = plainPosition(tables.runs, c.newOffset, c.count);
        if (at != SIZE_MAX && std::memcmp(plainSearch.data() + header + at, oldElement + c.oldOffset, c.count) != 0) {
            std::memcpy(plainSearch.data() + header + at, oldElement + c.oldOffset, c.count);
            *translated = true;
        }
    }
    return true;
}

void announceIdleInputs(const PatchMaking &making)
{
    if (making.inputsIdle && *making.inputsIdle)
        (*making.inputsIdle)();
}

// Matches the labels of the pair's listings, each listing made and freed in
// turn: the matching's index then lives beside neither.
bool matchLabels(const uint8_t *oldData, const uint8_t *newData, const ElementPair &pair, const PatchMaking &making,
                 LabelMatching &labels)
{
    std::unique_ptr<AssemblyListing> listing;
    if (listExecutable(oldData + pair.older.offset, pair.older.length, &listing) != STATUS_OK ||
        !labels.takeOlder(*listing))
        return false;
    listing.reset();
    if (listExecutable(newData + pair.newer.offset, pair.newer.length, &listing) != STATUS_OK ||
        !labels.takeNewer(*listing))
        return false;
    listing.reset();
    announceIdleInputs(making);
    return labels.match();
}

// Adds one element; false (leaving the data as it was) when either side
// cannot be encoded, which only drops the element. The steps are ordered so
// that few of the large intermediates (a listing, two programs, their
// stream sets, the assembly) live at the same time: the listings are made
// again after the label matching, which costs a disassembly of each (about
// a second of the 69 MB library's 47 s) and spares their memory (180 MB)
// during the matching.
bool transformPair(const uint8_t *oldData, const uint8_t *newData, const ElementPair &pair, const PatchMaking &making,
                   Transformed &t)
{
    LabelMatching labels;
    std::unique_ptr<AssemblyListing> olderListing, newerListing;
    std::unique_ptr<EncodedProgram> older, newer;
    if (!matchLabels(oldData, newData, pair, making, labels) ||
        listExecutable(oldData + pair.older.offset, pair.older.length, &olderListing) != STATUS_OK ||
        encodeListing(*olderListing, &older) != STATUS_OK)
        return false;
    olderListing.reset();
    if (listExecutable(newData + pair.newer.offset, pair.newer.length, &newerListing) != STATUS_OK ||
        !labels.renumber(newerListing.get()))
        return false;
    AddressTranslation translation;
    if (encodeListing(*newerListing, &newer) != STATUS_OK || !alignUnusedEntries(*older, *newerListing, newer.get()) ||
        !translation.build(*older, *newerListing, oldData + pair.older.offset, pair.older.length,
                           newData + pair.newer.offset, pair.newer.length))
        return false;
    UnwindTables unwind;
    if (making.unwindSearch == UnwindSearch::Translated &&
        !unwindTables(oldData, newData, pair, *newerListing, &unwind))
        return false;
    newerListing.reset();
    ByteSinkSet olderProgram, newerProgram;
    if (writeEncodedProgram(*older, &olderProgram) != STATUS_OK)
        return false;
    older.reset();
    ByteSink assembled;
    if (assembleProgram(newer.get(), &assembled) != STATUS_OK)
        return false;
    const Assembly assembly = {assembled.length(),
                               sameBytes(assembled, newData + pair.newer.offset, pair.newer.length)};
    if (assembly.exact)
        assembled.release();
    // Of the inputs, only the unwind tables are read again before the
    // element difference.
    announceIdleInputs(making);
    ByteSinkSet searchProgram;
    if (writeEncodedProgram(*newer, &newerProgram) != STATUS_OK ||
        !searchForm(newerProgram, translation, uint32_t(newer->imageBase()), searchProgram))
        return false;
    bool unwindTranslated = false;
    if (!translateUnwindTables(oldData + pair.older.offset, newData + pair.newer.offset, unwind, translation,
                               newerProgram.sink(2), searchProgram.sink(2), &unwindTranslated))
        return false;
    newer.reset();
    t.unwindTranslated = t.unwindTranslated || unwindTranslated;
    return t.older.writeSet(olderProgram) && t.newer.writeSet(newerProgram) && t.newerSearch.writeSet(searchProgram) &&
           t.differing.appendSink(assembled) && t.assemblies.push(assembly) && t.pairs.push(pair);
}

bool findCandidates(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                    GrowableArray<ElementPair> *candidates)
{
    GrowableArray<ExecutableElement> olds, news;
    return findExecutables(oldData, oldSize, &olds) && findExecutables(newData, newSize, &news) &&
           pairElements(olds, news, candidates);
}

bool transformElements(const uint8_t *oldData, const uint8_t *newData, const GrowableArray<ElementPair> &candidates,
                       const PatchMaking &making, Transformed &t, const ProgressSpan &progress)
{
    for (size_t i = 0; i < candidates.size(); ++i) {
        transformPair(oldData, newData, candidates[i], making, t);
        if (t.older.sink(0).failed() || t.newer.sink(0).failed() || t.differing.failed())
            return false;
        progress.report(i + 1, candidates.size());
    }
    return true;
}

size_t reformedSize(size_t oldSize, const Transformed &t)
{
    size_t total = oldSize;
    for (const Assembly &a : t.assemblies)
        total += a.length;
    return total;
}

// The final difference's old data: the old file followed by the assembled
// new programs.
bool reformedData(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, const Transformed &t,
                  ByteSink &reformed)
{
    if (!reformed.reserve(reformedSize(oldSize, t)) || !reformed.append(oldData, oldSize))
        return false;
    size_t differing = 0;
    for (size_t i = 0; i < t.pairs.size(); ++i) {
        const Assembly &a = t.assemblies[i];
        const uint8_t *bytes = a.exact ? newData + t.pairs[i].newer.offset : t.differing.data() + differing;
        if (!reformed.append(bytes, a.length))
            return false;
        if (!a.exact)
            differing += a.length;
    }
    return true;
}

// Every new element is copied from its assembled program (with corrections
// where the assembly is not exact) without a search; only the data around
// the elements is looked up.
bool knownRuns(size_t oldSize, const Transformed &t, GrowableArray<MatchedRun> *runs)
{
    size_t at = oldSize;
    for (size_t i = 0; i < t.pairs.size(); ++i) {
        const ExecutableElement &element = t.pairs[i].newer;
        if (t.assemblies[i].length == element.length &&
            !runs->push({uint32_t(element.offset), uint32_t(at), uint32_t(element.length)}))
            return false;
        at += t.assemblies[i].length;
    }
    return true;
}

bool writeElementList(const GrowableArray<ElementPair> &pairs, ByteSink &list)
{
    bool ok = list.appendSizeVarint32(pairs.size());
    for (const ElementPair &pair : pairs)
        ok = ok && list.appendVarint32(pair.older.kind);
    for (const ElementPair &pair : pairs)
        ok = ok && list.appendSizeVarint32(pair.older.offset) && list.appendSizeVarint32(pair.older.length);
    return ok;
}

// Nothing is predicted, so the parameters stay as predicted: one empty set
// per element.
bool writeParameterDifference(size_t elements, ByteSink &difference, const DifferenceOptions &options)
{
    ByteSinkSet predicted;
    for (size_t i = 0; i < elements; ++i) {
        ByteSinkSet none;
        if (!predicted.writeSet(none))
            return false;
    }
    ByteSink bytes;
    return predicted.copyTo(bytes) &&
           writeDifference(bytes.data(), bytes.length(), bytes.data(), bytes.length(), difference, options);
}

// The old data the final difference indexes starts after the front of the
// old file that elements cover without a gap: the assembled new elements
// stand in for those bytes.
size_t coveredFront(const GrowableArray<ElementPair> &pairs)
{
    size_t front = 0;
    for (const ElementPair &pair : pairs) {
        if (pair.older.offset > front)
            break;
        front = pair.older.offset + pair.older.length;
    }
    return front;
}

// The places where the new programs (serialised from newer, which is
// emptied) differ from their search form: the translated addresses, a small
// part of the programs, which so need not be held twice.
bool correctionsOf(ByteSinkSet &newer, const ByteSink &search, GrowableArray<NewDataCorrection> *corrections)
{
    ByteSink real;
    if (!newer.copyTo(real) || real.length() != search.length())
        return false;
    const uint8_t *r = real.data(), *f = search.data();
    for (size_t i = 0; i < real.length();) {
        if (r[i] == f[i]) {
            ++i;
            continue;
        }
        NewDataCorrection c = {uint32_t(i), {0, 0, 0, 0}};
        for (size_t k = 0; k < 4 && i + k < real.length(); ++k)
            c.bytes[k] = r[i + k];
        if (!corrections->push(c))
            return false;
        i += 4;
    }
    return true;
}

bool writePayload(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize, Transformed &t,
                  const PatchMaking &making, ByteSink &payload, const ProgressSpan &progress)
{
    ByteSinkSet streams(4);
    DifferenceOptions options;
    options.maxDictionary = kDifferenceDictionary;
    options.switchMargin = making.switchMargin;
    if (!writeElementList(t.pairs, streams.sink(0)) ||
        !writeParameterDifference(t.pairs.size(), streams.sink(1), options))
        return false;

    {
        ByteSink older, search;
        GrowableArray<NewDataCorrection> corrections;
        if (!t.older.copyTo(older) || !t.newerSearch.copyTo(search) || !correctionsOf(t.newer, search, &corrections))
            return false;
        DifferenceOptions elementOptions = options;
        elementOptions.progress = progress.part(0, 700);
        elementOptions.corrections = corrections.data();
        elementOptions.correctionCount = corrections.size();
        announceIdleInputs(making);
        if (!writeDifference(older.data(), older.length(), search.data(), search.length(), streams.sink(2),
                             elementOptions))
            return false;
    }

    ByteSink reformed;
    GrowableArray<MatchedRun> known;
    if (!reformedData(oldData, oldSize, newData, t, reformed) || !knownRuns(oldSize, t, &known))
        return false;
    t.differing.release();
    options.progress = progress.part(700, 1000);
    options.indexFrom = coveredFront(t.pairs);
    // The data around the elements is looked up in the old file; assembled
    // programs only where one did not come out as long as its element.
    if (known.size() == t.pairs.size())
        options.indexTo = oldSize;
    options.known = known.data();
    options.knownCount = known.size();
    return writeDifference(reformed.data(), reformed.length(), newData, newSize, streams.sink(3), options) &&
           streams.copyTo(payload);
}

} // namespace

bool writeEnsemblePatchFrame(uint32_t sourceChecksum, uint32_t targetChecksum, size_t finalInputSize,
                             const uint8_t *payload, size_t size, ByteSink &out, const ProgressSpan &progress)
{
    return out.appendVarint32(kEnsembleMagic) && out.appendVarint32(kEnsembleVersion) &&
           out.appendVarint32(sourceChecksum) && out.appendVarint32(targetChecksum) &&
           out.appendSizeVarint32(finalInputSize) &&
           writeLzma2Block(payload, size, out, kDifferenceDictionary, progress, Lzma2Effort::Strongest,
                           Lzma2Content::Difference);
}

bool findElementRuns(const ByteSink &older, const ByteSink &newer, const ByteSink &search,
                     GrowableArray<MatchedRun> *runs)
{
    DifferenceOptions options;
    options.searchNew = search.data();
    return search.length() == newer.length() &&
           findMatchedRuns(older.data(), older.length(), newer.data(), newer.length(), runs, options);
}

bool writeElementPrograms(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                          ByteSink *older, ByteSink *newer, ByteSink *search,
                          GrowableArray<ExecutableElement> *newElements)
{
    GrowableArray<ElementPair> candidates;
    Transformed t;
    if (!findCandidates(oldData, oldSize, newData, newSize, &candidates) ||
        !transformElements(oldData, newData, candidates, PatchMaking(), t, ProgressSpan()) || !t.older.copyTo(*older) ||
        !t.newer.copyTo(*newer) || !t.newerSearch.copyTo(*search))
        return false;
    for (const ElementPair &pair : t.pairs) {
        if (!newElements->push(pair.newer))
            return false;
    }
    return true;
}

namespace {

// The patch without elements is a plain difference, which wins on heavily
// changed programs; there how much better an exact match must be before the
// search moves to it decides much, and no one margin suits all: the 32-bit
// ARM test program with every function changed made 18,626 bytes with the
// default margin, 14,807 with 14 (zstd: 18,181), the same program at two
// optimisation levels 15,971 with the default and 16,975 with 14. So where
// the patch without elements comes within a quarter of the best one, it is
// made with these margins too and the smallest kept; elsewhere the other
// margins would not close the gap and only cost time (the stripped DLLs:
// 149 KB against 88 KB, 1.6 s each).
constexpr uint32_t kOtherPlainMargins[] = {14, 20};

bool plainComesClose(const ByteSink &plain, const ByteSink &best)
{
    return plain.length() <= best.length() + best.length() / 4;
}

// The checksums of the old and the new file, which every patch between them names.
struct Checksums {
    uint32_t older;
    uint32_t newer;
};

// The whole patch over the given element candidates (none: the final
// difference alone); *unwindTranslated (when given) tells whether an unwind
// table's search form was translated.
bool writePatchOver(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                    const Checksums &checksums, const GrowableArray<ElementPair> &candidates, const PatchMaking &making,
                    ByteSink &patch, const ProgressSpan &progress, bool *unwindTranslated = nullptr)
{
    Transformed t;
    if (!transformElements(oldData, newData, candidates, making, t, progress.part(0, 250)))
        return false;
    if (unwindTranslated)
        *unwindTranslated = t.unwindTranslated;
    const size_t finalInputSize = reformedSize(oldSize, t);
    ByteSink payload;
    return writePayload(oldData, oldSize, newData, newSize, t, making, payload, progress.part(250, 950)) &&
           writeEnsemblePatchFrame(checksums.older, checksums.newer, finalInputSize, payload.data(), payload.length(),
                                   patch, progress.part(950, 1000));
}

} // namespace

bool writeEnsemblePatch(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize, Bytes &out,
                        const ProgressCallback &callback, PatchChoice choice, const InputsIdle &inputsIdle)
{
    if (oldSize == 0 || oldSize >= kMaxInput || newSize >= kMaxInput)
        return false;
    const ProgressSpan whole(&callback, 0, kProgressTotal, kProgressTotal);
    GrowableArray<ElementPair> candidates, none;
    if (!findCandidates(oldData, oldSize, newData, newSize, &candidates))
        return false;
    const bool bothWays = choice == PatchChoice::Smallest && !candidates.empty() && newSize <= kBothWaysLimit;
    const Checksums checksums{contentChecksum(oldData, oldSize), contentChecksum(newData, newSize)};
    // The patch without elements is made meanwhile on a thread of its own.
    auto makePlain = [&](uint32_t margin, ByteSink &plain) {
        return writePatchOver(oldData, oldSize, newData, newSize, checksums, none,
                              PatchMaking{UnwindSearch::Translated, margin}, plain, ProgressSpan());
    };
    ByteSink plain;
    auto makeDefaultPlain = [&] { return makePlain(kDefaultSwitchMargin, plain); };
    std::optional<BackgroundJob<decltype(makeDefaultPlain)>> plainJob;
    if (bothWays)
        plainJob.emplace(makeDefaultPlain);
    ByteSink patch;
    bool unwindTranslated = false;
    PatchMaking making;
    making.inputsIdle = &inputsIdle;
    if (!writePatchOver(oldData, oldSize, newData, newSize, checksums, candidates, making, patch, whole,
                        &unwindTranslated))
        return false;
    // On small files the unwind tables' entries are few, and aligning them
    // by function can cost more than it saves (the 32-bit x86 test program:
    // 133 bytes more); there the patch with the tables searched as they are
    // is made too.
    if (bothWays && unwindTranslated) {
        ByteSink untranslated;
        if (!writePatchOver(oldData, oldSize, newData, newSize, checksums, candidates,
                            PatchMaking{UnwindSearch::AsTheyAre, kDefaultSwitchMargin, &inputsIdle}, untranslated,
                            ProgressSpan()))
            return false;
        if (untranslated.length() < patch.length())
            patch = std::move(untranslated);
    }
    if (plainJob) {
        if (!plainJob->result())
            return false;
        if (plainComesClose(plain, patch)) {
            // One margin on a second thread, the other on this one.
            ByteSink second, third;
            auto makeSecond = [&] { return makePlain(kOtherPlainMargins[0], second); };
            BackgroundJob<decltype(makeSecond)> secondJob(makeSecond);
            const bool thirdMade = makePlain(kOtherPlainMargins[1], third);
            if (!secondJob.result() || !thirdMade)
                return false;
            for (ByteSink *other : {&second, &third}) {
                if (other->length() < plain.length())
                    plain = std::move(*other);
            }
        }
        if (plain.length() < patch.length())
            patch = std::move(plain);
    }
    whole.finish();
    out.assign(patch.data(), patch.data() + patch.length());
    return true;
}

} // namespace vm3patching
