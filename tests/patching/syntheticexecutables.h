#pragma once
// Small executables built byte by byte, each holding just what one reader
// rule needs. Plain C++ (no test framework), so the fuzz targets can use
// them as seeds too.
#include "bytes.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace synth {

void put16(Bytes *b, size_t at, uint16_t v);
void put32(Bytes *b, size_t at, uint32_t v);
void put64(Bytes *b, size_t at, uint64_t v);
// Copies data into b at offset, growing b as needed.
void place(Bytes *b, size_t at, const Bytes &data);
Bytes le32(uint32_t v);

// ---- ELF: sections at chosen file offsets, address = file offset; one
// loadable segment maps the file from offset 0 (its memory size extends
// past the file by extraMemory). The section header table goes last; when a
// section has a name, a section name table follows the sections.
struct ElfSection {
    uint32_t type;
    uint32_t offset;
    Bytes data;
    uint32_t entsize = 0;
    uint32_t nobitsSize = 0; // the size of a type 8 section
    std::string name = {};
};
struct ElfPlan {
    bool is64 = false;
    uint16_t machine = 3;
    uint16_t type = 3; // shared library
    uint32_t extraMemory = 0;
    std::vector<ElfSection> sections;
};
Bytes makeElf(const ElfPlan &plan);
// An ELF relocation entry (r_offset, r_info).
Bytes elfRel(uint32_t offset, uint32_t info);

// ---- PE: DOS header, signature, file and optional header (16 data
// directories), section table, sections at their raw offsets.
struct PeSection {
    std::string name;
    uint32_t virtualAddress;
    uint32_t rawOffset;
    Bytes data;
    uint32_t virtualSize = 0; // 0: the data's size
};
struct PePlan {
    bool is64 = false;
    uint64_t imageBase = 0x400000;
    uint32_t sizeOfImage = 0x10000;
    uint32_t peOffset = 0x80;
    uint32_t relocationsAddress = 0;
    uint32_t relocationsSize = 0;
    uint32_t exceptionsAddress = 0;
    uint32_t exceptionsSize = 0;
    std::vector<PeSection> sections;
};
Bytes makePe(const PePlan &plan);
// Offset of the optional header in a file made by makePe.
inline size_t peOptionalHeader(const PePlan &plan)
{
    return plan.peOffset + 24;
}
// A base relocation block: page, size, entries (type << 12 | offset).
Bytes peRelocationBlock(uint32_t page, const std::vector<uint16_t> &entries);

// ---- Mach-O: header and segment load commands; the caller places code.
struct MachoSection {
    uint64_t addr;
    uint64_t size;
    uint32_t offset;
    uint32_t flags = 0x80000400; // pure instructions, some instructions, regular
};
struct MachoSegment {
    std::string name;
    uint64_t vmaddr;
    uint64_t vmsize;
    uint64_t fileoff;
    uint64_t filesize;
    std::vector<MachoSection> sections;
};
struct MachoPlan {
    bool is64 = true;
    uint32_t cpuType = 0; // 0: the one matching the width
    uint32_t fileType = 6;
    std::vector<MachoSegment> segments;
    size_t fileLength = 0x2000;
};
Bytes makeMacho(const MachoPlan &plan);

} // namespace synth
