#pragma once
// Thin Mach-O executables, dynamic libraries and bundles for 32-bit x86 and
// x86-64. No relocations are used: the listing holds origins, bytes and the
// rel32 references found by scanning the code sections.
#include "disassembler.h"
#include "growablearray.h"

class DisassemblerMacho : public Disassembler
{
public:
    DisassemblerMacho(const uint8_t *start, size_t length) : Disassembler(start, length) {}

    // MACHO_X86 or MACHO_X64 once the magic was read, UNKNOWN before.
    ExecutableType kind() const override { return m_kind; }
    bool parseHeader() override;
    bool disassemble(AssemblyListing *listing) override;

    struct Segment {
        uint64_t address; // normalised to the lowest segment once accepted
        uint32_t size;
        uint32_t fileOffset;
        uint32_t fileSize;
    };
    struct CodeSection {
        uint64_t address;
        uint32_t size;
        uint32_t fileOffset;
    };

private:
    template <class Layout>
    bool parseLoadCommands();
    template <class Layout>
    bool parseSegment(const uint8_t *command, uint32_t commandSize);
    bool normaliseAddresses();

    // Address of a file offset through the first segment holding it (0 if none).
    uint32_t fileOffsetToRva(uint64_t offset) const;
    bool isValidTargetRva(uint32_t rva) const;
    bool findRel32InSection(const CodeSection &section);
    bool emitSection(const CodeSection &section, AssemblyListing *listing);
    bool emitBytesBetween(uint64_t from, uint64_t to, AssemblyListing *listing);

    ExecutableType m_kind = UNKNOWN;
    GrowableArray<Segment> m_segments;
    GrowableArray<CodeSection> m_codeSections;
    uint64_t m_largestSegmentFileEnd = 0;
    GrowableArray<uint32_t> m_rel32Locations;
};
