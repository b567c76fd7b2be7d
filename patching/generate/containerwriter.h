#pragma once
// Writing compressed containers: the file either plainly LZMA2-compressed
// or, for executables, as encoded programs plus the difference that turns
// their assembly back into the exact file.
#include "bytes.h"
#include "progress.h"

#include <cstddef>
#include <cstdint>

// Writes the container of data[0..size) to out (replacing its content).
// disassemble: when the readers find executables in the data, store them as
// programs (one per executable, at most nine); otherwise, and for data
// without executables, the plain form. False when memory runs out or the
// data is 4 GiB or more.
bool writeContainer(const uint8_t *data, size_t size, bool disassemble, Bytes &out,
                    const ProgressCallback &progress = ProgressCallback());
