/*
 * Locates an ELF file's unwind search table by walking its section headers. The ELF class picks
 * the 32- or 64-bit field offsets; the section-name string table is found first, then sections are
 * identified by their names in it. The index header's encodings and bounds are checked, and the
 * results go into an UnwindIndex. The frame section is optional: its fields are filled only when
 * it lies inside the file.
 */
#include "elftables.h"

#include "disassembler.h"

#include <cstring>

namespace vm3patching {

namespace {

// DWARF pointer encodings the index uses: its frame pointer and count as
// 4 or 8 bytes, its table as signed 4-byte values relative to the index.
constexpr uint8_t kEncodingOmit = 0xFF;
constexpr uint8_t kEncodingUdata4 = 0x03;
constexpr uint8_t kTableEncoding = 0x3B; // datarel | sdata4

// Tests count against length - from only after from <= length, so from + count is never computed
// and cannot wrap; length 100, from 90, count 20 fails.
bool inside(size_t length, uint64_t from, uint64_t count)
{
    return from <= length && count <= length - from;
}

// The byte count of a value in one of the fixed-size encodings, 0 for others.
size_t encodedSize(uint8_t encoding)
{
    // Only the low nibble picks the size, so the table encoding 0x3B reads as 0x0B and gives 4
    // bytes.
    switch (encoding & 0x0F) {
    case 0x02:
    case 0x0A:
        return 2;
    case 0x03:
    case 0x0B:
        return 4;
    case 0x04:
    case 0x0C:
        return 8;
    default:
        return 0;
    }
}

} // namespace

bool readUnwindIndex(const uint8_t *file, size_t length, UnwindIndex *index)
{
    // 64 bytes cover the larger ELF header; file[5] == 1 requires little-endian data.
    if (length < 64 || std::memcmp(file, "\177ELF", 4) != 0 || file[5] != 1)
        return false;
    const bool wide = file[4] == 2;
    if (!wide && file[4] != 1)
        return false;
    const uint64_t table = wide ? readUint64(file + 40) : readUint32(file + 32);
    const size_t entry = readUint16(file + (wide ? 58 : 46)), count = readUint16(file + (wide ? 60 : 48));
    const size_t names = readUint16(file + (wide ? 62 : 50));
    // entry must be at least the header size for the field reads below; dividing instead of
    // multiplying count by entry avoids overflow.
    if (entry < (wide ? 64u : 40u) || names >= count || table > length || count > (length - table) / entry)
        return false;
    const auto offsetOf = [&](const uint8_t *h) { return wide ? readUint64(h + 24) : readUint32(h + 16); };
    const auto sizeOf = [&](const uint8_t *h) { return wide ? readUint64(h + 32) : readUint32(h + 20); };
    const uint8_t *nameHeader = file + table + names * entry;
    const uint64_t nameStart = offsetOf(nameHeader), nameSize = sizeOf(nameHeader);
    if (!inside(length, nameStart, nameSize))
        return false;
    static const char kIndexName[] = ".eh_frame_hdr", kFramesName[] = ".eh_frame";
    const auto named = [&](const uint8_t *header, const char *wanted, size_t size) {
        const uint32_t name = readUint32(header);
        // size includes the terminating zero, so ".eh_frame" does not match ".eh_frame_hdr".
        return name < nameSize && nameSize - name >= size && std::memcmp(file + nameStart + name, wanted, size) == 0;
    };
    const auto addressOf = [&](const uint8_t *h) { return wide ? readUint64(h + 16) : readUint32(h + 12); };
    const uint8_t *indexHeader = nullptr, *framesHeader = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *header = file + table + i * entry;
        if (named(header, kIndexName, sizeof kIndexName))
            indexHeader = header;
        else if (named(header, kFramesName, sizeof kFramesName))
            framesHeader = header;
    }
    if (!indexHeader)
        return false;
    const uint64_t at = offsetOf(indexHeader), size = sizeOf(indexHeader), address = addressOf(indexHeader);
    if (!inside(length, at, size) || size < 8 || address > UINT32_MAX)
        return false;
    const uint8_t *hdr = file + at;
    // An omitted frame pointer takes no bytes; any encoding that is neither omitted nor fixed-size
    // is rejected below.
    const size_t pointerSize = hdr[1] == kEncodingOmit ? 0 : encodedSize(hdr[1]);
    if (hdr[0] != 1 || (pointerSize == 0 && hdr[1] != kEncodingOmit) || hdr[2] != kEncodingUdata4 ||
        hdr[3] != kTableEncoding || size < 8 + pointerSize)
        return false;
    // The count follows 4 header bytes and the pointer; with size 24 and a 4-byte pointer, (24 -
    // 12) / 8 allows 1 entry.
    const size_t entries = readUint32(hdr + 4 + pointerSize);
    if (entries > (size - 8 - pointerSize) / 8)
        return false;
    index->tableOffset = size_t(at) + 8 + pointerSize;
    index->address = uint32_t(address);
    index->count = entries;
    index->frameSize = 0;
    if (framesHeader) {
        const uint64_t framesAt = offsetOf(framesHeader), framesSize = sizeOf(framesHeader);
        const uint64_t framesAddress = addressOf(framesHeader);
        // A frame section outside the file, or one ending beyond 32-bit addresses, leaves
        // frameSize 0 and still succeeds.
        if (inside(length, framesAt, framesSize) && framesAddress <= UINT32_MAX - framesSize) {
            index->frameOffset = size_t(framesAt);
            index->frameAddress = uint32_t(framesAddress);
            index->frameSize = size_t(framesSize);
        }
    }
    return true;
}

} // namespace vm3patching
