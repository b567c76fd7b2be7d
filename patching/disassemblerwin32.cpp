/*
 * Reads a PE image in two steps. parseHeader checks the MZ and PE headers, records the image size,
 * the relocation directory and the section table, and trims the length to the end of the last
 * section's raw data; disassemble does nothing unless that succeeded. disassemble turns the base
 * relocation table into sorted abs32 addresses and scans each ".text" section for rel32 fields
 * that do not overlap them. It then walks the sections in file order, sending the bytes between
 * sections out as plain bytes and each section through emitRegion. The sorted abs32 and rel32
 * arrays are the state the scan and the emission share.
 */
#include "disassemblerwin32.h"

#include "assemblylisting.h"
#include "patchlog.h"

#include <algorithm>

namespace vm3patching {

namespace {

// Index of the base relocation directory; its address and size are the only directory values kept.
const uint32_t kRelocationDirectory = 5;
// Directory indexes whose entries are bounds-checked when present; entries at other indexes are
// never read.
const uint32_t kCheckedDirectories[] = {0, 1, 2, 3, 5, 11, 12, 13, 14};

} // namespace

// ---- header -----------------------------------------------------------------

template <class Layout>
bool DisassemblerWin32<Layout>::parseHeader()
{
    // The DOS header must hold the four-byte offset of the PE header, which is read at byte 60.
    if (m_length < 64)
        return bad("Too small");
    if (m_start[0] != 'M' || m_start[1] != 'Z')
        return bad("Not MZ");
    const uint32_t peOffset = readUint32(m_start + 60);
    // The signature and file header take 24 bytes after the offset, so more than 24 bytes must
    // remain; an offset of 0 would point back at the MZ header.
    if (peOffset == 0 || peOffset >= m_length || m_length - peOffset <= 24)
        return bad("Bad offset to PE header");
    if (peOffset % 8 != 0)
        return bad("Misaligned PE header");
    if (std::memcmp(m_start + peOffset, "PE\0\0", 4) != 0)
        return bad("no PE signature");

    // The file header follows the 4-byte signature: the section count sits at +6 and the optional
    // header size at +20 from the offset, and the optional header begins at +24.
    const uint16_t sectionCount = readUint16(m_start + peOffset + 6);
    const uint16_t optionalHeaderSize = readUint16(m_start + peOffset + 20);
    const size_t optionalHeader = peOffset + 24;
    // Summed in 64 bits so a large size cannot wrap; the section table follows the optional
    // header, so the optional header must end strictly inside the file.
    if (uint64_t(optionalHeader) + optionalHeaderSize >= m_length)
        return bad("optional header past end of file");
    if (optionalHeaderSize < 2)
        return bad("optional header no magic");
    // The file's own width decides the checks up to the section table.
    const uint16_t magic = readUint16(m_start + optionalHeader);
    // For example, the 64-bit reader given magic 0x10B checks the 96-byte minimum and the count at
    // 92, parses directories and sections, and only then stops at the width test.
    const bool ownWidth = magic == Layout::kMagic;
    size_t minimalSize, directoryCountOffset;
    if (magic == PeLayout32::kMagic) {
        minimalSize = PeLayout32::kMinimalOptionalHeaderSize;
        directoryCountOffset = PeLayout32::kDirectoryCountOffset;
    } else if (magic == PeLayout64::kMagic) {
        minimalSize = PeLayout64::kMinimalOptionalHeaderSize;
        directoryCountOffset = PeLayout64::kDirectoryCountOffset;
    } else {
        return bad("unrecognized magic");
    }
    if (optionalHeaderSize < minimalSize)
        return bad("optional header too short");

    const uint8_t *optional = m_start + optionalHeader;
    // Both widths keep the image size at offset 56; it is read before the directories because
    // their sizes are checked against it.
    m_sizeOfImage = readUint32(optional + 56);
    if (!parseDataDirectories(optionalHeader, minimalSize, directoryCountOffset))
        return false;
    // The section table starts after the optional header's declared size, not after its minimal
    // size.
    if (!parseSectionTable(optionalHeader + optionalHeaderSize, sectionCount))
        return false;

    if (!ownWidth)
        return bad(Layout::kOtherWidthRejected);
    // Read only once the width matches: 32-bit files keep a 4-byte base at 28, 64-bit files an
    // 8-byte base at 24.
    m_imageBase = Layout::imageBase(optional);
    // A file with no section named exactly ".text" has nothing to scan for rel32 references and is
    // rejected.
    if (!m_hasText)
        return bad("Resource-only executables are not yet supported");
    return good();
}

template <class Layout>
bool DisassemblerWin32<Layout>::parseDataDirectories(size_t optionalHeader, size_t minimalSize,
                                                     size_t directoryCountOffset)
{
    // The optional header size, read again from the file header just before the optional header.
    const uint16_t optionalHeaderSize = readUint16(m_start + optionalHeader - 4);
    // Directories at or beyond this count are treated as absent: their address and size stay 0.
    const uint32_t directoryCount = readUint32(m_start + optionalHeader + directoryCountOffset);
    for (uint32_t index : kCheckedDirectories) {
        uint32_t address = 0, size = 0;
        if (index < directoryCount) {
            // Entries are 8 bytes each after the minimal header; for example, index 5 of a 32-bit
            // file sits at 96 + 40 = 136.
            const size_t entry = minimalSize + 8 * index;
            // An entry must start inside the declared optional header, and its 8 bytes must end
            // before the file does.
            if (entry >= optionalHeaderSize || optionalHeader + entry + 8 >= m_length)
                return bad("malformed data directory");
            address = readUint32(m_start + optionalHeader + entry);
            size = readUint32(m_start + optionalHeader + entry + 4);
            // Only sizes are bounded here, by the image size; the relocation address is checked
            // later, when it is mapped to a file offset.
            if (size > m_sizeOfImage)
                return bad("malformed data directory");
        }
        // This also runs for an absent directory, so the relocation fields are reset to 0.
        if (index == kRelocationDirectory) {
            m_relocationsAddress = address;
            m_relocationsSize = size;
        }
    }
    return true;
}

// Notes ".text" and reduces the length to the end of the last section's raw
// data. Section headers or raw data reaching beyond the range make the file
// malformed: it is rejected instead of being read past its end.
template <class Layout>
bool DisassemblerWin32<Layout>::parseSectionTable(size_t table, uint16_t count)
{
    // Each section header is 40 bytes; the product is taken in 64 bits.
    if (!rangeInside(table, uint64_t(count) * 40))
        return bad("section table past end of file");
    // Cleared so that a repeated parse keeps no sections or ".text" flag from before.
    m_sections.clear();
    m_hasText = false;
    if (!m_sections.reserve(count))
        return bad("Out of memory");
    uint64_t largestEnd = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t *header = m_start + table + 40 * size_t(i);
        PeSection section;
        std::memcpy(section.name, header, 8);
        section.virtualSize = readUint32(header + 8);
        section.virtualAddress = readUint32(header + 12);
        section.sizeOfRawData = readUint32(header + 16);
        section.pointerToRawData = readUint32(header + 20);
        // A section with no raw data is not range-checked, though its raw pointer still counts
        // toward largestEnd.
        if (section.sizeOfRawData != 0 && !rangeInside(section.pointerToRawData, section.sizeOfRawData))
            return bad("section past end of file");
        m_sections.push(section);
        // The 6-byte compare includes the terminating NUL, so only the exact name ".text" matches,
        // not a longer name starting with it.
        if (std::memcmp(section.name, ".text\0", 6) == 0)
            m_hasText = true;
        largestEnd = std::max(largestEnd, uint64_t(section.pointerToRawData) + section.sizeOfRawData);
    }
    // The length only shrinks, leaving bytes after the last section's raw data out of both listing
    // walks; for example, a 0x3000-byte file whose last section ends at 0x2800 gets length 0x2800.
    if (largestEnd < m_length)
        m_length = static_cast<size_t>(largestEnd);
    return true;
}

// ---- address helpers ------------------------------------------------------------

template <class Layout>
bool DisassemblerWin32<Layout>::rvaToFileOffset(uint32_t rva, uint32_t *offset) const
{
    // The first section in table order whose virtual range holds the address wins.
    for (const PeSection &section : m_sections) {
        if (rva >= section.virtualAddress && rva < section.virtualAddress + section.virtualSize) {
            const uint32_t inSection = rva - section.virtualAddress;
            // An address in the part of the virtual size beyond the raw data has no bytes in the
            // file, so it cannot be mapped.
            if (inSection >= section.sizeOfRawData)
                return false;
            *offset = section.pointerToRawData + inSection;
            return true;
        }
    }
    if (rva == 0 || rva == 2) {
        *offset = rva;
        return true;
    }
    PatchLog::log(LogLevel_ERROR, "REACHED UNREACHABLE");
    return false;
}

template <class Layout>
uint32_t DisassemblerWin32<Layout>::fileOffsetToRva(uint64_t offset) const
{
    for (const PeSection &section : m_sections) {
        // Written as a difference so that pointer plus size cannot wrap; an offset in no section,
        // such as one in the headers, yields 0.
        if (offset >= section.pointerToRawData && offset - section.pointerToRawData < section.sizeOfRawData)
            return static_cast<uint32_t>(section.virtualAddress + (offset - section.pointerToRawData));
    }
    return 0;
}

template <class Layout>
const PeSection *DisassemblerWin32<Layout>::nextSectionAtOrAfter(uint64_t offset) const
{
    // Picks the section with the lowest raw pointer at or after the offset, among sections with
    // raw data; on equal pointers the earlier table entry is kept, and null means none is left.
    const PeSection *next = nullptr;
    for (const PeSection &section : m_sections) {
        if (section.sizeOfRawData != 0 && section.pointerToRawData >= offset &&
            (!next || section.pointerToRawData < next->pointerToRawData))
            next = &section;
    }
    return next;
}

// ---- disassembly ----------------------------------------------------------------

template <class Layout>
bool DisassemblerWin32<Layout>::parseRelocations()
{
    // Cleared on every run so that a repeated disassembly starts fresh; with no directory the list
    // stays empty.
    m_abs32Locations.clear();
    if (m_relocationsSize == 0)
        return true;
    uint32_t table;
    // The table's address must map into some section's raw data, and its whole size must lie in
    // the file.
    if (!rvaToFileOffset(m_relocationsAddress, &table) || !rangeInside(table, m_relocationsSize))
        return bad(".relocs outside image");
    // Each block starts with an 8-byte header of page address and block size, so a table of 8
    // bytes or fewer holds no entries.
    if (m_relocationsSize > 8) {
        const uint64_t tableEnd = uint64_t(table) + m_relocationsSize;
        uint64_t block = table;
        // Only a remainder of more than 8 bytes starts a block; for example, in a 20-byte table
        // with a 12-byte first block, the last 8 bytes are not read.
        while (block < tableEnd && tableEnd - block > 8) {
            const uint32_t page = readUint32(m_start + block);
            const uint32_t blockSize = readUint32(m_start + block + 4);
            // A block holds at least its header plus whole 2-byte entries, padded to 4 bytes.
            if (blockSize < 8 || blockSize % 4 != 0)
                return bad("unreasonable relocs block");
            // Each block is checked against the file, since its size comes from the file itself.
            if (!rangeInside(block, blockSize))
                return bad(".relocs block outside image");
            for (uint64_t entry = block + 8; entry < block + blockSize; entry += 2) {
                const uint16_t value = readUint16(m_start + entry);
                // The top 4 bits are the type and the low 12 bits the offset within the block's
                // page.
                const uint16_t type = value >> 12;
                // Absolute entries are padding and name no location.
                if (type == kPeRelocationAbsolute)
                    continue;
                // Any type other than the machine's own rejects the file.
                if (type != relocationType())
                    return bad("unknown type of reloc");
                // For example, an entry with low bits 0xA10 in page 0x2000 gives location 0x2A10.
                if (!m_abs32Locations.push(page + (value & 0xFFF)))
                    return bad("Out of memory");
            }
            block += blockSize;
        }
    }
    // Sorted for the forward cursor in findRel32InText and the binary searches in emitRegion;
    // duplicates stay.
    std::sort(m_abs32Locations.begin(), m_abs32Locations.end());
    return true;
}

template <class Layout>
bool DisassemblerWin32<Layout>::findRel32InText(const PeSection &section)
{
    const uint32_t s = section.virtualAddress;
    const uint32_t v = section.virtualSize;
    const size_t abs32Count = m_abs32Locations.size();
    // The abs32 cursor is shared by every candidate and only moves forward.
    size_t abs32 = 0;
    // Called for each candidate field; it returns the section offset at which scanning resumes, or
    // kScanFailed.
    auto onCandidate = [&](uint64_t p, uint64_t fieldPosition, uint32_t fieldValue, X86FieldKind kind) {
        const uint32_t f = static_cast<uint32_t>(s + fieldPosition);
        // An abs32 location a covers a to a+3, so it overlaps the field's four bytes when f-3 <= a
        // < f+4; locations below that are passed for good.
        while (abs32 < abs32Count && m_abs32Locations[abs32] < f - 3)
            ++abs32;
        // For example, for a field at 0x1010, abs32 locations from 0x100D to 0x1013 overlap it.
        if (abs32 < abs32Count && m_abs32Locations[abs32] < f + 4) {
            // The field overlaps an absolute reference: resume after it.
            const int64_t after = int64_t(m_abs32Locations[abs32]) - int64_t(s) + 4;
            // For example, with the section at 0x1000 and an abs32 location at 0x1012, scanning
            // resumes at offset 0x16; if that is not past the current position, it moves on by one
            // byte.
            return after > int64_t(p) ? uint64_t(after) : p + 1;
        }
        // The displacement counts from the end of the field: a field at 0x1010 holding 0x20
        // targets 0x1034.
        const uint32_t target = f + fieldValue + 4;
        // IP-relative fields only need to land in the image; other fields must also land inside
        // this section's virtual range.
        const bool valid = kind == X86_FIELD_IP_RELATIVE ? target < m_sizeOfImage
                                                         : target >= s && target < s + v && target < m_sizeOfImage;
        if (!valid)
            return p + 1;
        // An accepted field is skipped whole; if it cannot be recorded the scan stops, and
        // disassemble reports that as out of memory.
        return m_rel32Locations.push(f) ? fieldPosition + 4 : kScanFailed;
    };
    // The relocation table, when it lies in the section, is not scanned (its
    // place is an address: the offset wraps as addresses do).
    const ScanGap relocations{static_cast<uint32_t>(m_relocationsAddress - s), m_relocationsSize};
    // The section's raw data in the file is scanned; withIpRelative decides whether IP-relative
    // forms are candidates.
    return scanX86Rel32(m_start + section.pointerToRawData, section.sizeOfRawData, withIpRelative(), onCandidate,
                        relocations);
}

template <class Layout>
bool DisassemblerWin32<Layout>::disassemble(AssemblyListing *listing)
{
    if (!m_accepted)
        return false;
    listing->setImageBase(m_imageBase);
    // The abs32 list must exist before scanning, since rel32 candidates that overlap it are
    // dropped.
    if (!parseRelocations())
        return false;

    m_rel32Locations.clear();
    // First pass, in raw-data order. A section whose raw data starts inside one already passed is
    // not visited: after a section at 0x400 of size 0x200, the walk resumes at 0x600.
    for (uint64_t x = 0; x < m_length;) {
        const PeSection *section = nextSectionAtOrAfter(x);
        if (!section)
            break;
        // Only ".text" sections are scanned, and a scan fails only when a location cannot be
        // stored.
        if (std::memcmp(section->name, ".text\0", 6) == 0 && !findRel32InText(*section))
            return bad("Out of memory");
        x = std::max<uint64_t>(x, section->pointerToRawData) + section->sizeOfRawData;
    }
    // Several sections append their locations one after another, so the combined list is sorted
    // for the searches in emitRegion.
    std::sort(m_rel32Locations.begin(), m_rel32Locations.end());

    // Second pass, in the same order: the bytes before each section's raw data, starting with the
    // headers at 0, go out as plain bytes, then the section itself.
    for (uint64_t x = 0; x < m_length;) {
        const PeSection *section = nextSectionAtOrAfter(x);
        if (!section)
            break;
        if (!emitBytesBetween(x, section->pointerToRawData, listing))
            return bad("Out of memory");
        if (!emitRegion(section->pointerToRawData, section->sizeOfRawData, listing))
            return false;
        x = uint64_t(section->pointerToRawData) + section->sizeOfRawData;
    }
    // Labels get their indexes only after every reference has been emitted; a failure is reported
    // as out of memory.
    return listing->assignLabelIndexes() || bad("Out of memory");
}

// Position by position: the relocation table becomes its marker, abs32 and
// rel32 locations become references, everything else bytes. Runs of plain
// bytes up to the next special address go out as one instruction.
template <class Layout>
bool DisassemblerWin32<Layout>::emitRegion(uint64_t start, uint32_t size, AssemblyListing *listing)
{
    const uint32_t origin = fileOffsetToRva(start);
    // Each region starts with its address, so that assembly knows where its bytes sit.
    if (!listing->emitOrigin(origin))
        return bad("Out of memory");
    // Abs32 values are stored relative to the low 32 bits of the image base: 0x00401234 with base
    // 0x00400000 becomes label address 0x1234.
    const uint32_t imageBase32 = static_cast<uint32_t>(m_imageBase);
    const uint32_t *abs32Begin = m_abs32Locations.begin(), *abs32End = m_abs32Locations.end();
    const uint32_t *rel32Begin = m_rel32Locations.begin(), *rel32End = m_rel32Locations.end();
    // Both cursors start at the first location at or after the region's address, and they only
    // move forward except after a wrap.
    const uint32_t *abs32 = std::lower_bound(abs32Begin, abs32End, origin);
    const uint32_t *rel32 = std::lower_bound(rel32Begin, rel32End, origin);
    uint32_t previous = origin;
    const uint64_t end = start + size;
    for (uint64_t r = start; r < end;) {
        const uint32_t g = static_cast<uint32_t>(origin + (r - start));
        if (g < previous) { // wrapped around 2^32: search the tables again
            abs32 = std::lower_bound(abs32Begin, abs32End, g);
            rel32 = std::lower_bound(rel32Begin, rel32End, g);
        }
        previous = g;
        // At the relocation table's address, the marker replaces the table's bytes, which assembly
        // regenerates.
        if (g == m_relocationsAddress) {
            if (!listing->emitPeRelocs())
                return bad("Out of memory");
            // An empty directory skips nothing; the position is then handled
            // below so that the walk moves on.
            if (m_relocationsSize != 0) {
                r += m_relocationsSize;
                continue;
            }
        }
        while (abs32 != abs32End && *abs32 < g)
            ++abs32;
        while (rel32 != rel32End && *rel32 < g)
            ++rel32;
        // When a position is in both lists, the abs32 reference wins.
        const bool isAbs32 = abs32 != abs32End && *abs32 == g;
        if (isAbs32 || (rel32 != rel32End && *rel32 == g)) {
            // A reference needs all four of its bytes within the length, which may have been
            // shortened.
            if (r + 4 > m_length)
                return bad("reference at the end of the file");
            const uint32_t value = readUint32(m_start + r);
            // For example, a rel32 field at 0x1010 holding 0xFFFFFFF0 targets 0x1010 + 0xFFFFFFF0
            // + 4 = 0x1004 modulo 2^32.
            const bool emitted = isAbs32 ? listing->emitAbs32(listing->findOrMakeAbs32Label(value - imageBase32))
                                         : listing->emitRel32(listing->findOrMakeRel32Label(g + value + 4));
            if (!emitted)
                return bad("Out of memory");
            r += 4;
            continue;
        }
        // Plain bytes up to the next special address, the wrap or the end.
        uint64_t distance = (uint64_t(1) << 32) - g;
        if (abs32 != abs32End)
            distance = std::min<uint64_t>(distance, *abs32 - g);
        if (rel32 != rel32End)
            distance = std::min<uint64_t>(distance, *rel32 - g);
        if (m_relocationsAddress > g)
            distance = std::min<uint64_t>(distance, m_relocationsAddress - g);
        // For example, at 0x1000, with the next abs32 at 0x1008, the next rel32 at 0x1020 and the
        // table below, eight bytes go out as one run.
        const uint64_t runEnd = std::min(end, r + distance);
        if (!emitBytesBetween(r, runEnd, listing))
            return bad("Out of memory");
        r = runEnd;
    }
    return true;
}

// Both widths are instantiated here, matching the extern declarations in the header.
template class DisassemblerWin32<PeLayout32>;
template class DisassemblerWin32<PeLayout64>;

} // namespace vm3patching
