/*
 * Reads Mach-O executables of the cpu type that each layout accepts and lists them so that their
 * x86 relative references become labelled references. parseHeader checks the header, walks the
 * load commands to record segments and code sections, and rebases all addresses so that the lowest
 * segment sits at zero. It then sorts the sections by file offset and shrinks the length to the
 * furthest segment's file end. disassemble, valid only after an accepting parseHeader, scans each
 * code section for rel32 fields whose target falls inside a segment and sorts their addresses. It
 * then emits the file in order: plain bytes between sections, and each section with references at
 * those addresses.
 */
#include "disassembler_macho.h"

#include "assemblylisting.h"

#include <algorithm>
#include <new>

namespace vm3patching {

namespace {

// Pure instructions with the regular section type: code to scan.
const uint32_t kCodeSectionMask = 0x800000FF;
const uint32_t kCodeSectionFlags = 0x80000000;

bool fits32(uint64_t value)
{
    return value <= 0xFFFFFFFFu;
}

} // namespace

// ---- header -----------------------------------------------------------------

template <class Layout>
bool DisassemblerMacho<Layout>::parseHeader()
{
    // This covers the header fields read here and the command count at offset 16.
    if (m_length < 32)
        return bad("Too small");
    // The factory chose the layout by the magic; any other magic is unknown.
    if (readUint32(m_start) != Layout::kMagic)
        return bad("Unknown magic type");
    if (readUint32(m_start + 4) != Layout::kCpuType)
        return bad("unsupported cpu type");
    const uint32_t fileType = readUint32(m_start + 12);
    if (fileType != 2 && fileType != 5 && fileType != 6 && fileType != 8)
        return bad("Unsupported filetype in header");

    // Cleared so that a repeated parseHeader starts from nothing.
    m_segments.clear();
    m_codeSections.clear();
    m_largestSegmentFileEnd = 0;
    if (!parseLoadCommands())
        return false;
    if (!normaliseAddresses())
        return false;
    if (m_codeSections.empty())
        return bad("Resource-only executables are not yet supported");

    // Stable: sections at the same offset keep their load-command order.
    std::stable_sort(m_codeSections.begin(), m_codeSections.end(),
                     [](const CodeSection &a, const CodeSection &b) { return a.fileOffset < b.fileOffset; });
    // Bytes past the furthest segment's file end are left out of the listing. parseSegment already
    // checked this end against the length, so the length never grows.
    m_length = static_cast<size_t>(m_largestSegmentFileEnd);
    // Code outside every segment's file bytes would be read beyond them.
    for (const CodeSection &section : m_codeSections) {
        // This check runs against the shrunk length, so each section lies within some segment's
        // file bytes.
        if (!rangeInside(section.fileOffset, section.size))
            return bad("code section outside the file");
    }
    return good();
}

template <class Layout>
bool DisassemblerMacho<Layout>::parseLoadCommands()
{
    const uint32_t commandCount = readUint32(m_start + 16);
    uint64_t position = Layout::kHeaderSize;
    for (uint32_t i = 0; i < commandCount; ++i) {
        // The command's own 8 header bytes must be there before they are read.
        if (!rangeInside(position, 8))
            return bad("file to small in load commands");
        const uint8_t *command = m_start + position;
        const uint32_t cmd = readUint32(command);
        const uint32_t commandSize = readUint32(command + 4);
        if (!rangeInside(position, commandSize))
            return bad("file to small in load commands");
        // The other layout's segment command is rejected with the layout's own message.
        if (cmd == Layout::kOtherSegmentCommand)
            return bad(Layout::kNotSupported);
        if (cmd == Layout::kSegmentCommand) {
            if (!parseSegment(command, commandSize))
                return false;
        } else if (commandSize < 8) {
            // Smaller than its own header: the walk would not advance.
            return bad("bad load command size");
        }
        position += commandSize;
    }
    return true;
}

template <class Layout>
bool DisassemblerMacho<Layout>::parseSegment(const uint8_t *command, uint32_t commandSize)
{
    if (commandSize < Layout::kSegmentSize)
        return bad(Layout::kBadSegment);
    const uint32_t sectionCount = Layout::nsects(command);
    // Only the 64-bit layout drops section-less segments. The 32-bit layout still records them, so
    // they take part in rebasing and address mapping.
    if (Layout::kIs64 && sectionCount == 0)
        return true; // e.g. the zero page: not recorded at all
    const uint64_t vmaddr = Layout::vmaddr(command);
    const uint64_t vmsize = Layout::vmsize(command);
    const uint64_t fileoff = Layout::fileoff(command);
    const uint64_t filesize = Layout::filesize(command);
    // Segment stores these values in 32 bits. vmaddr stays 64-bit until normaliseAddresses
    // subtracts the lowest address.
    if (!fits32(vmsize) || !fits32(fileoff) || !fits32(filesize))
        return bad("overflow");
    const Segment segment = {vmaddr, uint32_t(vmsize), uint32_t(fileoff), uint32_t(filesize)};
    if (!m_segments.push(segment))
        return bad("Out of memory");
    // For example, fileoff 0x1000 with filesize 0x2000 ends at 0x3000, which must lie within the
    // unshrunk length.
    m_largestSegmentFileEnd = std::max(m_largestSegmentFileEnd, fileoff + filesize);
    if (m_largestSegmentFileEnd > m_length)
        return bad("segment too large");
    // The product is taken in 64 bits, so a huge section count cannot wrap into a size that
    // passes.
    if (commandSize < Layout::kSegmentSize + uint64_t(Layout::kSectionSize) * sectionCount)
        return bad("sections too small");

    const uint8_t *section = command + Layout::kSegmentSize;
    for (uint32_t i = 0; i < sectionCount; ++i, section += Layout::kSectionSize) {
        if ((Layout::sectionFlags(section) & kCodeSectionMask) != kCodeSectionFlags)
            continue;
        const uint64_t addr = Layout::sectionAddr(section);
        const uint64_t size = Layout::sectionSize(section);
        if (!fits32(size))
            return bad("overflow");
        // The subtractions are ordered so that nothing overflows. With vmaddr 0x1000 and vmsize
        // 0x100, a section at 0x1080 passes with size 0x80 and fails with size 0x81.
        if (addr < vmaddr || addr - vmaddr > vmsize || size > vmsize - (addr - vmaddr))
            return bad("section larger than segment");
        // The section's file offset is not checked here; parseHeader checks it after shrinking the
        // length.
        if (!m_codeSections.push({addr, uint32_t(size), Layout::sectionOffset(section)}))
            return bad("Out of memory");
    }
    return true;
}

template <class Layout>
bool DisassemblerMacho<Layout>::normaliseAddresses()
{
    if (m_segments.empty())
        return true;
    // For example, with a lowest address of 0x100000000, a segment at 0x100001000 becomes 0x1000.
    // Sections inside it shift by the same amount.
    uint64_t lowest = m_segments[0].address;
    for (const Segment &segment : m_segments)
        lowest = std::min(lowest, segment.address);
    for (Segment &segment : m_segments) {
        segment.address -= lowest;
        // Each rebased segment must end within 32 bits. Since sections lie inside their segments,
        // their rebased addresses fit too.
        if (segment.address > 0xFFFFFFFFu - segment.size)
            return bad("overflow");
    }
    for (CodeSection &section : m_codeSections)
        section.address -= lowest;
    return true;
}

// ---- addresses ----------------------------------------------------------------

template <class Layout>
uint32_t DisassemblerMacho<Layout>::fileOffsetToRva(uint64_t offset) const
{
    // The first segment whose file bytes hold the offset wins. An unmapped offset yields 0, which
    // looks the same as rebased address 0.
    for (const Segment &segment : m_segments) {
        if (offset >= segment.fileOffset && offset - segment.fileOffset < segment.fileSize)
            return static_cast<uint32_t>(offset - segment.fileOffset + segment.address);
    }
    return 0;
}

template <class Layout>
bool DisassemblerMacho<Layout>::isValidTargetRva(uint32_t rva) const
{
    for (const Segment &segment : m_segments) {
        // The check tests the memory size, not the file size, so targets in a segment's
        // zero-filled tail count as valid.
        if (rva >= segment.address && rva - segment.address < segment.size)
            return true;
    }
    return false;
}

// ---- disassembly -------------------------------------------------------------

template <class Layout>
bool DisassemblerMacho<Layout>::findRel32InSection(const CodeSection &section)
{
    // The target is the field's address plus its value plus 4, wrapping at 32 bits. For example, a
    // field at 0x1000 holding 0x20 targets 0x1024. A rejected candidate moves the scan on by one
    // byte, while an accepted one resumes after the field.
    auto onCandidate = [&](uint64_t p, uint64_t fieldPosition, uint32_t fieldValue, X86FieldKind) {
        const uint32_t address = fileOffsetToRva(uint64_t(section.fileOffset) + fieldPosition);
        if (!isValidTargetRva(address + fieldValue + 4))
            return p + 1;
        return m_rel32Locations.push(address) ? fieldPosition + 4 : kScanFailed;
    };
    // Instruction-pointer relative forms are looked for only in the 64-bit layout.
    return scanX86Rel32(m_start + section.fileOffset, section.size, Layout::kIs64, onCandidate);
}

template <class Layout>
bool DisassemblerMacho<Layout>::disassemble(AssemblyListing *listing)
{
    if (!m_accepted)
        return false;
    // The base is zero because every address was rebased so that the lowest segment sits at zero.
    listing->setImageBase(0);
    m_rel32Locations.clear();
    for (const CodeSection &section : m_codeSections) {
        // A scan fails only when recording a location fails, hence the message. Empty sections are
        // not scanned.
        if (section.size != 0 && !findRel32InSection(section))
            return bad("Out of memory");
    }
    // Sorting lets emitSection find matches with a cursor that only moves forward.
    std::sort(m_rel32Locations.begin(), m_rel32Locations.end());

    // c is the file position up to which bytes have been emitted.
    uint64_t c = 0;
    size_t next = 0;
    while (c < m_length) {
        // The next code section at or after c. Searching on from the last one
        // emitted keeps an empty section from being emitted forever.
        while (next < m_codeSections.size() && m_codeSections[next].fileOffset < c)
            ++next;
        if (next == m_codeSections.size()) {
            if (!emitBytesBetween(c, m_length, listing))
                return bad("Out of memory");
            break;
        }
        const CodeSection &section = m_codeSections[next++];
        if (!emitBytesBetween(c, section.fileOffset, listing) || !emitSection(section, listing))
            return bad("Out of memory");
        c = uint64_t(section.fileOffset) + section.size;
    }
    // When labelling fails, `|| bad` records the reason and still yields false.
    return listing->assignLabelIndexes() || bad("Out of memory");
}

// Byte by byte, each position whose address is a rel32 location becomes a
// rel32 reference. The location cursor only moves forward within a section.
// Runs of bytes are emitted at once: inside one segment's file range the
// address grows with the position, so the next match can be computed.
template <class Layout>
bool DisassemblerMacho<Layout>::emitSection(const CodeSection &section, AssemblyListing *listing)
{
    const uint64_t end = uint64_t(section.fileOffset) + section.size;
    // The origin is the section's rebased address, so the listing's addresses follow the image
    // rather than the file.
    if (!listing->emitOrigin(fileOffsetToRva(section.fileOffset)))
        return false;
    const size_t count = m_rel32Locations.size();
    size_t cursor = 0;
    uint64_t r = section.fileOffset;
    while (r < end) {
        // The segment that maps r, and how far that mapping holds.
        const Segment *mapping = nullptr;
        // The chunk ends at the mapping segment's file end or, for unmapped bytes, at the next
        // segment that starts after r.
        uint64_t chunkEnd = end;
        for (const Segment &segment : m_segments) {
            if (segment.fileSize == 0)
                continue;
            if (!mapping && r >= segment.fileOffset && r - segment.fileOffset < segment.fileSize) {
                mapping = &segment;
                chunkEnd = std::min<uint64_t>(chunkEnd, uint64_t(segment.fileOffset) + segment.fileSize);
            } else if (segment.fileOffset > r && !mapping) {
                chunkEnd = std::min<uint64_t>(chunkEnd, segment.fileOffset);
            }
        }
        // Unmapped bytes get address 0, as in fileOffsetToRva.
        const uint32_t f = mapping ? static_cast<uint32_t>(r - mapping->fileOffset + mapping->address) : 0;
        while (cursor < count && m_rel32Locations[cursor] < f)
            ++cursor;
        if (cursor < count && m_rel32Locations[cursor] == f) {
            // A reference needs its four bytes within the length.
            if (r + 4 > m_length)
                return false;
            const uint32_t target = f + readUint32(m_start + r) + 4;
            if (!listing->emitRel32(listing->findOrMakeRel32Label(target)))
                return false;
            r += 4;
            continue;
        }
        // No match before the next location's address (or ever, unmapped).
        uint64_t runEnd = chunkEnd;
        // After the cursor loop, the location is at least f. For example, if r maps to 0x1000 and
        // the next location is 0x1010, 16 plain bytes are emitted.
        if (mapping && cursor < count)
            runEnd = std::min<uint64_t>(runEnd, r + (m_rel32Locations[cursor] - f));
        if (!emitBytesBetween(r, runEnd, listing))
            return false;
        r = runEnd;
    }
    return true;
}

// Both layouts are instantiated here because the member definitions live only in this file.
template class DisassemblerMacho<MachoLayout32>;
template class DisassemblerMacho<MachoLayout64>;

std::unique_ptr<Disassembler> makeDisassemblerMacho(const uint8_t *bytes, size_t length)
{
    // Anything other than the 64-bit magic gets the 32-bit reader, whose parseHeader rejects a
    // wrong magic.
    const bool is64 = length >= 4 && readUint32(bytes) == MachoLayout64::kMagic;
    Disassembler *reader = is64 ? static_cast<Disassembler *>(new (std::nothrow) DisassemblerMacho64(bytes, length))
                                : new (std::nothrow) DisassemblerMacho32(bytes, length);
    return std::unique_ptr<Disassembler>(reader);
}

} // namespace vm3patching
