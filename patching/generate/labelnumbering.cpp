#include "labelnumbering.h"

#include "assemblylisting.h"
#include "differencewriter.h"
#include "encodedprogram.h"

#include <algorithm>

namespace vm3patching {

namespace {

// Label ids: the label's index before renumbering, the top bit set for the
// rel32 table (both tables count from 0).
constexpr uint32_t kRel32Bit = 0x80000000u;
constexpr uint32_t kNoLabel = 0xFFFFFFFFu;
// Votes of both kinds weigh the same: weighting either more made the
// benchmark's patches larger.
constexpr uint32_t kReferenceVoteWeight = 1;
constexpr uint32_t kTargetVoteWeight = 1;
// Matching passes: each after the first follows the pairs of the one
// before. On small programs three gave the smallest patches (the test
// programs and stripped DLLs: 0.28% smaller than two); more gain next to
// nothing. On large ones the third changed next to nothing and cost a fifth
// of the time: the 69 MB library's patch came out 50 bytes larger with it,
// in 74 s instead of 59 s, the 7.7 MB one's 339 bytes larger, the 22 MB
// one's the same.
constexpr int kPasses = 3;
constexpr int kLargePasses = 2;
// New projections from this size on are large.
constexpr size_t kLargeProjection = size_t(4) << 20;
// Another pass follows only while fewer of the new references than this
// face, in the matched code, an old reference of the label they were paired
// with: where nearly all do, following the pairs finds the same code again.
// After one pass the 7.7 MB library's pair stood at 0.967, and its second
// pass made the patch 27% smaller; the 69 MB library's stood at 0.9956,
// where the second gained 0.18% (1.4 KB) for a fifth of the patch's time;
// the 22 MB library's at 0.9991, where it gained nothing.
constexpr double kSettledAgreement = 0.99;

struct Reference {
    uint32_t offset; // in the projection
    uint32_t label;  // id
    uint32_t length; // bytes of the reference
};

// A run of the projection whose bytes lie at consecutive addresses.
struct Segment {
    uint32_t address;
    uint32_t offset;
    uint32_t length;
};

// A listing as bytes, every reference replaced by a token of its kind, over
// the stretch from the section of its first reference to its last
// reference: the rest holds no reference and matching it would only cost
// time.
struct Projection {
    GrowableArray<uint8_t> bytes;
    GrowableArray<Reference> references; // ascending offset
    GrowableArray<Segment> byOffset;     // ascending offset
    GrowableArray<Segment> byAddress;    // ascending address
};

// A label as the matching needs it: its address and its index before
// renumbering.
struct LabelEntry {
    uint32_t address;
    int32_t index;
};

// One label table in address order.
using LabelEntries = GrowableArray<LabelEntry>;

bool takeLabels(const LabelTable &table, LabelEntries &entries)
{
    GrowableArray<Label *> labels;
    if (!table.sorted(&labels) || !entries.reserve(labels.size()))
        return false;
    for (const Label *label : labels)
        entries.push({label->address, label->index});
    return true;
}

bool isReference(InstructionKind kind)
{
    return kind == INSTRUCTION_REL32 || kind == INSTRUCTION_ABS32 || kind == INSTRUCTION_REL32_ARM;
}

uint32_t labelId(const Instruction &instruction)
{
    const uint32_t index = uint32_t(instruction.label()->index);
    return instruction.kind() == INSTRUCTION_ABS32 ? index : index | kRel32Bit;
}

// The bytes an instruction occupies in the executable (relocation table
// markers occupy none in the listing).
uint32_t instructionLength(const Instruction &instruction)
{
    switch (instruction.kind()) {
    case INSTRUCTION_BYTE:
    case INSTRUCTION_BYTES:
    case INSTRUCTION_REL32_ARM:
        return instruction.count();
    case INSTRUCTION_REL32:
    case INSTRUCTION_ABS32:
        return 4;
    default:
        return 0;
    }
}

bool appendToken(const Instruction &instruction, uint32_t length, GrowableArray<uint8_t> &bytes)
{
    // The kind (and for ARM the branch form) is all that two corresponding
    // references surely share.
    const uint8_t token = instruction.kind() == INSTRUCTION_ABS32   ? 0xA5
                          : instruction.kind() == INSTRUCTION_REL32 ? 0x5A
                                                                    : uint8_t(instruction.op() >> 8);
    for (uint32_t i = 0; i < length; ++i) {
        if (!bytes.push(token))
            return false;
    }
    return true;
}

bool addSegment(Projection &p, uint32_t address, uint32_t offset, uint32_t length)
{
    if (length == 0)
        return true;
    if (!p.byOffset.empty()) {
        Segment &last = p.byOffset.back();
        if (last.address + last.length == address && last.offset + last.length == offset) {
            last.length += length;
            return true;
        }
    }
    return p.byOffset.push({address, offset, length});
}

bool project(const AssemblyListing &listing, Projection &p)
{
    // From the origin before the first reference: code that starts a
    // section is often the target of later references.
    size_t first = listing.instructionCount(), last = 0, origin = 0;
    for (size_t i = 0; i < listing.instructionCount(); ++i) {
        const InstructionKind kind = listing.instruction(i).kind();
        if (kind == INSTRUCTION_ORIGIN && first == listing.instructionCount())
            origin = i;
        if (isReference(kind)) {
            first = std::min(first, origin);
            last = i;
        }
    }
    uint32_t address = 0;
    for (size_t i = 0; i < listing.instructionCount() && i <= last; ++i) {
        const Instruction &instruction = listing.instruction(i);
        if (instruction.kind() == INSTRUCTION_ORIGIN) {
            address = instruction.address();
            continue;
        }
        const uint32_t length = instructionLength(instruction);
        if (i >= first) {
            const uint32_t offset = uint32_t(p.bytes.size());
            bool ok = addSegment(p, address, offset, length);
            if (isReference(instruction.kind()))
                ok = ok && p.references.push({offset, labelId(instruction), length}) &&
                     appendToken(instruction, length, p.bytes);
            else
                ok = ok && p.bytes.append(instruction.bytes(), length);
            if (!ok)
                return false;
        }
        address += length;
    }
    if (!p.byAddress.append(p.byOffset.data(), p.byOffset.size()))
        return false;
    std::sort(p.byAddress.begin(), p.byAddress.end(),
              [](const Segment &a, const Segment &b) { return a.address < b.address; });
    return true;
}

// The last element of a sorted array whose key is at most key, or null.
template <typename T, typename Key>
const T *lastAtMost(const GrowableArray<T> &sorted, uint32_t key, Key keyOf)
{
    const T *it = std::upper_bound(sorted.begin(), sorted.end(), key,
                                   [&](uint32_t k, const T &element) { return k < keyOf(element); });
    return it == sorted.begin() ? nullptr : it - 1;
}

const LabelEntry *findLabel(const LabelEntries &entries, uint32_t address)
{
    const LabelEntry *e = lastAtMost(entries, address, [](const LabelEntry &x) { return x.address; });
    return e && e->address == address ? e : nullptr;
}

bool offsetOfAddress(const Projection &p, uint32_t address, uint32_t *offset)
{
    const Segment *s = lastAtMost(p.byAddress, address, [](const Segment &x) { return x.address; });
    if (!s || address - s->address >= s->length)
        return false;
    *offset = s->offset + (address - s->address);
    return true;
}

bool addressOfOffset(const Projection &p, uint32_t offset, uint32_t *address)
{
    const Segment *s = lastAtMost(p.byOffset, offset, [](const Segment &x) { return x.offset; });
    if (!s || offset - s->offset >= s->length)
        return false;
    *address = s->address + (offset - s->offset);
    return true;
}

bool oldOffsetOf(const GrowableArray<MatchedRun> &runs, uint32_t newOffset, uint32_t *oldOffset)
{
    const MatchedRun *r = lastAtMost(runs, newOffset, [](const MatchedRun &x) { return x.newStart; });
    if (!r || newOffset - r->newStart >= r->length)
        return false;
    *oldOffset = r->oldStart + (newOffset - r->newStart);
    return true;
}

struct Vote {
    uint32_t newer;
    uint32_t older;
    uint32_t weight;
    uint32_t targets; // how much of the weight came from target votes
};

// The old reference of the same table that a new reference faces in a
// matched run, or null.
const Reference *facingReference(const Projection &older, const GrowableArray<MatchedRun> &runs, const Reference &ref)
{
    uint32_t oldOffset;
    if (!oldOffsetOf(runs, ref.offset, &oldOffset))
        return nullptr;
    const Reference *facing = std::lower_bound(older.references.begin(), older.references.end(), oldOffset,
                                               [](const Reference &r, uint32_t offset) { return r.offset < offset; });
    if (facing == older.references.end() || facing->offset != oldOffset ||
        (facing->label & kRel32Bit) != (ref.label & kRel32Bit))
        return nullptr;
    return facing;
}

// A new reference inside a matched run, facing an old reference of the same
// table at the same place, votes for that old label.
bool voteByReferences(const Projection &older, const Projection &newer, const GrowableArray<MatchedRun> &runs,
                      GrowableArray<Vote> &votes)
{
    for (const Reference &ref : newer.references) {
        const Reference *facing = facingReference(older, runs, ref);
        if (facing && !votes.push({ref.label, facing->label, kReferenceVoteWeight, 0}))
            return false;
    }
    return true;
}

// A new label whose address lies in matched code votes for the old label at
// the matched old address.
bool voteByTargets(const LabelEntries &oldTable, const LabelEntries &newTable, uint32_t tableBit,
                   const Projection &older, const Projection &newer, const GrowableArray<MatchedRun> &runs,
                   GrowableArray<Vote> &votes)
{
    for (const LabelEntry &label : newTable) {
        uint32_t newOffset, oldOffset, oldAddress;
        if (!offsetOfAddress(newer, label.address, &newOffset) || !oldOffsetOf(runs, newOffset, &oldOffset) ||
            !addressOfOffset(older, oldOffset, &oldAddress))
            continue;
        const LabelEntry *counterpart = findLabel(oldTable, oldAddress);
        if (counterpart && counterpart->index >= 0 &&
            !votes.push({uint32_t(label.index) | tableBit, uint32_t(counterpart->index) | tableBit, kTargetVoteWeight,
                         kTargetVoteWeight}))
            return false;
    }
    return true;
}

// Sums the votes per pair in place.
void tally(GrowableArray<Vote> &votes)
{
    std::sort(votes.begin(), votes.end(),
              [](const Vote &a, const Vote &b) { return a.newer != b.newer ? a.newer < b.newer : a.older < b.older; });
    size_t out = 0;
    for (size_t i = 0; i < votes.size(); ++i) {
        if (out > 0 && votes[out - 1].newer == votes[i].newer && votes[out - 1].older == votes[i].older) {
            votes[out - 1].weight += votes[i].weight;
            votes[out - 1].targets += votes[i].targets;
        } else
            votes[out++] = votes[i];
    }
    votes.popBack(votes.size() - out);
}

// One more than the largest index of the table (indexes can have gaps).
uint32_t tableSize(const LabelEntries &table)
{
    int32_t largest = -1;
    for (const LabelEntry &label : table)
        largest = std::max(largest, label.index);
    return uint32_t(largest + 1);
}

// Index maps of one table: new label id to old index, and which old indexes
// are taken.
struct TableMatch {
    GrowableArray<uint32_t> oldOfNew;
    GrowableArray<uint8_t> oldTaken;

    bool init(uint32_t newSize, uint32_t oldSize)
    {
        return oldOfNew.growTo(newSize, kNoLabel) && oldTaken.growTo(oldSize, 0);
    }
};

// Strongest pairs first; each label takes part in one pair at most. Between
// equally strong pairs a matched address decides: references can change
// their target (a call edited to call another function), a label's own code
// matched elsewhere rarely is another label's.
void pairUp(GrowableArray<Vote> &votes, TableMatch matches[2])
{
    std::sort(votes.begin(), votes.end(), [](const Vote &a, const Vote &b) {
        if (a.weight != b.weight)
            return a.weight > b.weight;
        if (a.targets != b.targets)
            return a.targets > b.targets;
        return a.newer != b.newer ? a.newer < b.newer : a.older < b.older;
    });
    for (const Vote &vote : votes) {
        TableMatch &m = matches[vote.newer & kRel32Bit ? 1 : 0];
        const uint32_t n = vote.newer & ~kRel32Bit, o = vote.older & ~kRel32Bit;
        if (n >= m.oldOfNew.size() || o >= m.oldTaken.size() || m.oldOfNew[n] != kNoLabel || m.oldTaken[o])
            continue;
        m.oldOfNew[n] = o;
        m.oldTaken[o] = 1;
    }
}

// New labels left unpaired between two paired ones take, in address order,
// the old indexes left unpaired between those two labels' indexes, when
// there are as many on both sides: what lies between the same neighbours is
// most likely the same code changed. (With other counts, which goes with
// which is a guess, and taking the free indexes all the same made the
// benchmark's patches larger.)
bool pairBetweenNeighbours(const LabelEntries &table, TableMatch &match)
{
    GrowableArray<uint32_t> pending;
    int64_t below = -1;
    auto fill = [&](int64_t above) {
        if (pending.empty())
            return;
        size_t free = 0;
        for (int64_t o = below + 1; o < above; ++o)
            free += !match.oldTaken[size_t(o)];
        for (int64_t o = below + 1, k = 0; free == pending.size() && o < above; ++o) {
            if (!match.oldTaken[size_t(o)]) {
                match.oldOfNew[pending[size_t(k++)]] = uint32_t(o);
                match.oldTaken[size_t(o)] = 1;
            }
        }
        pending.clear();
    };
    for (const LabelEntry &label : table) {
        const uint32_t id = uint32_t(label.index);
        if (id >= match.oldOfNew.size())
            continue;
        const uint32_t old = match.oldOfNew[id];
        if (old == kNoLabel) {
            if (!pending.push(id))
                return false;
            continue;
        }
        if (int64_t(old) > below)
            fill(old);
        pending.clear();
        below = old;
    }
    fill(int64_t(match.oldTaken.size()));
    return true;
}

// Paired labels take their old label's index; the others the indexes after
// the old table's, in address order.
bool renumberTable(const LabelTable &table, const TableMatch &match, uint32_t oldSize)
{
    GrowableArray<Label *> labels;
    if (!table.sorted(&labels))
        return false;
    uint32_t next = oldSize;
    for (Label *label : labels) {
        const uint32_t id = uint32_t(label->index);
        const uint32_t old = id < match.oldOfNew.size() ? match.oldOfNew[id] : kNoLabel;
        label->index = int32_t(old != kNoLabel ? old : next++);
    }
    return true;
}

// The share of the new references that face, where a run matched them, an
// old reference of the label they were paired with.
double agreementOf(const Projection &older, const Projection &newer, const GrowableArray<MatchedRun> &runs,
                   const TableMatch matches[2])
{
    if (newer.references.empty())
        return 1;
    size_t agreeing = 0;
    for (const Reference &ref : newer.references) {
        const Reference *facing = facingReference(older, runs, ref);
        if (!facing)
            continue;
        const TableMatch &m = matches[ref.label & kRel32Bit ? 1 : 0];
        const uint32_t id = ref.label & ~kRel32Bit;
        agreeing += id < m.oldOfNew.size() && m.oldOfNew[id] == (facing->label & ~kRel32Bit);
    }
    return double(agreeing) / double(newer.references.size());
}

// Writes each reference's identity into its token: old labels by index,
// new labels by the old index they were paired with, unpaired ones by a
// value no old label has. Matching again then follows label identity.
void retoken(Projection &p, const TableMatch *matches)
{
    for (const Reference &ref : p.references) {
        uint32_t token = ref.label;
        if (matches) {
            const TableMatch &m = matches[ref.label & kRel32Bit ? 1 : 0];
            const uint32_t id = ref.label & ~kRel32Bit;
            const uint32_t old = id < m.oldOfNew.size() ? m.oldOfNew[id] : kNoLabel;
            token = old != kNoLabel ? old | (ref.label & kRel32Bit) : ref.label | 0x40000000u;
        }
        for (uint32_t i = 0; i < ref.length && i < 4; ++i)
            p.bytes[ref.offset + i] = uint8_t(token >> (8 * i));
    }
}

} // namespace

// One executable as the matching sees it, kept without its listing.
struct LabelMatching::Side {
    Projection projection;
    LabelEntries tables[2]; // abs32, rel32
    uint32_t tableSizes[2];
};

// The pairs found, kept after the sides are freed.
struct LabelMatching::Result {
    TableMatch matches[2];
    uint32_t oldSizes[2];
};

LabelMatching::LabelMatching() = default;
LabelMatching::~LabelMatching() = default;

bool LabelMatching::take(const AssemblyListing &listing, std::unique_ptr<Side> *side)
{
    side->reset(new (std::nothrow) Side);
    Side *s = side->get();
    if (!s || !project(listing, s->projection) || !takeLabels(listing.abs32Labels(), s->tables[0]) ||
        !takeLabels(listing.rel32Labels(), s->tables[1]))
        return false;
    for (int t = 0; t < 2; ++t)
        s->tableSizes[t] = tableSize(s->tables[t]);
    return true;
}

bool LabelMatching::takeOlder(const AssemblyListing &older)
{
    return take(older, &m_older);
}

bool LabelMatching::takeNewer(const AssemblyListing &newer)
{
    return take(newer, &m_newer);
}

bool LabelMatching::matchOnce(double *agreement)
{
    const Projection &oldProjection = m_older->projection, &newProjection = m_newer->projection;
    GrowableArray<MatchedRun> runs;
    if (!findMatchedRuns(oldProjection.bytes.data(), oldProjection.bytes.size(), newProjection.bytes.data(),
                         newProjection.bytes.size(), &runs))
        return false;
    GrowableArray<Vote> votes;
    if (!voteByReferences(oldProjection, newProjection, runs, votes))
        return false;
    for (uint32_t t = 0; t < 2; ++t) {
        if (!voteByTargets(m_older->tables[t], m_newer->tables[t], t ? kRel32Bit : 0, oldProjection, newProjection,
                           runs, votes))
            return false;
    }
    tally(votes);
    for (int t = 0; t < 2; ++t) {
        m_result->matches[t] = TableMatch();
        if (!m_result->matches[t].init(m_newer->tableSizes[t], m_older->tableSizes[t]))
            return false;
    }
    pairUp(votes, m_result->matches);
    if (!pairBetweenNeighbours(m_newer->tables[0], m_result->matches[0]) ||
        !pairBetweenNeighbours(m_newer->tables[1], m_result->matches[1]))
        return false;
    if (agreement)
        *agreement = agreementOf(oldProjection, newProjection, runs, m_result->matches);
    return true;
}

bool LabelMatching::match()
{
    if (!m_older || !m_newer)
        return false;
    Projection &oldProjection = m_older->projection, &newProjection = m_newer->projection;
    if (!oldProjection.references.empty() && !newProjection.references.empty()) {
        m_result.reset(new (std::nothrow) Result);
        if (!m_result)
            return false;
        const int passes = newProjection.bytes.size() >= kLargeProjection ? kLargePasses : kPasses;
        double agreement = 0;
        for (int pass = 0; pass < passes && agreement < kSettledAgreement; ++pass) {
            if (pass > 0) {
                retoken(oldProjection, nullptr);
                retoken(newProjection, m_result->matches);
            }
            // The agreement only decides whether another pass follows.
            if (!matchOnce(pass + 1 < passes ? &agreement : nullptr))
                return false;
        }
        m_result->oldSizes[0] = m_older->tableSizes[0];
        m_result->oldSizes[1] = m_older->tableSizes[1];
    }
    m_older.reset();
    m_newer.reset();
    return true;
}

bool LabelMatching::renumber(AssemblyListing *newer) const
{
    return !m_result || (renumberTable(newer->abs32Labels(), m_result->matches[0], m_result->oldSizes[0]) &&
                         renumberTable(newer->rel32Labels(), m_result->matches[1], m_result->oldSizes[1]));
}

bool numberLabelsLike(const AssemblyListing &older, AssemblyListing *newer)
{
    LabelMatching matching;
    return matching.takeOlder(older) && matching.takeNewer(*newer) && matching.match() && matching.renumber(newer);
}

namespace {

bool alignTable(const GrowableArray<uint32_t> &olderRvas, const LabelTable &table,
                const GrowableArray<uint32_t> &newerRvas, bool abs32, EncodedProgram *program)
{
    GrowableArray<uint8_t> used;
    GrowableArray<Label *> labels;
    if (!used.growTo(newerRvas.size(), 0) || !table.sorted(&labels))
        return false;
    for (const Label *label : labels) {
        if (label->index >= 0 && size_t(label->index) < used.size())
            used[size_t(label->index)] = 1;
    }
    const size_t common = std::min(olderRvas.size(), newerRvas.size());
    for (size_t i = 0; i < common; ++i) {
        if (used[i])
            continue;
        const uint32_t value = i == 0 ? olderRvas[0] : newerRvas[i - 1] + (olderRvas[i] - olderRvas[i - 1]);
        if (!(abs32 ? program->defineAbs32Label(uint32_t(i), value) : program->defineRel32Label(uint32_t(i), value)))
            return false;
    }
    return true;
}

} // namespace

bool alignUnusedEntries(const EncodedProgram &olderProgram, const AssemblyListing &newer, EncodedProgram *newerProgram)
{
    return alignTable(olderProgram.abs32Rvas(), newer.abs32Labels(), newerProgram->abs32Rvas(), true, newerProgram) &&
           alignTable(olderProgram.rel32Rvas(), newer.rel32Labels(), newerProgram->rel32Rvas(), false, newerProgram);
}

} // namespace vm3patching
