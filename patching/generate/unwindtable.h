#pragma once
// The runtime function table of a 64-bit PE file (its exception directory):
// for every function with unwind data, the addresses of its start, its end
// and its unwind information. The readers leave this table as plain bytes.
#include "growablearray.h"

#include <cstddef>
#include <cstdint>

struct RuntimeFunction {
    uint32_t begin;
    uint32_t end;
    uint32_t unwind;
};

// The entries of the table of file[0..length), in file order; none (and
// true) when the file is not a 64-bit PE file or has no such table, or the
// table lies outside the file. False when memory runs out.
bool readRuntimeFunctions(const uint8_t *file, size_t length, GrowableArray<RuntimeFunction> *functions);
