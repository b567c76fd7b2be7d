#pragma once
// The ELF reader machinery shared by the 32- and 64-bit readers: header
// check, address helpers, relocation and code scans, and the walk over the
// sections that turns the file into a listing. The layouts differ only in
// structure sizes and field widths; the 64-bit reader truncates addresses to
// 32 bits.
#include "disassembler.h"
#include "growablearray.h"

namespace vm3patching {

struct ElfHeader {
    uint16_t type;
    uint16_t machine;
    uint32_t version;
    uint64_t phoff;
    uint64_t shoff;
    uint16_t phnum;
    uint16_t shentsize;
    uint16_t shnum;
};

struct ElfSectionHeader {
    uint32_t type;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
    uint64_t entsize;
};

struct ElfProgramHeader {
    uint32_t type;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t filesz;
    uint64_t memsz;
};

struct ElfLayout32 {
    static constexpr size_t kHeaderSize = 52;
    static constexpr size_t kSectionHeaderSize = 40;
    static constexpr size_t kProgramHeaderSize = 32;
    static ElfHeader header(const uint8_t *p);
    static ElfSectionHeader section(const uint8_t *p);
    static ElfProgramHeader program(const uint8_t *p);
};

struct ElfLayout64 {
    static constexpr size_t kHeaderSize = 64;
    static constexpr size_t kSectionHeaderSize = 64;
    static constexpr size_t kProgramHeaderSize = 56;
    static ElfHeader header(const uint8_t *p);
    static ElfSectionHeader section(const uint8_t *p);
    static ElfProgramHeader program(const uint8_t *p);
};

// Section and segment types the readers treat specially.
constexpr uint32_t kElfSectionProgbits = 1; // scanned for references
constexpr uint32_t kElfSectionNobits = 8;
constexpr uint32_t kElfSectionRel = 9;
constexpr uint32_t kElfSectionInitArray = 14;
constexpr uint32_t kElfSectionFiniArray = 15;
constexpr uint32_t kElfSegmentLoad = 1;

// One rel32 location: a relative reference found by scanning code. The ARM
// reader adds the branch type, the compressed op and the instruction bytes.
struct TypedRVA {
    uint32_t address = 0;
    int32_t relativeTarget = 0;
    int64_t fileOffset = -1;
    const uint8_t *bytes = nullptr;
    uint16_t op = 0;
    uint8_t type = 0;
};

template <class Layout>
class DisassemblerElf : public Disassembler
{
public:
    DisassemblerElf(const uint8_t *start, size_t length) : Disassembler(start, length) {}

    bool parseHeader() override;
    bool disassemble(AssemblyListing *listing) override;

protected:
    // The e_machine value the reader accepts.
    virtual uint16_t elfMachine() const = 0;
    // The address an entry of a relocation section marks for an abs32
    // reference, if it marks one.
    virtual bool relocationToRva(uint32_t rOffset, uint32_t rInfo, uint32_t *rva) const = 0;
    virtual bool parseRelocationSection(const ElfSectionHeader &section, AssemblyListing *listing) = 0;
    virtual bool findRel32InSection(const ElfSectionHeader &section) = 0;
    // The instruction of a rel32 location, and the bytes it occupies: by
    // default the x86 form, a rel32 reference over the 4-byte field.
    virtual bool emitInstruction(const TypedRVA &location, AssemblyListing *listing, uint32_t target);
    virtual uint32_t opSize(const TypedRVA &) const { return 4; }

    // Address helpers; all addresses are 32-bit.
    bool rvaToFileOffset(uint32_t rva, uint32_t *offset) const;
    bool isValidTargetRva(uint32_t rva) const;
    uint32_t fileOffsetToRva(const ElfSectionHeader &section, uint64_t offset) const
    {
        return static_cast<uint32_t>(section.addr + (offset - section.offset));
    }

    // The x86 scan of a code section, for both x86 readers.
    bool findX86Rel32InSection(const ElfSectionHeader &section, bool withIpRelative);

    // Relocation entry i of a section (8 bytes: r_offset, r_info).
    void relocationEntry(const ElfSectionHeader &section, uint64_t i, uint32_t *rOffset, uint32_t *rInfo) const;
    static uint64_t relocationCount(const ElfSectionHeader &section) { return section.size / section.entsize; }

    GrowableArray<ElfSectionHeader> m_sections;
    GrowableArray<ElfProgramHeader> m_programs;
    // Loadable segments' [start, end) in 32-bit addresses, for the target
    // check run at every scan candidate.
    struct LoadRange {
        uint32_t start;
        uint32_t end;
    };
    GrowableArray<LoadRange> m_loadRanges;
    GrowableArray<uint32_t> m_abs32Locations;
    GrowableArray<TypedRVA> m_rel32Locations;

private:
    bool collectAbs32Locations();
    bool collectRel32Locations();
    bool walkFile(AssemblyListing *listing);
    bool walkCodeSection(const ElfSectionHeader &section, AssemblyListing *listing);
    bool checkSectionsInside();

    GrowableArray<uint32_t> m_abs32FileOffsets;
    size_t m_abs32Cursor = 0;
    size_t m_rel32Cursor = 0;
};

extern template class DisassemblerElf<ElfLayout32>;
extern template class DisassemblerElf<ElfLayout64>;

using DisassemblerElf32 = DisassemblerElf<ElfLayout32>;
using DisassemblerElf64 = DisassemblerElf<ElfLayout64>;

} // namespace vm3patching
