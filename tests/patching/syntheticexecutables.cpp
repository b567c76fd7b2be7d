/*
 * Builds minimal ELF, PE and Mach-O images in a byte vector from plan structs. Every multi-byte
 * field is written little-endian through put16, put32 and put64, which grow the vector with zeros
 * on demand, so fields can be written at any offset in any order. makeElf places section data
 * first, then appends an optional name table and the section header table, and patches the file
 * and program headers last because they need the final sizes. makePe and makeMacho write headers
 * first and then place section data or load commands. le32, elfRel and peRelocationBlock produce
 * small fragments that callers put inside section data.
 */
#include "syntheticexecutables.h"

#include <algorithm>
#include <cstring>

namespace synth {

void put16(Bytes *b, size_t at, uint16_t v)
{
    // A field reaching past the end grows b with zero bytes, so writing at offset 100 into a
    // 50-byte buffer leaves bytes 50 to 99 zero.
    if (b->size() < at + 2)
        b->resize(at + 2);
    (*b)[at] = uint8_t(v);
    (*b)[at + 1] = uint8_t(v >> 8);
}

void put32(Bytes *b, size_t at, uint32_t v)
{
    // The low half goes at at and the high half at at+2, which gives little-endian order:
    // 0x11223344 becomes 44 33 22 11.
    put16(b, at, uint16_t(v));
    put16(b, at + 2, uint16_t(v >> 16));
}

void put64(Bytes *b, size_t at, uint64_t v)
{
    // Same split for 64 bits: the low 32 bits go at at and the high 32 bits at at+4.
    put32(b, at, uint32_t(v));
    put32(b, at + 4, uint32_t(v >> 32));
}

void place(Bytes *b, size_t at, const Bytes &data)
{
    if (b->size() < at + data.size())
        b->resize(at + data.size());
    // Overwrites the bytes already in the range rather than inserting; with empty data b still
    // grows to at when it is shorter.
    std::copy(data.begin(), data.end(), b->begin() + long(at));
}

Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

Bytes elfRel(uint32_t offset, uint32_t info)
{
    // Eight bytes: offset, then info, each little-endian.
    Bytes out = le32(offset);
    const Bytes i = le32(info);
    out.insert(out.end(), i.begin(), i.end());
    return out;
}

Bytes makeElf(const ElfPlan &plan)
{
    // One program header entry follows the file header directly, so the initial buffer holds
    // exactly these two.
    const size_t headerSize = plan.is64 ? 64 : 52;
    const size_t phSize = plan.is64 ? 56 : 32;
    const size_t shSize = plan.is64 ? 64 : 40;
    Bytes b(headerSize + phSize, 0);
    // Section data is placed before any header field is written, so the header writes below go
    // over whatever lands at the front.
    for (const ElfSection &s : plan.sections)
        place(&b, s.offset, s.data);
    // A copy, so the name table section can be appended without changing the plan.
    std::vector<ElfSection> sections = plan.sections;
    // The names, if any, in a string table of their own behind the sections.
    std::vector<uint32_t> nameAt(sections.size() + 1, 0);
    bool named = false;
    for (const ElfSection &s : sections)
        named = named || !s.name.empty();
    if (named) {
        // The name table section starts at the current end of the file with one zero byte as
        // placeholder data; type 3 is ELF's string table type. Its real data is set below.
        sections.push_back({3, uint32_t(b.size()), Bytes(1, 0)});
        sections.back().name = ".shstrtab";
        Bytes text(1, 0);
        // The loop includes the name table itself. With names "" and ".text": the text starts as
        // one zero byte, the unnamed section gets offset 1 (its own empty string), ".text" gets 2,
        // and ".shstrtab" gets 8.
        for (size_t i = 0; i < sections.size(); ++i) {
            nameAt[i] = uint32_t(text.size());
            text.insert(text.end(), sections[i].name.begin(), sections[i].name.end());
            text.push_back(0);
        }
        sections.back().data = text;
        place(&b, sections.back().offset, text);
    }
    // The loadable segment covers the section data and the name table, but not the header table
    // appended next.
    const size_t loadEnd = b.size();
    // Rounds up to a multiple of 8: a file of 0x53 bytes puts the table at 0x58.
    const size_t shoff = (b.size() + 7) & ~size_t(7);
    // One more than the sections, for the zero entry at index 0; section i is written to entry
    // i+1.
    const size_t shnum = sections.size() + 1;
    b.resize(shoff + shnum * shSize, 0);

    // The class byte is 2 for 64-bit and 1 for 32-bit, followed by little-endian data encoding and
    // version 1. The rest of e_ident stays zero.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', uint8_t(plan.is64 ? 2 : 1), 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    put16(&b, 16, plan.type);
    put16(&b, 18, plan.machine);
    put32(&b, 20, 1);
    if (plan.is64) {
        put64(&b, 32, headerSize); // e_phoff
        put64(&b, 40, shoff);
        put16(&b, 52, uint16_t(headerSize));
        put16(&b, 54, uint16_t(phSize));
        put16(&b, 56, 1);
        put16(&b, 58, uint16_t(shSize));
        put16(&b, 60, uint16_t(shnum));
        // One loadable segment over the file from offset 0.
        put32(&b, headerSize, 1);
        // These are p_filesz and p_memsz. Offset, address and flags stay zero, so the segment maps
        // file offset 0 at address 0.
        put64(&b, headerSize + 32, loadEnd);
        put64(&b, headerSize + 40, loadEnd + plan.extraMemory);
    } else {
        put32(&b, 28, uint32_t(headerSize));
        put32(&b, 32, uint32_t(shoff));
        put16(&b, 40, uint16_t(headerSize));
        put16(&b, 42, uint16_t(phSize));
        put16(&b, 44, 1);
        put16(&b, 46, uint16_t(shSize));
        put16(&b, 48, uint16_t(shnum));
        put32(&b, headerSize, 1);
        put32(&b, headerSize + 16, uint32_t(loadEnd));
        // Same layout for 32-bit: p_type at 0, p_filesz at 16, p_memsz at 20.
        put32(&b, headerSize + 20, uint32_t(loadEnd + plan.extraMemory));
    }
    if (named)
        put16(&b, plan.is64 ? 62 : 50, uint16_t(shnum - 1));
    for (size_t i = 0; i < sections.size(); ++i) {
        const ElfSection &s = sections[i];
        const size_t h = shoff + (i + 1) * shSize;
        // Type 8 has no file bytes and takes its size from nobitsSize. Every other type uses its
        // data length.
        const uint32_t size = s.type == 8 ? s.nobitsSize : uint32_t(s.data.size());
        put32(&b, h, nameAt[i]);
        put32(&b, h + 4, s.type);
        if (plan.is64) {
            // Address and file offset are both s.offset, matching the segment's identity mapping.
            put64(&b, h + 16, s.offset);
            put64(&b, h + 24, s.offset);
            put64(&b, h + 32, size);
            put64(&b, h + 56, s.entsize);
        } else {
            put32(&b, h + 12, s.offset);
            put32(&b, h + 16, s.offset);
            put32(&b, h + 20, size);
            put32(&b, h + 36, s.entsize);
        }
    }
    return b;
}

Bytes makePe(const PePlan &plan)
{
    // The buffer first covers the DOS header, the signature and the 20-byte file header. Offset 60
    // holds the signature's position.
    Bytes b(plan.peOffset + 24, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(&b, 60, plan.peOffset);
    place(&b, plan.peOffset, {'P', 'E', 0, 0});
    // 224 for PE32 and 240 for PE32+, both including sixteen 8-byte data directories.
    const uint16_t optionalSize = plan.is64 ? 240 : 224;
    put16(&b, plan.peOffset + 4, plan.is64 ? 0x8664 : 0x14C);
    put16(&b, plan.peOffset + 6, uint16_t(plan.sections.size()));
    put16(&b, plan.peOffset + 20, optionalSize);
    const size_t opt = plan.peOffset + 24;
    b.resize(opt + optionalSize, 0);
    put16(&b, opt, plan.is64 ? 0x20B : 0x10B);
    if (plan.is64)
        put64(&b, opt + 24, plan.imageBase);
    else
        put32(&b, opt + 28, uint32_t(plan.imageBase));
    put32(&b, opt + 56, plan.sizeOfImage);
    // Directories start 96 or 112 bytes into the optional header, and the count sits in the 4
    // bytes just before. For a default 32-bit plan: 0x98 + 96 = 0xF8.
    const size_t directories = opt + (plan.is64 ? 112 : 96);
    put32(&b, directories - 4, 16);
    // Directory 5 holds base relocations and directory 3 holds exceptions. With the defaults,
    // directory 5 lands at 0xF8 + 40 = 0x120.
    put32(&b, directories + 5 * 8, plan.relocationsAddress);
    put32(&b, directories + 5 * 8 + 4, plan.relocationsSize);
    put32(&b, directories + 3 * 8, plan.exceptionsAddress);
    put32(&b, directories + 3 * 8 + 4, plan.exceptionsSize);
    const size_t table = opt + optionalSize;
    for (size_t i = 0; i < plan.sections.size(); ++i) {
        const PeSection &s = plan.sections[i];
        Bytes header(40, 0);
        // Names are cut to eight bytes; shorter names stay zero padded.
        std::memcpy(header.data(), s.name.data(), std::min<size_t>(8, s.name.size()));
        // A virtualSize of 0 falls back to the data length.
        put32(&header, 8, s.virtualSize ? s.virtualSize : uint32_t(s.data.size()));
        put32(&header, 12, s.virtualAddress);
        put32(&header, 16, uint32_t(s.data.size()));
        put32(&header, 20, s.rawOffset);
        place(&b, table + 40 * i, header);
    }
    // Section data is placed last, so a raw offset overlapping the headers writes over them.
    for (const PeSection &s : plan.sections)
        place(&b, s.rawOffset, s.data);
    return b;
}

Bytes peRelocationBlock(uint32_t page, const std::vector<uint16_t> &entries)
{
    Bytes out = le32(page);
    // The size counts the 8-byte page and size header plus 2 bytes per entry: three entries give
    // 14. No padding is added, so the caller chooses the entry count.
    const Bytes size = le32(uint32_t(8 + 2 * entries.size()));
    out.insert(out.end(), size.begin(), size.end());
    for (uint16_t e : entries) {
        out.push_back(uint8_t(e));
        out.push_back(uint8_t(e >> 8));
    }
    return out;
}

Bytes makeMacho(const MachoPlan &plan)
{
    const size_t headerSize = plan.is64 ? 32 : 28;
    const size_t segmentSize = plan.is64 ? 72 : 56;
    const size_t sectionSize = plan.is64 ? 80 : 68;
    // At least 32 bytes so the header fits. Load commands reaching past fileLength grow the file
    // through place.
    Bytes b(std::max<size_t>(plan.fileLength, 32), 0);
    put32(&b, 0, plan.is64 ? 0xFEEDFACF : 0xFEEDFACE);
    // A cpuType of 0 picks 7 for 32-bit, or 7 with bit 0x01000000 set for 64-bit.
    put32(&b, 4, plan.cpuType ? plan.cpuType : (plan.is64 ? 0x01000007 : 7));
    put32(&b, 12, plan.fileType);
    put32(&b, 16, uint32_t(plan.segments.size()));
    size_t at = headerSize;
    for (const MachoSegment &seg : plan.segments) {
        const size_t commandSize = segmentSize + sectionSize * seg.sections.size();
        Bytes c(commandSize, 0);
        put32(&c, 0, plan.is64 ? 25 : 1);
        put32(&c, 4, uint32_t(commandSize));
        std::memcpy(c.data() + 8, seg.name.data(), std::min<size_t>(16, seg.name.size()));
        if (plan.is64) {
            put64(&c, 24, seg.vmaddr);
            put64(&c, 32, seg.vmsize);
            put64(&c, 40, seg.fileoff);
            put64(&c, 48, seg.filesize);
            put32(&c, 64, uint32_t(seg.sections.size()));
        } else {
            put32(&c, 24, uint32_t(seg.vmaddr));
            put32(&c, 28, uint32_t(seg.vmsize));
            put32(&c, 32, uint32_t(seg.fileoff));
            put32(&c, 36, uint32_t(seg.filesize));
            put32(&c, 48, uint32_t(seg.sections.size()));
        }
        for (size_t i = 0; i < seg.sections.size(); ++i) {
            const MachoSection &s = seg.sections[i];
            // Section headers sit inside the command, right after the segment fields.
            const size_t h = segmentSize + i * sectionSize;
            // Every section is named __text, and its segment name field stays zero.
            std::memcpy(c.data() + h, "__text", 6);
            if (plan.is64) {
                put64(&c, h + 32, s.addr);
                put64(&c, h + 40, s.size);
                put32(&c, h + 48, s.offset);
                put32(&c, h + 64, s.flags);
            } else {
                put32(&c, h + 32, uint32_t(s.addr));
                put32(&c, h + 36, uint32_t(s.size));
                put32(&c, h + 40, s.offset);
                put32(&c, h + 56, s.flags);
            }
        }
        place(&b, at, c);
        // Commands are packed back to back after the header.
        at += commandSize;
    }
    // The total size of the load commands: one 64-bit segment with one section gives 72 + 80 =
    // 152.
    put32(&b, 20, uint32_t(at - headerSize));
    return b;
}

} // namespace synth
