#pragma once
// Tables of ELF files that the readers leave as plain bytes but that follow
// the code: the binary search table of the unwind index (.eh_frame_hdr),
// whose entries hold every function's start and its frame description
// relative to the index itself. The difference search pairs its entries
// between two versions of a file.
#include <cstddef>
#include <cstdint>

namespace vm3patching {

// Where an ELF file's unwind search table lies: `count` entries of 8 bytes
// from file offset `tableOffset`, each a function start and the address of
// its frame description, both signed 32-bit values relative to `address`
// (the index section's address), sorted by function start. The frame
// descriptions lie in the section of frameSize bytes at file offset
// frameOffset and address frameAddress (frameSize 0: the file has none).
struct UnwindIndex {
    size_t tableOffset = 0;
    uint32_t address = 0;
    size_t count = 0;
    size_t frameOffset = 0;
    uint32_t frameAddress = 0;
    size_t frameSize = 0;
};

// The search table of file[0..length); false when the file is not a
// little-endian ELF file, has no unwind index, the index is not in the usual
// encoding (32-bit entries relative to the index) or lies outside the file.
bool readUnwindIndex(const uint8_t *file, size_t length, UnwindIndex *index);

} // namespace vm3patching
