#include "addresstranslation.h"

#include "assemblylisting.h"
#include "disassembler.h"
#include "elftables.h"
#include "encodedprogram.h"
#include "petables.h"

#include <algorithm>
#include <cstring>

namespace vm3patching {

namespace {

// Plain addresses (as in unwind and export tables) are translated only
// where they are a paired label's: translating addresses inside a label's
// code as well made the test programs' and the stripped DLLs' patches 1-2%
// larger. Addresses given with the image base added (debug data) are
// translated up to this far after a label: on the 20 MB pair that gained
// 2.6% more (4 KiB to 1 MiB all measured alike; 4 KiB is about a function).
constexpr uint32_t kImageAddressReach = 1u << 12;
// A function start of the unwind index that no label pairs is looked for
// this far after the nearest paired address, moved as that one moved, and
// taken only when the old index lists exactly that start.
constexpr uint32_t kUnwindStartReach = 1u << 16;

} // namespace

bool AddressTranslation::build(const EncodedProgram &older, const AssemblyListing &newer, const uint8_t *oldFile,
                               size_t oldLength, const uint8_t *newFile, size_t newLength)
{
    m_pairs.clear();
    if (!addLabelPairs(newer.abs32Labels(), older.abs32Rvas()) ||
        !addLabelPairs(newer.rel32Labels(), older.rel32Rvas()))
        return false;
    sortPairs();
    return addExportPairs(oldFile, oldLength, newFile, newLength) &&
           addUnwindPairs(oldFile, oldLength, newFile, newLength);
}

// Every new label that carries an index of the old table pairs its address
// with that entry's.
bool AddressTranslation::addLabelPairs(const LabelTable &table, const GrowableArray<uint32_t> &oldRvas)
{
    GrowableArray<Label *> labels;
    if (!table.sorted(&labels))
        return false;
    for (const Label *label : labels) {
        if (label->index >= 0 && size_t(label->index) < oldRvas.size() &&
            !m_pairs.push({label->address, oldRvas[size_t(label->index)]}))
            return false;
    }
    return true;
}

void AddressTranslation::sortPairs()
{
    std::sort(m_pairs.begin(), m_pairs.end(),
              [](const Pair &a, const Pair &b) { return a.newer != b.newer ? a.newer < b.newer : a.older < b.older; });
}

// Exports of the same name pair their addresses and those of their names,
// so that the export table translates to the old one; exported functions
// that no code references get a pair this way too. An address the labels
// already paired keeps that pair.
bool AddressTranslation::addExportPairs(const uint8_t *oldFile, size_t oldLength, const uint8_t *newFile,
                                        size_t newLength)
{
    GrowableArray<Export> olds, news;
    if (!readExports(oldFile, oldLength, &olds) || !readExports(newFile, newLength, &news))
        return false;
    auto before = [](const Export &a, const Export &b) {
        const int order = std::memcmp(a.name, b.name, std::min(a.nameLength, b.nameLength));
        return order != 0 ? order < 0 : a.nameLength < b.nameLength;
    };
    std::sort(olds.begin(), olds.end(), before);
    GrowableArray<Pair> found;
    for (const Export &e : news) {
        const Export *old = std::lower_bound(olds.begin(), olds.end(), e, before);
        if (old == olds.end() || before(e, *old))
            continue;
        uint32_t paired;
        if ((!translated(e.address, 1, &paired) && !found.push({e.address, old->address})) ||
            !found.push({e.nameAddress, old->nameAddress}))
            return false;
    }
    return addPairs(found);
}

bool AddressTranslation::addPairs(const GrowableArray<Pair> &found)
{
    if (found.empty())
        return true;
    if (!m_pairs.append(found.data(), found.size()))
        return false;
    sortPairs();
    return true;
}

// A function whose start was paired has its end and unwind information
// paired with the old function's: with all three translated, the entries of
// the runtime function table match the old ones again.
bool AddressTranslation::addUnwindPairs(const uint8_t *oldFile, size_t oldLength, const uint8_t *newFile,
                                        size_t newLength)
{
    GrowableArray<RuntimeFunction> olds, news;
    if (!readRuntimeFunctions(oldFile, oldLength, &olds) || !readRuntimeFunctions(newFile, newLength, &news))
        return false;
    std::sort(olds.begin(), olds.end(),
              [](const RuntimeFunction &a, const RuntimeFunction &b) { return a.begin < b.begin; });
    // Looked up among the label pairs only, which stay sorted meanwhile.
    GrowableArray<Pair> found;
    for (const RuntimeFunction &function : news) {
        uint32_t begin;
        if (!translated(function.begin, 1, &begin))
            continue;
        const RuntimeFunction *old = std::lower_bound(olds.begin(), olds.end(), begin,
                                                      [](const RuntimeFunction &f, uint32_t b) { return f.begin < b; });
        if (old == olds.end() || old->begin != begin)
            continue;
        if (!found.push({function.end, old->end}) || !found.push({function.unwind, old->unwind}))
            return false;
    }
    return addPairs(found);
}

bool AddressTranslation::translated(uint32_t value, uint32_t reach, uint32_t *result) const
{
    const Pair *it = std::upper_bound(m_pairs.begin(), m_pairs.end(), value,
                                      [](uint32_t v, const Pair &p) { return v < p.newer; });
    if (it == m_pairs.begin())
        return false;
    --it;
    if (value - it->newer >= reach)
        return false;
    *result = it->older + (value - it->newer);
    return true;
}

void AddressTranslation::translate(const uint8_t *bytes, size_t length, uint32_t imageBase, uint8_t *out) const
{
    if (length)
        std::memcpy(out, bytes, length);
    if (m_pairs.empty())
        return;
    const uint32_t low = m_pairs[0].newer, high = m_pairs.back().newer + kImageAddressReach;
    for (size_t i = 0; i + 4 <= length;) {
        uint32_t value;
        std::memcpy(&value, bytes + i, 4);
        if ((value < low || value >= high) && (value - imageBase < low || value - imageBase >= high)) {
            ++i;
            continue;
        }
        uint32_t result;
        bool found = translated(value, 1, &result);
        if (!found && imageBase != 0 && translated(value - imageBase, kImageAddressReach, &result)) {
            result += imageBase;
            found = true;
        }
        if (!found || result == value) {
            ++i;
            continue;
        }
        std::memcpy(out + i, &result, 4);
        i += 4;
    }
}

bool AddressTranslation::translateUnwindIndex(const uint8_t *oldFile, const UnwindIndex &oldIndex,
                                              const uint8_t *newFile, const UnwindIndex &newIndex, bool frames,
                                              GrowableArray<FieldCopy> *copies) const
{
    const uint8_t *oldTable = oldFile + oldIndex.tableOffset, *newTable = newFile + newIndex.tableOffset;
    const auto oldStart = [&](size_t j) { return int32_t(readUint32(oldTable + 8 * j)); };
    for (size_t i = 0; i < newIndex.count; ++i) {
        const uint32_t start = newIndex.address + readUint32(newTable + 8 * i);
        uint32_t older;
        if (!translated(start, kUnwindStartReach, &older))
            continue;
        const int32_t wanted = int32_t(older - oldIndex.address);
        size_t low = 0, high = oldIndex.count;
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            if (oldStart(middle) < wanted)
                low = middle + 1;
            else
                high = middle;
        }
        if (low >= oldIndex.count || oldStart(low) != wanted)
            continue;
        if (!copies->push({newIndex.tableOffset + 8 * i, oldIndex.tableOffset + 8 * low, 8}) ||
            (frames && !translateFrame(oldFile, oldIndex, oldIndex.address + readUint32(oldTable + 8 * low + 4),
                                       newFile, newIndex, newIndex.address + readUint32(newTable + 8 * i + 4), copies)))
            return false;
    }
    return true;
}

// A frame description starts with its length, the distance back to its
// common information and the function start relative to itself; with an
// augmentation of 4 bytes, these follow at 16 and hold the place of the
// function's exception table relative to itself. All of them change when
// code and tables move, and read as the old function's do once the old
// values stand in for them. Which of them are plain bytes is the caller's
// to check.
bool AddressTranslation::translateFrame(const uint8_t *oldFile, const UnwindIndex &oldIndex, uint32_t oldFrame,
                                        const uint8_t *newFile, const UnwindIndex &newIndex, uint32_t newFrame,
                                        GrowableArray<FieldCopy> *copies)
{
    constexpr size_t kRelative = 4, kRelativeEnd = 12, kAugmentation = 16, kExceptionTableEnd = 21;
    const size_t older = size_t(oldFrame - oldIndex.frameAddress), newer = size_t(newFrame - newIndex.frameAddress);
    if (older >= oldIndex.frameSize || oldIndex.frameSize - older < kRelativeEnd || newer >= newIndex.frameSize ||
        newIndex.frameSize - newer < kRelativeEnd)
        return true;
    const size_t from = oldIndex.frameOffset + older, to = newIndex.frameOffset + newer;
    const uint32_t oldLength = readUint32(oldFile + from), newLength = readUint32(newFile + to);
    if (oldLength == UINT32_MAX || newLength == UINT32_MAX)
        return true;
    if (!copies->push({to + kRelative, from + kRelative, kRelativeEnd - kRelative}))
        return false;
    if (oldIndex.frameSize - older >= kExceptionTableEnd && newIndex.frameSize - newer >= kExceptionTableEnd &&
        oldLength >= kExceptionTableEnd - 4 && newLength >= kExceptionTableEnd - 4 &&
        oldFile[from + kAugmentation] == 4 && newFile[to + kAugmentation] == 4)
        return copies->push({to + kAugmentation + 1, from + kAugmentation + 1, 4});
    return true;
}

} // namespace vm3patching
