#pragma once
// Tables of PE files that the readers leave as plain bytes but that hold
// addresses: the runtime function table of 64-bit files (its exception
// directory) and the export table. The difference search pairs their
// addresses between two versions of a file.
#include "growablearray.h"

#include <cstddef>
#include <cstdint>

namespace vm3patching {

// For every function with unwind data, the addresses of its start, its end
// and its unwind information.
struct RuntimeFunction {
    uint32_t begin;
    uint32_t end;
    uint32_t unwind;
};

// The entries of the runtime function table of file[0..length), in file
// order; none (and true) when the file is not a 64-bit PE file or has no such
// table, or the table lies outside the file. False when memory runs out.
bool readRuntimeFunctions(const uint8_t *file, size_t length, GrowableArray<RuntimeFunction> *functions);

// An exported name: the address of its text and of what it exports.
struct Export {
    const uint8_t *name; // in the file, zero-terminated within it
    size_t nameLength;
    uint32_t nameAddress;
    uint32_t address;
};

// The named exports of a PE file (either width), in the table's order; none
// (and true) when there is no export table or it lies outside the file. An
// entry whose parts lie outside the file is left out. False when memory runs
// out.
bool readExports(const uint8_t *file, size_t length, GrowableArray<Export> *exports);

} // namespace vm3patching
