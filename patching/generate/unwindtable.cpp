/*
 * Finds the exception directory of a 64-bit PE image and copies its 12-byte entries into
 * functions. readRuntimeFunctions checks the MZ stub, the PE signature at the offset stored at
 * byte 60, the optional header's magic and its directory count, then reads the address and size of
 * data directory 3. fileOffset maps that address to a file offset through the section headers.
 * Every shape that does not fit ends in true with nothing added; only a failed push returns false.
 */
#include "unwindtable.h"

#include "disassembler.h"

#include <cstring>

namespace {

constexpr uint16_t kPe64Magic = 0x20B;
constexpr size_t kDirectoryCountOffset = 108;
constexpr size_t kDirectoriesOffset = 112;
constexpr uint32_t kExceptionDirectory = 3;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kEntrySize = 12;

// Checks that [from, from + count) lies within length. The subtraction runs only after from <=
// length, so no sum can wrap; for example, length 100, from 90 and count 20 fails because 20 > 10.
bool inside(size_t length, uint64_t from, uint64_t count)
{
    return from <= length && count <= length - from;
}

// The file offset of the table at address, or false.
bool fileOffset(const uint8_t *file, size_t length, size_t sections, uint16_t count, uint32_t address,
                uint32_t size, size_t *offset)
{
    for (uint16_t i = 0; i < count; ++i) {
        const size_t header = sections + i * kSectionHeaderSize;
        if (!inside(length, header, kSectionHeaderSize))
            return false;
        const uint32_t rawSize = readUint32(file + header + 16), rawPointer = readUint32(file + header + 20);
        const uint32_t sectionAddress = readUint32(file + header + 12);
        // The first section whose raw bytes hold the whole table wins. For example, section
        // address 0x3000, raw pointer 0x1400 and address 0x3100 give offset 0x1500.
        if (address >= sectionAddress && uint64_t(address) + size <= uint64_t(sectionAddress) + rawSize) {
            *offset = size_t(rawPointer) + (address - sectionAddress);
            return inside(length, *offset, size);
        }
    }
    return false;
}

} // namespace

bool readRuntimeFunctions(const uint8_t *file, size_t length, GrowableArray<RuntimeFunction> *functions)
{
    if (length < 64 || file[0] != 'M' || file[1] != 'Z')
        return true;
    const size_t pe = readUint32(file + 60);
    if (!inside(length, pe, 24) || std::memcmp(file + pe, "PE\0\0", 4) != 0)
        return true;
    const uint16_t sectionCount = readUint16(file + pe + 6), optionalSize = readUint16(file + pe + 20);
    const size_t optional = pe + 24;
    // Each data directory entry is 8 bytes (address, size), so entry 3 starts 24 bytes after the
    // first entry.
    const size_t directory = optional + kDirectoriesOffset + 8 * kExceptionDirectory;
    // The optional header must reach past all 8 bytes of entry 3, and the directory count at
    // offset 108 must exceed 3 for that entry to exist.
    if (!inside(length, optional, optionalSize) || optionalSize < directory + 8 - optional ||
        readUint16(file + optional) != kPe64Magic || readUint32(file + optional + kDirectoryCountOffset) <= kExceptionDirectory)
        return true;
    const uint32_t address = readUint32(file + directory), size = readUint32(file + directory + 4);
    size_t table = 0;
    if (size == 0 || !fileOffset(file, length, optional + optionalSize, sectionCount, address, size, &table))
        return true;
    // A tail shorter than one entry is ignored; size 30 yields two entries.
    for (size_t at = table; at + kEntrySize <= table + size; at += kEntrySize) {
        if (!functions->push({readUint32(file + at), readUint32(file + at + 4), readUint32(file + at + 8)}))
            return false;
    }
    return true;
}
