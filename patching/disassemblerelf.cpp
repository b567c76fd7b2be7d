/*
 * Turns a 32- or 64-bit ELF image into an assembly listing. parseHeader must run first: it
 * validates the header, copies the section and program headers into arrays and trims m_length to
 * the furthest byte any header table, section or segment covers. disassemble then collects abs32
 * locations from relocation sections and rel32 locations by scanning code sections, and gives both
 * file offsets. It then walks the sections in table order, emitting raw bytes for gaps, references
 * inside code sections, and whatever the subclass emits for relocation sections. walkFile and
 * walkCodeSection share two cursors into the location lists; the cursors are reset once per walk
 * and only move forward after that.
 */
#include "disassemblerelf.h"

#include "assemblylisting.h"
#include "patchlog.h"

#include <algorithm>
#include <string>

namespace vm3patching {

// ---- layouts ----------------------------------------------------------------

ElfHeader ElfLayout32::header(const uint8_t *p)
{
    // Aggregate initialisation follows ElfHeader's member order: e_type, e_machine, e_version,
    // e_phoff, e_shoff, e_phnum, e_shentsize, e_shnum. The fields in between, such as e_entry and
    // e_flags, are skipped.
    return {readUint16(p + 16), readUint16(p + 18), readUint32(p + 20), readUint32(p + 28),
            readUint32(p + 32), readUint16(p + 44), readUint16(p + 46), readUint16(p + 48)};
}

ElfSectionHeader ElfLayout32::section(const uint8_t *p)
{
    // Only sh_type, sh_addr, sh_offset, sh_size and sh_entsize are kept, in the member order of
    // ElfSectionHeader.
    return {readUint32(p + 4), readUint32(p + 12), readUint32(p + 16), readUint32(p + 20), readUint32(p + 36)};
}

ElfProgramHeader ElfLayout32::program(const uint8_t *p)
{
    // p_paddr at +12, p_flags and p_align are not read.
    return {readUint32(p), readUint32(p + 4), readUint32(p + 8), readUint32(p + 16), readUint32(p + 20)};
}

ElfHeader ElfLayout64::header(const uint8_t *p)
{
    // The same fields as the 32-bit form; each offset moves because e_entry, e_phoff and e_shoff
    // are eight bytes wide here.
    return {readUint16(p + 16), readUint16(p + 18), readUint32(p + 20), readUint64(p + 32),
            readUint64(p + 40), readUint16(p + 56), readUint16(p + 58), readUint16(p + 60)};
}

ElfSectionHeader ElfLayout64::section(const uint8_t *p)
{
    // The same five fields as the 32-bit form, each shifted past the 8-byte sh_flags.
    return {readUint32(p + 4), readUint64(p + 16), readUint64(p + 24), readUint64(p + 32), readUint64(p + 56)};
}

ElfProgramHeader ElfLayout64::program(const uint8_t *p)
{
    // In the 64-bit form p_flags sits at +4, so every later field moves and widens.
    return {readUint32(p), readUint64(p + 8), readUint64(p + 16), readUint64(p + 32), readUint64(p + 40)};
}

namespace {

// a + b, or UINT64_MAX when the sum does not fit (crafted 64-bit headers).
uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
    // Comparing against UINT64_MAX - b never forms the wrapped sum. For example, a = UINT64_MAX -
    // 1 and b = 3 give UINT64_MAX.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool inside(uint64_t offset, const ElfSectionHeader &section)
{
    // The subtraction happens only after the lower-bound test, so offset + size is never computed
    // and cannot wrap. A zero-size section contains no offset.
    return offset >= section.offset && offset - section.offset < section.size;
}

} // namespace

// ---- header -----------------------------------------------------------------

template <class Layout>
bool DisassemblerElf<Layout>::parseHeader()
{
    // The size test comes before any field read, so the header reads below stay inside the buffer.
    if (m_length < Layout::kHeaderSize)
        return bad("Too small");
    if (std::memcmp(m_start, "\177ELF", 4) != 0)
        return bad("No Magic Number");
    const ElfHeader header = Layout::header(m_start);
    // Type 2 is ET_EXEC and type 3 is ET_DYN.
    if (header.type != 2 && header.type != 3)
        return bad("Not an executable file or shared library");
    if (header.machine != elfMachine())
        return bad("Not a supported architecture");
    if (header.version != 1)
        return bad("Unknown file version");
    // Every section header is read at a fixed stride of kSectionHeaderSize, so any other entry
    // size would misplace the fields.
    if (header.shentsize != Layout::kSectionHeaderSize)
        return bad("Unexpected section header size");
    if (header.shoff >= m_length)
        return bad("Out of bounds section header table offset");
    // The count is widened to 64 bits before multiplying, so 65535 * 64 cannot overflow.
    const uint64_t sectionTableSize = uint64_t(header.shnum) * Layout::kSectionHeaderSize;
    if (!rangeInside(header.shoff, sectionTableSize))
        return bad("Out of bounds section header table");
    if (header.phoff >= m_length)
        return bad("Out of bounds program header table offset");
    const uint64_t programTableSize = uint64_t(header.phnum) * Layout::kProgramHeaderSize;
    if (!rangeInside(header.phoff, programTableSize))
        return bad("Out of bounds program header table");

    m_sections.clear();
    m_programs.clear();
    m_loadRanges.clear();
    // Every slot is reserved up front, and this is the only allocation check in this loop; the
    // push results below are ignored.
    if (!m_sections.reserve(header.shnum) || !m_programs.reserve(header.phnum) || !m_loadRanges.reserve(header.phnum))
        return bad("Out of memory");
    for (uint16_t i = 0; i < header.shnum; ++i)
        m_sections.push(Layout::section(m_start + header.shoff + i * Layout::kSectionHeaderSize));
    for (uint16_t i = 0; i < header.phnum; ++i) {
        const ElfProgramHeader program = Layout::program(m_start + header.phoff + i * Layout::kProgramHeaderSize);
        m_programs.push(program);
        // Addresses are truncated to 32 bits and the load range is formed in 32-bit arithmetic.
        // For example, vaddr 0x8048000 with memsz 0x1000 gives [0x8048000, 0x8049000).
        const uint32_t vaddr = static_cast<uint32_t>(program.vaddr);
        if (program.type == kElfSegmentLoad)
            m_loadRanges.push({vaddr, static_cast<uint32_t>(vaddr + static_cast<uint32_t>(program.memsz))});
    }

    // Section bounds are checked before trimming. Because detected includes every non-NOBITS
    // section end, the trimmed length still covers each checked section.
    if (!checkSectionsInside())
        return false;

    // detected becomes the furthest end of the two header tables, the non-NOBITS sections and the
    // segments' file images. A 10000-byte file whose furthest end is 9000 is treated as 9000 bytes
    // long; a file shorter than detected keeps its length.
    uint64_t detected = std::max(header.shoff + sectionTableSize, header.phoff + programTableSize);
    for (const ElfSectionHeader &section : m_sections) {
        // NOBITS sections occupy no file bytes.
        if (section.type != kElfSectionNobits)
            detected = std::max(detected, saturatingAdd(section.offset, section.size));
    }
    for (const ElfProgramHeader &program : m_programs)
        detected = std::max(detected, saturatingAdd(program.offset, program.filesz));
    if (detected < m_length)
        m_length = static_cast<size_t>(detected);
    return good();
}

// Sections whose bytes the reader reads or walks to must lie in the range:
// a malformed file is rejected rather than read beyond its end.
template <class Layout>
bool DisassemblerElf<Layout>::checkSectionsInside()
{
    for (const ElfSectionHeader &section : m_sections) {
        // A NOBITS section is checked with size 0, so only its offset must lie in range.
        const uint64_t size = section.type == kElfSectionNobits ? 0 : section.size;
        if (!rangeInside(section.offset, size))
            return bad("Section outside the file");
        // relocationEntry reads fixed 8-byte entries whatever entsize says, so count * 8 is what
        // must fit. For example, size 64 with entsize 16 gives 4 entries and checks 32 bytes. An
        // entsize of 0 is rejected first because relocationCount divides by it.
        if (section.type == kElfSectionRel &&
            (section.entsize == 0 || !rangeInside(section.offset, relocationCount(section) * 8)))
            return bad("Relocation entries outside the file");
    }
    return true;
}

// ---- address helpers ----------------------------------------------------------

template <class Layout>
bool DisassemblerElf<Layout>::rvaToFileOffset(uint32_t rva, uint32_t *offset) const
{
    // The first program header of any type wins if its memory range holds rva and its file image
    // covers it. Bytes past filesz have no file offset. For example, with vaddr 0x1000, offset
    // 0x400 and filesz 0x200, rva 0x1150 maps to 0x550, while rva 0x1250 fails.
    for (const ElfProgramHeader &program : m_programs) {
        const uint32_t vaddr = static_cast<uint32_t>(program.vaddr);
        const uint32_t memsz = static_cast<uint32_t>(program.memsz);
        if (rva >= vaddr && rva < static_cast<uint32_t>(vaddr + memsz) &&
            rva - vaddr < static_cast<uint32_t>(program.filesz)) {
            *offset = static_cast<uint32_t>(program.offset) + (rva - vaddr);
            return true;
        }
    }
    return false;
}

template <class Layout>
bool DisassemblerElf<Layout>::isValidTargetRva(uint32_t rva) const
{
    // A target is accepted when it lies in any loadable segment's memory range, including the part
    // beyond the file image.
    for (const LoadRange &range : m_loadRanges) {
        if (rva >= range.start && rva < range.end)
            return true;
    }
    return false;
}

template <class Layout>
void DisassemblerElf<Layout>::relocationEntry(const ElfSectionHeader &section, uint64_t i, uint32_t *rOffset,
                                              uint32_t *rInfo) const
{
    // The stride is always 8 bytes; checkSectionsInside has already bounded count * 8 for REL
    // sections.
    const uint8_t *entry = m_start + section.offset + i * 8;
    *rOffset = readUint32(entry);
    *rInfo = readUint32(entry + 4);
}

template <class Layout>
bool DisassemblerElf<Layout>::emitInstruction(const TypedRVA &, AssemblyListing *listing, uint32_t target)
{
    // The default form emits a rel32 field whose label is found or created for the absolute
    // target.
    return listing->emitRel32(listing->findOrMakeRel32Label(target));
}

// ---- scans ------------------------------------------------------------------------

template <class Layout>
bool DisassemblerElf<Layout>::findX86Rel32InSection(const ElfSectionHeader &section, bool withIpRelative)
{
    // Returns where the scan resumes. That is p + 1 when the target falls outside every load
    // segment, the byte after the 4-byte field when the location is accepted, or kScanFailed when
    // the push fails.
    auto onCandidate = [&](uint64_t p, uint64_t fieldPosition, uint32_t fieldValue, X86FieldKind) {
        const uint32_t address = fileOffsetToRva(section, section.offset + fieldPosition);
        // x86 displacements count from the end of the 4-byte field. For example, a field at 0x1001
        // holding 0x10 targets 0x1015.
        const uint32_t relativeTarget = fieldValue + 4;
        if (!isValidTargetRva(address + relativeTarget))
            return p + 1;
        TypedRVA location;
        location.address = address;
        location.relativeTarget = static_cast<int32_t>(relativeTarget);
        return m_rel32Locations.push(location) ? fieldPosition + 4 : kScanFailed;
    };
    return scanX86Rel32(m_start + section.offset, section.size, withIpRelative, onCandidate);
}

template <class Layout>
bool DisassemblerElf<Layout>::collectAbs32Locations()
{
    m_abs32Locations.clear();
    for (const ElfSectionHeader &relocations : m_sections) {
        if (relocations.type != kElfSectionRel)
            continue;
        const uint64_t count = relocationCount(relocations);
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t rOffset, rInfo, rva, offset;
            relocationEntry(relocations, i, &rOffset, &rInfo);
            // Entries the subclass does not treat as abs32, and addresses with no file bytes, are
            // dropped.
            if (!relocationToRva(rOffset, rInfo, &rva) || !rvaToFileOffset(rva, &offset))
                continue;
            // Kept only where it lands in code or in a relocation table.
            const bool kept = std::any_of(m_sections.begin(), m_sections.end(), [&](const ElfSectionHeader &s) {
                return (s.type == kElfSectionProgbits || s.type == kElfSectionRel) && inside(offset, s);
            });
            if (kept && !m_abs32Locations.push(rva))
                return false;
        }
    }
    // The subclasses match relocation entries against this list in order, and walkFile consumes it
    // with a forward-only cursor, so the list must be ascending.
    std::sort(m_abs32Locations.begin(), m_abs32Locations.end());
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::collectRel32Locations()
{
    m_rel32Locations.clear();
    for (const ElfSectionHeader &section : m_sections) {
        // Only PROGBITS sections are scanned. A false return here is reported by disassemble as
        // out of memory.
        if (section.type == kElfSectionProgbits && !findRel32InSection(section))
            return false;
    }
    // Usually found in order already: sections and scans run upwards.
    auto byAddress = [](const TypedRVA &a, const TypedRVA &b) { return a.address < b.address; };
    // stable_sort keeps entries with equal addresses in the order they were found.
    if (!std::is_sorted(m_rel32Locations.begin(), m_rel32Locations.end(), byAddress))
        std::stable_sort(m_rel32Locations.begin(), m_rel32Locations.end(), byAddress);
    return true;
}

// ---- walk -----------------------------------------------------------------------------

template <class Layout>
bool DisassemblerElf<Layout>::disassemble(AssemblyListing *listing)
{
    if (!m_accepted)
        return false;
    listing->setImageBase(0);
    // Both lists must be complete and sorted before the walk, which consumes them with cursors.
    if (!collectAbs32Locations())
        return bad("Out of memory");
    if (!collectRel32Locations())
        return bad("Out of memory");
    if (!walkFile(listing))
        return false;
    // Indexes are assigned only after the walk, because emitting references is what creates the
    // labels.
    if (!listing->assignLabelIndexes())
        return bad("Out of memory");
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::walkFile(AssemblyListing *listing)
{
    // Offsets are resolved up front, so the walk compares file positions only.
    m_abs32FileOffsets.clear();
    if (!m_abs32FileOffsets.reserve(m_abs32Locations.size()))
        return bad("Out of memory");
    for (uint32_t rva : m_abs32Locations) {
        uint32_t offset;
        if (!rvaToFileOffset(rva, &offset))
            return bad("Unmapped abs32 location");
        m_abs32FileOffsets.push(offset);
    }
    for (TypedRVA &location : m_rel32Locations) {
        uint32_t offset;
        if (!rvaToFileOffset(location.address, &offset))
            return bad("Unmapped rel32 location");
        location.fileOffset = offset;
    }

    // Both cursors restart here and are never reset between sections.
    m_abs32Cursor = 0;
    m_rel32Cursor = 0;
    const size_t abs32Count = m_abs32FileOffsets.size();
    uint64_t current = 0;
    for (const ElfSectionHeader &section : m_sections) {
        if (!emitBytesBetween(current, section.offset, listing))
            return bad("Out of memory");
        // current moves to the section start even when a case below emits nothing. Those sections'
        // bytes then go out with the next gap or the trailing bytes.
        current = section.offset;
        const uint64_t sectionEnd = section.offset + section.size;
        auto nextAbs32Inside = [&] {
            return m_abs32Cursor < abs32Count && inside(m_abs32FileOffsets[m_abs32Cursor], section);
        };
        switch (section.type) {
        case kElfSectionProgbits:
            if (!walkCodeSection(section, listing))
                return false;
            current = sectionEnd;
            break;
        case kElfSectionRel:
            if (!parseRelocationSection(section, listing))
                return bad("Out of memory");
            current = sectionEnd;
            break;
        // Abs32 locations inside these sections are consumed with a log entry, so they do not fail
        // the final unconsumed check.
        case kElfSectionNobits:
        case kElfSectionInitArray:
        case kElfSectionFiniArray:
            while (nextAbs32Inside()) {
                PatchLog::log(LogLevel_DEBUG,
                              "Skipping relocation entry for unsupported section: " + std::to_string(section.type));
                ++m_abs32Cursor;
            }
            break;
        // The cursor is left in place here. A stranded abs32 location then fails the walk later,
        // either as an overlap in the next code section or in the final unconsumed check.
        default:
            if (nextAbs32Inside())
                PatchLog::log(LogLevel_DEBUG,
                              "Relocation address in unrecognized ELF section: " + std::to_string(section.type));
            break;
        }
    }
    // Emits the trailing bytes up to the trimmed m_length.
    if (!emitBytesBetween(current, m_length, listing))
        return bad("Out of memory");
    if (m_abs32Cursor != abs32Count)
        return bad("Unconsumed abs32 locations");
    return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::walkCodeSection(const ElfSectionHeader &section, AssemblyListing *listing)
{
    // The origin makes listing positions follow the section's addresses from here on.
    if (!listing->emitOrigin(static_cast<uint32_t>(section.addr)))
        return bad("Out of memory");
    const size_t abs32Count = m_abs32FileOffsets.size();
    const size_t rel32Count = m_rel32Locations.size();
    uint64_t o = section.offset;
    const uint64_t e = section.offset + section.size;
    while (o < e) {
        // An abs32 offset below o was covered by an earlier reference, and this is an error. Stale
        // rel32 locations, by contrast, are silently skipped.
        if (m_abs32Cursor < abs32Count && m_abs32FileOffsets[m_abs32Cursor] < o)
            return bad("abs32 location inside another reference");
        while (m_rel32Cursor < rel32Count && uint64_t(m_rel32Locations[m_rel32Cursor].fileOffset) < o)
            ++m_rel32Cursor;

        // stop is the next reference start. A rel32 location counts only if its 4-byte field ends
        // by stop. For example, with o = 0x100, abs32 at 0x108 and rel32 at 0x106, stop is 0x108:
        // bytes 0x100 to 0x108 go out raw and the rel32 is later skipped.
        uint64_t stop = e;
        if (m_abs32Cursor < abs32Count)
            stop = std::min<uint64_t>(stop, m_abs32FileOffsets[m_abs32Cursor]);
        if (m_rel32Cursor < rel32Count) {
            const uint64_t r = uint64_t(m_rel32Locations[m_rel32Cursor].fileOffset);
            if (r + 4 <= stop)
                stop = r;
        }

        if (o < stop) {
            if (!emitBytesBetween(o, stop, listing))
                return bad("Out of memory");
            o = stop;
        } else if (m_abs32Cursor < abs32Count && o == m_abs32FileOffsets[m_abs32Cursor]) {
            if (o + 4 > m_length)
                return bad("abs32 location at the end of the file");
            // The 4-byte value stored in the file is the absolute target of the label.
            if (!listing->emitAbs32(listing->findOrMakeAbs32Label(readUint32(m_start + o))))
                return bad("Out of memory");
            o += 4;
            ++m_abs32Cursor;
        } else {
            if (m_rel32Cursor >= rel32Count)
                return bad("Lost rel32 location");
            const TypedRVA &location = m_rel32Locations[m_rel32Cursor];
            // For example, with section addr 0x1000, offset 0x400, o = 0x410 and relativeTarget
            // 0x20, the target is 0x1030.
            const uint32_t target = fileOffsetToRva(section, o) + static_cast<uint32_t>(location.relativeTarget);
            if (!emitInstruction(location, listing, target))
                return bad("Out of memory");
            // The subclass decides how many bytes the instruction covers: 4 by default, or the
            // branch size for ARM.
            o += opSize(location);
            ++m_rel32Cursor;
        }
    }
    return true;
}

// These instantiations match the extern declarations in the header, so other translation units
// link against them.
template class DisassemblerElf<ElfLayout32>;
template class DisassemblerElf<ElfLayout64>;

} // namespace vm3patching
