#pragma once
// PE executables and libraries: 32-bit (optional header magic 0x10B) and
// 64-bit (0x20B), each reader rejecting the other width. Abs32 references
// come from the base relocation table, rel32 references from scanning the
// ".text" section; the relocation table becomes a marker that assembly
// regenerates.
#include "disassembler.h"
#include "growablearray.h"

struct Win32X86Traits {
    static constexpr ExecutableType kKind = WIN_32_X86;
    static constexpr bool kIs64 = false;
    static constexpr uint16_t kRelocationType = 3; // 32-bit absolute
    static constexpr const char *kOtherWidth = "64 bit executables are not supported by this disassembler";
};

struct Win32X64Traits {
    static constexpr ExecutableType kKind = WIN_32_X64;
    static constexpr bool kIs64 = true;
    // 64-bit absolute: an abs32 reference covers the low 4 bytes.
    static constexpr uint16_t kRelocationType = 10;
    static constexpr const char *kOtherWidth = "32 bit executables are not supported by this disassembler";
};

struct PeSection {
    char name[8];
    uint32_t virtualSize;
    uint32_t virtualAddress;
    uint32_t sizeOfRawData;
    uint32_t pointerToRawData;
};

template <class Traits>
class DisassemblerWin32 : public Disassembler
{
public:
    DisassemblerWin32(const uint8_t *start, size_t length) : Disassembler(start, length) {}

    ExecutableType kind() const override { return Traits::kKind; }
    bool parseHeader() override;
    bool disassemble(AssemblyListing *listing) override;

    // Address to file offset; an address in no section maps to itself only
    // when it is 0 or 2.
    bool rvaToFileOffset(uint32_t rva, uint32_t *offset) const;
    uint32_t fileOffsetToRva(uint64_t offset) const;

private:
    bool parseDataDirectories(size_t optionalHeader, size_t minimalSize);
    bool parseSectionTable(size_t table, uint16_t count);
    const PeSection *nextSectionAtOrAfter(uint64_t offset) const;
    bool parseRelocations();
    void findRel32InText(const PeSection &section, bool *outOfMemory);
    bool emitRegion(uint64_t start, uint32_t size, AssemblyListing *listing);

    bool m_is64 = false;
    uint64_t m_imageBase = 0;
    uint32_t m_sizeOfImage = 0;
    uint32_t m_relocationsAddress = 0;
    uint32_t m_relocationsSize = 0;
    bool m_hasText = false;
    GrowableArray<PeSection> m_sections;
    GrowableArray<uint32_t> m_abs32Locations;
    GrowableArray<uint32_t> m_rel32Locations;
};

extern template class DisassemblerWin32<Win32X86Traits>;
extern template class DisassemblerWin32<Win32X64Traits>;

using DisassemblerWin32X86 = DisassemblerWin32<Win32X86Traits>;
using DisassemblerWin32X64 = DisassemblerWin32<Win32X64Traits>;
