#pragma once
// The compact, difference-friendly form of an executable: operations plus
// tables, stored as separate streams so that each kind of data compresses
// and differs well on its own. Assembling it gives back the executable's
// bytes, relocation tables regenerated from the absolute references.
#include "growablearray.h"
#include "patchstatus.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vm3patching {

class ByteSink;
class ByteSinkSet;
class ByteSourceSet;

enum ProgramOp : uint32_t {
    OP_ORIGIN = 0,
    OP_COPY = 1,
    OP_COPY1 = 2,
    OP_REL32 = 3,
    OP_ABS32 = 4,
    OP_PE_RELOCS = 5,
    OP_ELF_RELOCS = 6,
    OP_ELF_ARM_RELOCS = 7,
    OP_PE64_RELOCS = 8,
    // 0x1000 to 0x5FFF (low 16 bits): rel32 ARM, the op is the compressed op.
};

class EncodedProgram
{
public:
    EncodedProgram() = default;
    EncodedProgram(const EncodedProgram &) = delete;
    EncodedProgram &operator=(const EncodedProgram &) = delete;

    uint64_t imageBase() const { return m_imageBase; }
    void setImageBase(uint64_t base) { m_imageBase = base; }

    // Building. Every operation returns false when memory runs out.
    bool defineAbs32Label(uint32_t index, uint32_t address);
    bool defineRel32Label(uint32_t index, uint32_t address);
    // Fills unassigned (0xFFFFFFFF) table entries with the entry before.
    void endLabels();
    bool addOrigin(uint32_t address);
    bool addCopy(uint32_t count, const uint8_t *bytes);
    bool addAbs32(uint32_t index);
    bool addRel32(uint32_t index);
    bool addRel32Arm(uint16_t op, uint32_t index);
    bool addPeRelocs() { return m_ops.push(OP_PE_RELOCS); }
    bool addPe64Relocs() { return m_ops.push(OP_PE64_RELOCS); }
    bool addElfRelocs() { return m_ops.push(OP_ELF_RELOCS); }
    bool addElfArmRelocs() { return m_ops.push(OP_ELF_ARM_RELOCS); }

    const GrowableArray<uint32_t> &abs32Rvas() const { return m_abs32Rvas; }
    const GrowableArray<uint32_t> &rel32Rvas() const { return m_rel32Rvas; }
    const GrowableArray<uint32_t> &ops() const { return m_ops; }
    const GrowableArray<uint32_t> &origins() const { return m_origins; }
    const GrowableArray<uint32_t> &copyCounts() const { return m_copyCounts; }
    const GrowableArray<uint8_t> &copyBytes() const { return m_copyBytes; }
    const GrowableArray<uint32_t> &abs32Ix() const { return m_abs32Ix; }
    const GrowableArray<uint32_t> &rel32Ix() const { return m_rel32Ix; }
    // Filled by assembleProgram: the address of every abs32 value written.
    const GrowableArray<uint32_t> &abs32Relocations() const { return m_abs32Relocations; }

private:
    friend PatchStatus writeEncodedProgram(const EncodedProgram &program, ByteSinkSet *sinks);
    friend PatchStatus readEncodedProgram(ByteSourceSet *sources, std::unique_ptr<EncodedProgram> *program);
    friend PatchStatus assembleProgram(EncodedProgram *program, ByteSink *sink);
    friend class ProgramAssembler;

    uint64_t m_imageBase = 0;
    GrowableArray<uint32_t> m_abs32Rvas;
    GrowableArray<uint32_t> m_rel32Rvas;
    GrowableArray<uint32_t> m_ops;
    GrowableArray<uint32_t> m_origins;
    GrowableArray<uint32_t> m_copyCounts;
    GrowableArray<uint8_t> m_copyBytes;
    GrowableArray<uint32_t> m_abs32Ix;
    GrowableArray<uint32_t> m_rel32Ix;
    GrowableArray<uint32_t> m_abs32Relocations;
};

// Writes the program into streams 0 to 8 of the set: STATUS_OK, or
// STATUS_STREAM_ERROR when any write fails.
PatchStatus writeEncodedProgram(const EncodedProgram &program, ByteSinkSet *sinks);

// Reads a program from a set of at least 9 streams, all of streams 0 to 8
// consumed exactly: STATUS_OK with the program, or STATUS_PROGRAM_UNREADABLE.
PatchStatus readEncodedProgram(ByteSourceSet *sources, std::unique_ptr<EncodedProgram> *program);

// Appends the executable's bytes to the sink: STATUS_OK, or
// STATUS_ASSEMBLY_FAILED (the sink then holds a partial result).
PatchStatus assembleProgram(EncodedProgram *program, ByteSink *sink);

} // namespace vm3patching
