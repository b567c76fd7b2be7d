#pragma once
// Thin Mach-O executables, dynamic libraries and bundles for 32-bit x86 and
// x86-64. No relocations are used: the listing holds origins, bytes and the
// rel32 references found by scanning the code sections. Each width has one
// machine, so the layout alone makes the reader.
#include "disassembler.h"
#include "growablearray.h"

namespace vm3patching {

struct MachoLayout32 {
    static constexpr ExecutableType kKind = MACHO_X86;
    static constexpr uint32_t kMagic = 0xFEEDFACE;
    static constexpr uint32_t kCpuType = 7;
    static constexpr size_t kHeaderSize = 28;
    static constexpr uint32_t kSegmentCommand = 1;
    static constexpr uint32_t kOtherSegmentCommand = 25;
    static constexpr size_t kSegmentSize = 56;
    static constexpr size_t kSectionSize = 68;
    static constexpr bool kIs64 = false;
    static constexpr const char *kNotSupported = "LC_SEGMENT_64 not supported";
    static constexpr const char *kBadSegment = "bad LC_SEGMENT";
    static uint64_t vmaddr(const uint8_t *c) { return readUint32(c + 24); }
    static uint64_t vmsize(const uint8_t *c) { return readUint32(c + 28); }
    static uint64_t fileoff(const uint8_t *c) { return readUint32(c + 32); }
    static uint64_t filesize(const uint8_t *c) { return readUint32(c + 36); }
    static uint32_t nsects(const uint8_t *c) { return readUint32(c + 48); }
    static uint64_t sectionAddr(const uint8_t *s) { return readUint32(s + 32); }
    static uint64_t sectionSize(const uint8_t *s) { return readUint32(s + 36); }
    static uint32_t sectionOffset(const uint8_t *s) { return readUint32(s + 40); }
    static uint32_t sectionFlags(const uint8_t *s) { return readUint32(s + 56); }
};

struct MachoLayout64 {
    static constexpr ExecutableType kKind = MACHO_X64;
    static constexpr uint32_t kMagic = 0xFEEDFACF;
    static constexpr uint32_t kCpuType = 0x01000007;
    static constexpr size_t kHeaderSize = 32;
    static constexpr uint32_t kSegmentCommand = 25;
    static constexpr uint32_t kOtherSegmentCommand = 1;
    static constexpr size_t kSegmentSize = 72;
    static constexpr size_t kSectionSize = 80;
    static constexpr bool kIs64 = true;
    static constexpr const char *kNotSupported = "LC_SEGMENT not supported";
    static constexpr const char *kBadSegment = "bad LC_SEGMENT_64";
    static uint64_t vmaddr(const uint8_t *c) { return readUint64(c + 24); }
    static uint64_t vmsize(const uint8_t *c) { return readUint64(c + 32); }
    static uint64_t fileoff(const uint8_t *c) { return readUint64(c + 40); }
    static uint64_t filesize(const uint8_t *c) { return readUint64(c + 48); }
    static uint32_t nsects(const uint8_t *c) { return readUint32(c + 64); }
    static uint64_t sectionAddr(const uint8_t *s) { return readUint64(s + 32); }
    static uint64_t sectionSize(const uint8_t *s) { return readUint64(s + 40); }
    static uint32_t sectionOffset(const uint8_t *s) { return readUint32(s + 48); }
    static uint32_t sectionFlags(const uint8_t *s) { return readUint32(s + 64); }
};

template <class Layout>
class DisassemblerMacho : public Disassembler
{
public:
    DisassemblerMacho(const uint8_t *start, size_t length) : Disassembler(start, length) {}

    ExecutableType kind() const override { return Layout::kKind; }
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
    bool parseLoadCommands();
    bool parseSegment(const uint8_t *command, uint32_t commandSize);
    bool normaliseAddresses();

    // Address of a file offset through the first segment holding it (0 if none).
    uint32_t fileOffsetToRva(uint64_t offset) const;
    bool isValidTargetRva(uint32_t rva) const;
    bool findRel32InSection(const CodeSection &section);
    bool emitSection(const CodeSection &section, AssemblyListing *listing);

    GrowableArray<Segment> m_segments;
    GrowableArray<CodeSection> m_codeSections;
    uint64_t m_largestSegmentFileEnd = 0;
    GrowableArray<uint32_t> m_rel32Locations;
};

extern template class DisassemblerMacho<MachoLayout32>;
extern template class DisassemblerMacho<MachoLayout64>;

using DisassemblerMacho32 = DisassemblerMacho<MachoLayout32>;
using DisassemblerMacho64 = DisassemblerMacho<MachoLayout64>;

// Detection tries one Mach-O reader: the one whose layout the magic names
// (the 32-bit one for any unknown magic, which it then rejects).
std::unique_ptr<Disassembler> makeDisassemblerMacho(const uint8_t *bytes, size_t length);

} // namespace vm3patching
