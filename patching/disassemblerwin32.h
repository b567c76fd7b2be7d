#pragma once
// PE executables and libraries: 32-bit (optional header magic 0x10B) and
// 64-bit (0x20B), each reader rejecting the other width. Abs32 references
// come from the base relocation table, rel32 references from scanning the
// ".text" section; the relocation table becomes a marker that assembly
// regenerates.
#include "disassembler.h"
#include "growablearray.h"
#include "relocationtypes.h"

namespace vm3patching {

// The optional header of one width. Before a reader knows that a file has
// its own width, the header checks use the file's layout, so that a reader
// rejects the other width with its own reason only after the common checks.
struct PeLayout32 {
    static constexpr uint16_t kMagic = 0x10B;
    static constexpr size_t kMinimalOptionalHeaderSize = 96;
    static constexpr size_t kDirectoryCountOffset = 92;
    static constexpr const char *kOtherWidthRejected = "64 bit executables are not supported by this disassembler";
    static uint64_t imageBase(const uint8_t *optional) { return readUint32(optional + 28); }
};

struct PeLayout64 {
    static constexpr uint16_t kMagic = 0x20B;
    static constexpr size_t kMinimalOptionalHeaderSize = 112;
    static constexpr size_t kDirectoryCountOffset = 108;
    static constexpr const char *kOtherWidthRejected = "32 bit executables are not supported by this disassembler";
    static uint64_t imageBase(const uint8_t *optional) { return readUint64(optional + 24); }
};

struct PeSection {
    char name[8];
    uint32_t virtualSize;
    uint32_t virtualAddress;
    uint32_t sizeOfRawData;
    uint32_t pointerToRawData;
};

template <class Layout>
class DisassemblerWin32 : public Disassembler
{
public:
    DisassemblerWin32(const uint8_t *start, size_t length) : Disassembler(start, length) {}

    bool parseHeader() override;
    bool disassemble(AssemblyListing *listing) override;

    // Address to file offset; an address in no section maps to itself only
    // when it is 0 or 2.
    bool rvaToFileOffset(uint32_t rva, uint32_t *offset) const;
    uint32_t fileOffsetToRva(uint64_t offset) const;

protected:
    // The base relocation entry type the machine's abs32 references have.
    virtual uint16_t relocationType() const = 0;
    // Whether the ".text" scan also looks for the instruction-pointer
    // relative forms (whose targets are checked against the image only).
    virtual bool withIpRelative() const = 0;

private:
    bool parseDataDirectories(size_t optionalHeader, size_t minimalSize, size_t directoryCountOffset);
    bool parseSectionTable(size_t table, uint16_t count);
    const PeSection *nextSectionAtOrAfter(uint64_t offset) const;
    bool parseRelocations();
    bool findRel32InText(const PeSection &section);
    bool emitRegion(uint64_t start, uint32_t size, AssemblyListing *listing);

    uint64_t m_imageBase = 0;
    uint32_t m_sizeOfImage = 0;
    uint32_t m_relocationsAddress = 0;
    uint32_t m_relocationsSize = 0;
    bool m_hasText = false;
    GrowableArray<PeSection> m_sections;
    GrowableArray<uint32_t> m_abs32Locations;
    GrowableArray<uint32_t> m_rel32Locations;
};

extern template class DisassemblerWin32<PeLayout32>;
extern template class DisassemblerWin32<PeLayout64>;

using DisassemblerPe32 = DisassemblerWin32<PeLayout32>;
using DisassemblerPe64 = DisassemblerWin32<PeLayout64>;

class DisassemblerWin32X86 : public DisassemblerPe32
{
public:
    using DisassemblerPe32::DisassemblerPe32;

    ExecutableType kind() const override { return WIN_32_X86; }

protected:
    uint16_t relocationType() const override { return kPeRelocationHighLow; }
    bool withIpRelative() const override { return false; }
};

class DisassemblerWin32X64 : public DisassemblerPe64
{
public:
    using DisassemblerPe64::DisassemblerPe64;

    ExecutableType kind() const override { return WIN_32_X64; }

protected:
    // An abs32 reference covers the low 4 bytes of the 8-byte field.
    uint16_t relocationType() const override { return kPeRelocationDir64; }
    bool withIpRelative() const override { return true; }
};

} // namespace vm3patching
