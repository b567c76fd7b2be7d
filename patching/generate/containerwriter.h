#pragma once
// Writing compressed containers: the file either plainly LZMA2-compressed
// or, for executables, as encoded programs plus the difference that turns
// their assembly back into the exact file.
#include "bytes.h"
#include "container.h"
#include "lzma2blockwriter.h"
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

// Appends the container of a payload already prepared for the directive: the
// header naming the decoded file's checksum, then the payload as one LZMA2
// block (maxDictionary and effort as for writeLzma2Block). False when memory
// runs out or the payload is 4 GiB or more.
bool writeContainerFrame(uint32_t checksum, PreprocessDirective directive, const uint8_t *payload, size_t size,
                         ByteSink &out, uint32_t maxDictionary = 0xFFFFFFFFu,
                         const ProgressSpan &progress = ProgressSpan(), Lzma2Effort effort = Lzma2Effort::Strongest);
