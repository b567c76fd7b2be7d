/*
 * Scans the data one byte at a time for the first bytes of a PE, ELF or Mach-O file. At each such
 * spot, a detected reader gives a length and kind, and the range is kept only if parsing exactly
 * that range yields a listing of the same kind. An accepted range is skipped whole, so elements
 * never overlap.
 */
#include "executablefinder.h"

#include "assemblylisting.h"
#include "disassembler.h"
#include "patchstatus.h"

#include <cstring>

namespace vm3patching {

namespace {

// Where a reader could start: the first bytes of a PE, ELF or Mach-O file.
bool startsLikeExecutable(const uint8_t *p, size_t left)
{
    if (left >= 2 && p[0] == 'M' && p[1] == 'Z')
        return true;
    // MZ needs only two bytes, the other signatures four.
    if (left < 4)
        return false;
    static const uint8_t kElf[4] = {0x7F, 'E', 'L', 'F'};
    if (std::memcmp(p, kElf, 4) == 0)
        return true;
    return (p[0] == 0xCE || p[0] == 0xCF) && p[1] == 0xFA && p[2] == 0xED && p[3] == 0xFE;
}

} // namespace

bool findExecutables(const uint8_t *data, size_t size, GrowableArray<ExecutableElement> *elements)
{
    size_t offset = 0;
    while (offset < size) {
        if (!startsLikeExecutable(data + offset, size - offset)) {
            ++offset;
            continue;
        }
        size_t length = 0;
        ExecutableType kind = UNKNOWN;
        {
            std::unique_ptr<Disassembler> reader = detectDisassembler(data + offset, size - offset);
            if (reader) {
                length = reader->length();
                kind = reader->kind();
            }
        }
        std::unique_ptr<AssemblyListing> listing;
        if (length > 0 && parseDetectedExecutable(data + offset, length, &listing) == STATUS_OK &&
            listing->kind() == kind) {
            if (!elements->push({offset, length, kind}))
                return false;
            offset += length;
        } else {
            // A rejected candidate advances one byte, so an executable starting inside it is still
            // found.
            ++offset;
        }
    }
    return true;
}

} // namespace vm3patching
