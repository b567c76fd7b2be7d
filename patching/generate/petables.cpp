/*
 * Finds two address tables in a PE file held in memory: the runtime function entries of a 64-bit
 * image and its named exports. PeImage checks the MZ and PE signatures and the optional header's
 * magic, then finds data directories and maps addresses to file offsets through the section
 * headers. Each reader opens an image, fetches one directory and copies its entries out. A header
 * or table that cannot be placed inside the file gives an empty result and true, so only a failed
 * push returns false.
 */
#include "petables.h"

#include "disassembler.h"

#include <cstring>

namespace vm3patching {

namespace {

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe64Magic = 0x20B;
constexpr uint32_t kExportDirectory = 0;
constexpr uint32_t kExceptionDirectory = 3;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kRuntimeFunctionSize = 12;
constexpr size_t kExportDirectorySize = 40;

// Checking from first and then comparing count with length - from keeps the test from overflowing
// the way from + count could.
bool inside(size_t length, uint64_t from, uint64_t count)
{
    return from <= length && count <= length - from;
}

// The headers of a PE file, enough to find its data directories and to map
// addresses to file offsets; every read is checked against the file.
class PeImage
{
public:
    PeImage(const uint8_t *file, size_t length) : m_file(file), m_length(length) {}

    bool open()
    {
        if (m_length < 64 || m_file[0] != 'M' || m_file[1] != 'Z')
            return false;
        // The PE header's offset is the 32-bit field at 60, and it must leave room for the
        // signature and the 20-byte file header before the optional header at pe + 24.
        const size_t pe = readUint32(m_file + 60);
        if (!inside(m_length, pe, 24) || std::memcmp(m_file + pe, "PE\0\0", 4) != 0)
            return false;
        m_sectionCount = readUint16(m_file + pe + 6);
        const uint16_t optionalSize = readUint16(m_file + pe + 20);
        m_optional = pe + 24;
        m_sections = m_optional + optionalSize;
        if (!inside(m_length, m_optional, optionalSize) || optionalSize < 2)
            return false;
        const uint16_t magic = readUint16(m_file + m_optional);
        m_is64 = magic == kPe64Magic;
        m_optionalSize = optionalSize;
        return magic == kPe32Magic || m_is64;
    }

    bool is64() const { return m_is64; }

    // The file offset of the directory's content, which must lie in one
    // section.
    bool directory(uint32_t index, size_t *offset, uint32_t *size) const
    {
        // In the 64-bit optional header, the directory count and the first entry sit 16 bytes
        // further in. An index at or past that count, or an entry beyond the header's size, has no
        // directory.
        const size_t countAt = m_is64 ? 108 : 92, first = m_is64 ? 112 : 96;
        const size_t entry = first + 8 * size_t(index);
        if (m_optionalSize < entry + 8 || readUint32(m_file + m_optional + countAt) <= index)
            return false;
        const uint32_t address = readUint32(m_file + m_optional + entry);
        *size = readUint32(m_file + m_optional + entry + 4);
        return *size != 0 && offsetOf(address, *size, offset);
    }

    // The file offset of count bytes at address, which must lie in one
    // section's raw data.
    bool offsetOf(uint32_t address, uint32_t count, size_t *offset) const
    {
        for (uint16_t i = 0; i < m_sectionCount; ++i) {
            const size_t header = m_sections + i * kSectionHeaderSize;
            if (!inside(m_length, header, kSectionHeaderSize))
                return false;
            const uint32_t sectionAddress = readUint32(m_file + header + 12);
            const uint32_t rawSize = readUint32(m_file + header + 16), rawPointer = readUint32(m_file + header + 20);
            // Only raw data counts. For example, address 0x2010 with count 8, in a section at
            // 0x2000 whose raw data starts at 0x400 and is 0x200 long, maps to offset 0x410.
            if (address >= sectionAddress && uint64_t(address) + count <= uint64_t(sectionAddress) + rawSize) {
                *offset = size_t(rawPointer) + (address - sectionAddress);
                return inside(m_length, *offset, count);
            }
        }
        return false;
    }

private:
    const uint8_t *m_file;
    size_t m_length;
    size_t m_optional = 0;
    size_t m_optionalSize = 0;
    size_t m_sections = 0;
    uint16_t m_sectionCount = 0;
    bool m_is64 = false;
};

} // namespace

bool readRuntimeFunctions(const uint8_t *file, size_t length, GrowableArray<RuntimeFunction> *functions)
{
    PeImage image(file, length);
    size_t table = 0;
    uint32_t size = 0;
    if (!image.open() || !image.is64() || !image.directory(kExceptionDirectory, &table, &size))
        return true;
    // Only whole 12-byte entries are read: a 30-byte table gives two entries, and its last 6 bytes
    // are ignored.
    for (size_t at = table; at + kRuntimeFunctionSize <= table + size; at += kRuntimeFunctionSize) {
        if (!functions->push({readUint32(file + at), readUint32(file + at + 4), readUint32(file + at + 8)}))
            return false;
    }
    return true;
}

bool readExports(const uint8_t *file, size_t length, GrowableArray<Export> *exports)
{
    PeImage image(file, length);
    size_t directory = 0;
    uint32_t size = 0;
    if (!image.open() || !image.directory(kExportDirectory, &directory, &size) || size < kExportDirectorySize)
        return true;
    const uint32_t functionCount = readUint32(file + directory + 20), nameCount = readUint32(file + directory + 24);
    size_t functions = 0, names = 0, ordinals = 0;
    // Each count is bounded by a quarter of the file before the array sizes are formed. The
    // function addresses, name addresses and 16-bit ordinals must each lie within one section.
    if (functionCount > length / 4 || nameCount > length / 4 ||
        !image.offsetOf(readUint32(file + directory + 28), functionCount * 4, &functions) ||
        !image.offsetOf(readUint32(file + directory + 32), nameCount * 4, &names) ||
        !image.offsetOf(readUint32(file + directory + 36), nameCount * 2, &ordinals))
        return true;
    for (uint32_t i = 0; i < nameCount; ++i) {
        const uint16_t ordinal = readUint16(file + ordinals + 2 * i);
        const uint32_t nameAddress = readUint32(file + names + 4 * i);
        size_t name = 0;
        // A name whose ordinal lies past the function table, or whose text cannot be placed, is
        // skipped and the read goes on.
        if (ordinal >= functionCount || !image.offsetOf(nameAddress, 1, &name))
            continue;
        // A name runs to the first zero byte anywhere later in the file; an entry without one is
        // skipped.
        const void *end = std::memchr(file + name, 0, length - name);
        if (!end)
            continue;
        const size_t nameLength = size_t(static_cast<const uint8_t *>(end) - (file + name));
        if (!exports->push({file + name, nameLength, nameAddress, readUint32(file + functions + 4 * ordinal)}))
            return false;
    }
    return true;
}

} // namespace vm3patching
