/*
 * Collects emitted instructions into a listing and turns it into an encoded program. Labels live
 * in two open-addressing hash tables, one for absolute and one for relative references, each
 * counting how often an address is requested; Label objects and emitted byte runs sit in malloc'd
 * chunks that never move, so instructions can hold pointers to them. Labels are then numbered in
 * address order, and for ARM ELF input rarely used branch labels may be trimmed back into plain
 * bytes. encodeListing defines the labels and replays each instruction into an EncodedProgram.
 */
#include "assemblylisting.h"

#include "encodedprogram.h"
#include "patchlog.h"
#include "patchstatus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace vm3patching {

namespace {

const size_t kLabelChunk = 1024;
const size_t kByteChunk = 64 * 1024;
// Slot counts start here and only double, so they stay powers of two and size - 1 works as a probe
// mask.
const size_t kMinSlots = 64;
// Rel32 labels requested this often or less are not worth a label in ARM code.
const int32_t kTrimThreshold = 5;

inline size_t slotOf(uint32_t address, size_t mask)
{
    // Multiplies and then folds the high bits down, so the masked low bits depend on the whole
    // address.
    uint32_t h = address * 0x9E3779B1u;
    h ^= h >> 15;
    return h & mask;
}

// Sorts keys[0..n) by their high 32 bits, stably, a byte per pass (spare:
// room for n keys).
void radixSortByHighWord(uint64_t *keys, uint64_t *spare, size_t n)
{
    if (n < 2)
        return;
    uint64_t *from = keys, *to = spare;
    // Four passes, one per byte of the high word, lowest byte first; keeping order within each
    // pass leaves the keys sorted by the whole word.
    for (int shift = 32; shift < 64; shift += 8) {
        size_t counts[257] = {};
        for (size_t i = 0; i < n; ++i)
            ++counts[((from[i] >> shift) & 0xFF) + 1];
        if (counts[((from[0] >> shift) & 0xFF) + 1] == n)
            continue; // every key has the same byte here
        for (int b = 0; b < 256; ++b)
            counts[b + 1] += counts[b];
        for (size_t i = 0; i < n; ++i)
            to[counts[(from[i] >> shift) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    // Example: high words 0x102 and 0x101 differ only in their lowest byte, so one pass runs and
    // the other three are skipped; the sorted keys then sit in spare and are copied back.
    if (from != keys)
        std::memcpy(keys, from, n * sizeof(uint64_t));
}

static_assert(sizeof(Instruction) == 16, "a listing entry stays small");

} // namespace

// ---- LabelTable ------------------------------------------------------------

LabelTable::~LabelTable()
{
    for (Label *chunk : m_chunks)
        std::free(chunk);
}

Label *LabelTable::find(uint32_t address) const
{
    // An empty table has no mask; otherwise the probe ends at an empty slot, and one always exists
    // because findOrMake keeps the table at most half full.
    if (m_slots.empty())
        return nullptr;
    const size_t mask = m_slots.size() - 1;
    for (size_t i = slotOf(address, mask);; i = (i + 1) & mask) {
        Label *label = m_slots[i];
        if (!label || label->address == address)
            return label;
    }
}

Label *LabelTable::allocate(uint32_t address)
{
    // Labels are placed into fixed chunks rather than a growable array, so their addresses stay
    // valid when the slot array is rehashed.
    if (m_chunks.empty() || m_chunkUsed == kLabelChunk) {
        Label *chunk = static_cast<Label *>(std::malloc(kLabelChunk * sizeof(Label)));
        if (!chunk)
            return nullptr;
        if (!m_chunks.push(chunk)) {
            std::free(chunk);
            return nullptr;
        }
        m_chunkUsed = 0;
    }
    Label *label = new (m_chunks.back() + m_chunkUsed++) Label;
    label->address = address;
    return label;
}

void LabelTable::insert(Label *label)
{
    // Expects a free slot and an address not already present; it does not look for duplicates.
    const size_t mask = m_slots.size() - 1;
    size_t i = slotOf(label->address, mask);
    while (m_slots[i])
        i = (i + 1) & mask;
    m_slots[i] = label;
}

bool LabelTable::rehash(size_t slotCount)
{
    GrowableArray<Label *> old = std::move(m_slots);
    // On failure the old slots are restored, leaving the table as it was.
    if (!m_slots.reserve(slotCount) || !m_slots.growTo(slotCount, nullptr)) {
        m_slots = std::move(old);
        return false;
    }
    for (Label *label : old) {
        if (label)
            insert(label);
    }
    return true;
}

Label *LabelTable::findOrMake(uint32_t address)
{
    Label *label = find(address);
    // Example: with 32 labels in 64 slots, (32 + 1) * 2 = 66 > 64 doubles the table to 128; an
    // empty table goes straight to 64 slots.
    if (!label) {
        // Keep the table at most half full so probes stay short.
        if ((m_live + 1) * 2 > m_slots.size() && !rehash(std::max(kMinSlots, m_slots.size() * 2)))
            return nullptr;
        label = allocate(address);
        if (!label)
            return nullptr;
        insert(label);
        ++m_live;
    }
    // Every request counts, the first one included; TrimLabels compares this count with its
    // threshold.
    ++label->count;
    return label;
}

bool LabelTable::sorted(GrowableArray<Label *> *out) const
{
    out->clear();
    if (!out->reserve(m_live))
        return false;
    // Sorting keys of address and slot, a byte of the address at a time, is
    // several times faster than sorting the labels through their pointers
    // (a cache miss per comparison). Addresses are unique, so the order is
    // the same.
    // A slot's place fits the key's low half: a table has at most twice as
    // many slots as labels, and an input of under 2 GiB far fewer labels.
    GrowableArray<uint64_t> keys, spare;
    if (!keys.reserve(m_live) || !spare.growTo(m_live, 0))
        return false;
    // The slot index fills the low half of each key, so after sorting it finds the label again.
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i])
            keys.push(uint64_t(m_slots[i]->address) << 32 | i);
    }
    radixSortByHighWord(keys.data(), spare.data(), keys.size());
    for (uint64_t key : keys)
        out->push(m_slots[uint32_t(key)]);
    return true;
}

void LabelTable::removeCountedAtMost(int32_t maxCount)
{
    if (m_slots.empty())
        return;
    // Linear probing: delete by shifting later members of the probe chain
    // back into the hole, so no allocation (and no failure) is needed.
    const size_t mask = m_slots.size() - 1;
    for (size_t i = 0; i < m_slots.size();) {
        Label *label = m_slots[i];
        if (!label || label->count > maxCount) {
            ++i;
            continue;
        }
        size_t hole = i;
        for (size_t j = (hole + 1) & mask; m_slots[j]; j = (j + 1) & mask) {
            // A label may move back only if its home slot is not cyclically after the hole; for
            // example with mask 7, hole 6 and j 1, home 7 stays put while home 5 moves into slot
            // 6.
            const size_t home = slotOf(m_slots[j]->address, mask);
            // Move j into the hole unless its home lies cyclically in (hole, j].
            const bool homeBetween = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (!homeBetween) {
                m_slots[hole] = m_slots[j];
                hole = j;
            }
        }
        // The hole left at the end of the chain is emptied; the removed Label itself stays in its
        // chunk.
        m_slots[hole] = nullptr;
        --m_live;
        // Slot i may have received a label that still needs checking.
    }
}

// ---- AssemblyListing -------------------------------------------------------

AssemblyListing::AssemblyListing(ExecutableType kind) : m_kind(kind) {}

AssemblyListing::~AssemblyListing()
{
    for (uint8_t *chunk : m_byteChunks)
        std::free(chunk);
}

bool AssemblyListing::push(uint32_t word, uint32_t count, const uint8_t *bytes)
{
    Instruction instruction;
    instruction.m_word = word;
    instruction.m_count = count;
    instruction.m_target.bytes = bytes;
    return m_instructions.push(instruction);
}

bool AssemblyListing::push(uint32_t word, uint32_t count, Label *label)
{
    Instruction instruction;
    instruction.m_word = word;
    instruction.m_count = count;
    instruction.m_target.label = label;
    return m_instructions.push(instruction);
}

const uint8_t *AssemblyListing::bytesOf(size_t i) const
{
    const Instruction &instruction = m_instructions[i];
    // For an ARM branch m_count is an index into m_armBytes rather than a byte count, which sits
    // in the word instead.
    return instruction.kind() == INSTRUCTION_REL32_ARM ? m_armBytes[instruction.m_count] : instruction.bytes();
}

bool AssemblyListing::emitOrigin(uint32_t address)
{
    return push(INSTRUCTION_ORIGIN, address);
}

bool AssemblyListing::emitPeRelocs()
{
    return push(INSTRUCTION_PE_RELOCS, 0);
}

bool AssemblyListing::emitElfRelocs()
{
    return push(INSTRUCTION_ELF_RELOCS, 0);
}

bool AssemblyListing::emitElfArmRelocs()
{
    return push(INSTRUCTION_ELF_ARM_RELOCS, 0);
}

bool AssemblyListing::emitByte(uint8_t value)
{
    // Readers emit most of an executable byte by byte; a run of such bytes
    // costs one byte of storage each and a single instruction.
    uint8_t *chunk = m_byteChunks.empty() ? nullptr : m_byteChunks.back();
    // Appends to the previous instruction only when it is a byte run ending exactly at the chunk's
    // next free byte, so a run never crosses into another chunk.
    if (chunk && m_byteChunkUsed < kByteChunk && !m_instructions.empty()) {
        Instruction &last = m_instructions.back();
        if (last.kind() == INSTRUCTION_BYTE && last.m_target.bytes + last.m_count == chunk + m_byteChunkUsed) {
            chunk[m_byteChunkUsed++] = value;
            ++last.m_count;
            return true;
        }
    }
    if (!chunk || m_byteChunkUsed == kByteChunk) {
        chunk = static_cast<uint8_t *>(std::malloc(kByteChunk));
        if (!chunk)
            return false;
        if (!m_byteChunks.push(chunk)) {
            std::free(chunk);
            return false;
        }
        m_byteChunkUsed = 0;
    }
    // The byte is written before push, but the chunk's use count rises only after push succeeds,
    // so a failed push leaves that byte free to be overwritten.
    chunk[m_byteChunkUsed] = value;
    if (!push(INSTRUCTION_BYTE, 1, chunk + m_byteChunkUsed))
        return false;
    ++m_byteChunkUsed;
    return true;
}

bool AssemblyListing::emitBytes(const uint8_t *bytes, size_t count)
{
    if (count > UINT32_MAX)
        return false;
    // Only the pointer is kept, so the bytes must outlive the listing's encoding.
    return push(INSTRUCTION_BYTES, static_cast<uint32_t>(count), bytes);
}

bool AssemblyListing::emitRel32(Label *label)
{
    return label && push(INSTRUCTION_REL32, 0, label);
}

bool AssemblyListing::emitAbs32(Label *label)
{
    return label && push(INSTRUCTION_ABS32, 0, label);
}

bool AssemblyListing::emitRel32Arm(uint16_t op, Label *label, const uint8_t *bytes, size_t count)
{
    // An ARM instruction is 2 or 4 bytes; its count lives beside the op.
    if (!label || count > Instruction::kMaxArmCount || m_armBytes.size() >= UINT32_MAX)
        return false;
    // The op goes above the kind from bit 4 and the byte count at kArmCountShift, while the count
    // field takes the index of the bytes pointer in m_armBytes.
    const uint32_t word = INSTRUCTION_REL32_ARM | static_cast<uint32_t>(op) << 4 |
                          static_cast<uint32_t>(count) << Instruction::kArmCountShift;
    if (!m_armBytes.push(bytes))
        return false;
    if (push(word, static_cast<uint32_t>(m_armBytes.size() - 1), label))
        return true;
    // Popping the pointer keeps m_armBytes in step with the branch instructions that index it.
    m_armBytes.popBack();
    return false;
}

namespace {

bool numberInAddressOrder(const LabelTable &table)
{
    GrowableArray<Label *> labels;
    if (!table.sorted(&labels))
        return false;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (labels[i]->index != -1)
            PatchLog::log(LogLevel_ERROR, "REACHED UNREACHABLE");
        labels[i]->index = static_cast<int32_t>(i);
    }
    return true;
}

} // namespace

bool AssemblyListing::assignLabelIndexes()
{
    // Each table is numbered on its own, both starting at 0.
    return numberInAddressOrder(m_abs32Labels) && numberInAddressOrder(m_rel32Labels);
}

PatchStatus TrimLabels(AssemblyListing *listing)
{
    // Only ARM ELF listings are trimmed; any other kind returns unchanged.
    if (listing->kind() != ELF_32_ARM)
        return STATUS_OK;
    PatchLog::log(LogLevel_DEBUG, "TrimLabels: threshold " + std::to_string(kTrimThreshold));

    auto trimmed = [](const Instruction &instruction) {
        return instruction.kind() == INSTRUCTION_REL32_ARM && instruction.label()->count <= kTrimThreshold;
    };
    // A branch without bytes cannot become bytes; refuse before changing anything.
    for (const Instruction &instruction : listing->m_instructions) {
        if (trimmed(instruction) && instruction.count() == 0)
            return STATUS_TRIM_FAILED;
    }
    // Removal only clears slots, so trimmed instructions can still read their Label's count below.
    listing->m_rel32Labels.removeCountedAtMost(kTrimThreshold);
    for (Instruction &instruction : listing->m_instructions) {
        if (trimmed(instruction)) {
            // count() is read before m_word is replaced; for example a branch with count 4 and
            // m_count 7 becomes a BYTES run of 4 bytes from m_armBytes[7].
            const uint32_t count = instruction.count();
            instruction.m_target.bytes = listing->m_armBytes[instruction.m_count];
            instruction.m_word = INSTRUCTION_BYTES;
            instruction.m_count = count;
        }
    }
    return STATUS_OK;
}

namespace {

bool defineLabels(const LabelTable &table, bool abs32, EncodedProgram *program)
{
    GrowableArray<Label *> labels;
    if (!table.sorted(&labels))
        return false;
    for (const Label *label : labels) {
        // A label that was never numbered fails the encoding.
        if (label->index < 0)
            return false;
        const uint32_t index = static_cast<uint32_t>(label->index);
        if (!(abs32 ? program->defineAbs32Label(index, label->address)
                    : program->defineRel32Label(index, label->address)))
            return false;
    }
    return true;
}

bool labelIndex(const Label *label, uint32_t *index)
{
    if (!label || label->index < 0)
        return false;
    *index = static_cast<uint32_t>(label->index);
    return true;
}

bool encodeInstruction(const Instruction &instruction, ExecutableType kind, EncodedProgram *program)
{
    uint32_t index = 0;
    switch (instruction.kind()) {
    case INSTRUCTION_ORIGIN:
        return program->addOrigin(instruction.address());
    case INSTRUCTION_PE_RELOCS:
        // Only WIN_32_X86 gets addPeRelocs; any other kind gets addPe64Relocs.
        return kind == WIN_32_X86 ? program->addPeRelocs() : program->addPe64Relocs();
    case INSTRUCTION_ELF_RELOCS:
        return program->addElfRelocs();
    case INSTRUCTION_ELF_ARM_RELOCS:
        return program->addElfArmRelocs();
    case INSTRUCTION_BYTE:
    case INSTRUCTION_BYTES:
        return program->addCopy(instruction.count(), instruction.bytes());
    case INSTRUCTION_REL32:
        return labelIndex(instruction.label(), &index) && program->addRel32(index);
    case INSTRUCTION_ABS32:
        return labelIndex(instruction.label(), &index) && program->addAbs32(index);
    case INSTRUCTION_REL32_ARM:
        return labelIndex(instruction.label(), &index) && program->addRel32Arm(instruction.op(), index);
    }
    return false;
}

} // namespace

PatchStatus encodeListing(const AssemblyListing &listing, std::unique_ptr<EncodedProgram> *program)
{
    // Cleared first, so on any failure the caller holds no program; the new one is handed over
    // only after every instruction is added.
    program->reset();
    std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram);
    if (!encoded)
        return STATUS_GENERAL_ERROR;
    encoded->setImageBase(listing.imageBase());
    if (!defineLabels(listing.abs32Labels(), true, encoded.get()) ||
        !defineLabels(listing.rel32Labels(), false, encoded.get()))
        return STATUS_GENERAL_ERROR;
    // Labels are all defined before endLabels, and every op is added after it.
    encoded->endLabels();
    for (size_t i = 0; i < listing.instructionCount(); ++i) {
        if (!encodeInstruction(listing.instruction(i), listing.kind(), encoded.get()))
            return STATUS_GENERAL_ERROR;
    }
    *program = std::move(encoded);
    return STATUS_OK;
}

} // namespace vm3patching
