#pragma once
// An executable described as its bytes in file order, with every recognised
// 32-bit reference replaced by a reference to a label (one per distinct
// target address). Built by one reader, optionally trimmed, then encoded into
// an EncodedProgram. It borrows the executable's bytes, which must stay alive
// and unchanged until the listing has been encoded.
#include "executabletype.h"
#include "growablearray.h"
#include "patchstatus.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vm3patching {

class AssemblyListing;
class EncodedProgram;
PatchStatus TrimLabels(AssemblyListing *listing);

struct Label {
    uint32_t address = 0;
    int32_t index = -1; // -1 until assigned
    int32_t count = 0;  // times the label was requested
};

enum InstructionKind {
    INSTRUCTION_ORIGIN = 0,
    INSTRUCTION_PE_RELOCS = 1,
    INSTRUCTION_ELF_RELOCS = 2,
    // Byte values emitted one at a time; consecutive ones share one
    // instruction whose bytes the listing holds itself.
    INSTRUCTION_BYTE = 3,
    INSTRUCTION_REL32 = 4,
    INSTRUCTION_ABS32 = 5,
    INSTRUCTION_REL32_ARM = 6,
    INSTRUCTION_ELF_ARM_RELOCS = 7,
    INSTRUCTION_BYTES = 8,
};

// One listing entry, held by value (a run of bytes costs one entry) in 16
// bytes: a large executable's listing holds millions of them.
class Instruction
{
public:
    InstructionKind kind() const { return static_cast<InstructionKind>(m_word & 0xF); }
    // origin: the address.
    uint32_t address() const { return m_count; }
    // byte and bytes: the bytes (rel32 ARM: see AssemblyListing::bytesOf).
    const uint8_t *bytes() const { return hasLabel() ? nullptr : m_target.bytes; }
    // byte, bytes and rel32 ARM: the count of bytes.
    uint32_t count() const { return kind() == INSTRUCTION_REL32_ARM ? m_word >> kArmCountShift : m_count; }
    // rel32, abs32 and rel32 ARM.
    Label *label() const { return hasLabel() ? m_target.label : nullptr; }
    // rel32 ARM: the compressed op.
    uint16_t op() const { return static_cast<uint16_t>(m_word >> 4); }

private:
    friend class AssemblyListing;
    friend PatchStatus TrimLabels(AssemblyListing *listing);
    static constexpr uint32_t kArmCountShift = 20;
    static constexpr uint32_t kMaxArmCount = 0xFFF;
    bool hasLabel() const
    {
        const InstructionKind k = kind();
        return k == INSTRUCTION_REL32 || k == INSTRUCTION_ABS32 || k == INSTRUCTION_REL32_ARM;
    }

    // The kind in the low 4 bits; for rel32 ARM the compressed op in the 16
    // bits above and the count of bytes above those.
    uint32_t m_word = 0;
    // The origin's address, the count of bytes, or for rel32 ARM the place
    // of its bytes in the listing's list of them.
    uint32_t m_count = 0;
    union
    {
        const uint8_t *bytes;
        Label *label;
    } m_target = {nullptr};
};

// Labels by address. Lookup is hashed; ordered walks sort the labels.
class LabelTable
{
public:
    LabelTable() = default;
    ~LabelTable();
    LabelTable(const LabelTable &) = delete;
    LabelTable &operator=(const LabelTable &) = delete;

    size_t size() const { return m_live; }
    // The label of the address, or null.
    Label *find(uint32_t address) const;
    // The label of the address, created (index -1, count 0) if absent; its
    // count is raised by one. Null when memory runs out.
    Label *findOrMake(uint32_t address);
    // All labels in ascending address order.
    bool sorted(GrowableArray<Label *> *out) const;
    // Drops every label whose count is at most maxCount from the table
    // (without allocating); the labels themselves live on until the table is
    // destroyed.
    void removeCountedAtMost(int32_t maxCount);

private:
    void insert(Label *label);
    bool rehash(size_t slotCount);
    Label *allocate(uint32_t address);

    GrowableArray<Label *> m_slots; // open addressing, power-of-two size
    GrowableArray<Label *> m_chunks;
    size_t m_chunkUsed = 0;
    size_t m_live = 0;
};

class AssemblyListing
{
public:
    explicit AssemblyListing(ExecutableType kind);
    ~AssemblyListing();
    AssemblyListing(const AssemblyListing &) = delete;
    AssemblyListing &operator=(const AssemblyListing &) = delete;

    ExecutableType kind() const { return m_kind; }
    uint64_t imageBase() const { return m_imageBase; }
    void setImageBase(uint64_t base) { m_imageBase = base; }

    // Emitting: each appends one instruction (or extends a byte run) and
    // returns false, adding nothing, when memory runs out.
    bool emitOrigin(uint32_t address);
    bool emitPeRelocs();
    bool emitElfRelocs();
    bool emitElfArmRelocs();
    bool emitByte(uint8_t value);
    bool emitBytes(const uint8_t *bytes, size_t count);
    bool emitRel32(Label *label);
    bool emitAbs32(Label *label);
    bool emitRel32Arm(uint16_t op, Label *label, const uint8_t *bytes, size_t count);

    Label *findOrMakeRel32Label(uint32_t address) { return m_rel32Labels.findOrMake(address); }
    Label *findOrMakeAbs32Label(uint32_t address) { return m_abs32Labels.findOrMake(address); }

    // Numbers the abs32 labels, then the rel32 labels, from 0 in address
    // order. False only when memory runs out.
    bool assignLabelIndexes();

    size_t instructionCount() const { return m_instructions.size(); }
    const Instruction &instruction(size_t i) const { return m_instructions[i]; }
    // The bytes of instruction i: those of a byte run, or the ones a rel32
    // ARM instruction stands for; null for the other kinds.
    const uint8_t *bytesOf(size_t i) const;
    const LabelTable &abs32Labels() const { return m_abs32Labels; }
    const LabelTable &rel32Labels() const { return m_rel32Labels; }

private:
    friend PatchStatus TrimLabels(AssemblyListing *listing);

    bool push(uint32_t word, uint32_t count, const uint8_t *bytes = nullptr);
    bool push(uint32_t word, uint32_t count, Label *label);

    ExecutableType m_kind;
    uint64_t m_imageBase = 0;
    GrowableArray<Instruction> m_instructions;
    // Storage of emitByte values: fixed chunks, so pointers into them stay.
    GrowableArray<uint8_t *> m_byteChunks;
    size_t m_byteChunkUsed = 0;
    // The bytes of each rel32 ARM instruction, which TrimLabels may turn back
    // into plain bytes.
    GrowableArray<const uint8_t *> m_armBytes;
    LabelTable m_abs32Labels;
    LabelTable m_rel32Labels;
};

// For ARM listings: drops rel32 labels requested 5 times or fewer and turns
// their branches back into plain bytes. Other kinds are left unchanged.
// Returns STATUS_OK or STATUS_TRIM_FAILED. The capitalised name is the
// established one of this step and kept on purpose.
PatchStatus TrimLabels(AssemblyListing *listing);

// Encodes the listing; STATUS_OK with the program in *program, or
// STATUS_GENERAL_ERROR (nothing in *program) when memory runs out or a
// referenced label has no index.
PatchStatus encodeListing(const AssemblyListing &listing, std::unique_ptr<EncodedProgram> *program);

} // namespace vm3patching
