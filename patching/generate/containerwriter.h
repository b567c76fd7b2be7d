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

namespace vm3patching {

// Which form writeContainer stores.
enum class ContainerForm {
    PLAIN,        // the data LZMA2-compressed as it is
    DISASSEMBLED, // the executables the readers find as programs (one per
                  // executable, at most nine) plus the correcting difference;
                  // data without executables plainly
    SMALLEST,     // the disassembled form only when it is smaller than the plain one
};

// From this size on, SMALLEST makes an executable's plain form at the
// strongest setting only when both forms at the fastest one say the plain
// form may win: there the strongest compression of the plain form takes most
// of a minute (the 69 MB library: 30 s on two threads, 55 s on one), while
// both forms at the fastest setting take seconds. The forms are then made
// one after the other.
constexpr size_t kPlainFormProbeFrom = size_t(32) << 20;

// What writeContainer kept, for reports.
struct ContainerChoice {
    PreprocessDirective directive = PREPROCESS_NONE;
    size_t otherFormSize = 0; // the size of the form made and not kept; 0 when only one was made
};

// Writes the container of data[0..size) to out (replacing its content) in
// the given form. False when memory runs out or the data is 4 GiB or more.
bool writeContainer(const uint8_t *data, size_t size, ContainerForm form, Bytes &out,
                    const ProgressCallback &progress = ProgressCallback(), ContainerChoice *choice = nullptr);

// Appends the container of a payload already prepared for the directive: the
// header naming the decoded file's checksum, then the payload as one LZMA2
// block (maxDictionary and effort as for writeLzma2Block). False when memory
// runs out or the payload is 4 GiB or more.
bool writeContainerFrame(uint32_t checksum, PreprocessDirective directive, const uint8_t *payload, size_t size,
                         ByteSink &out, uint32_t maxDictionary = 0xFFFFFFFFu,
                         const ProgressSpan &progress = ProgressSpan(), Lzma2Effort effort = Lzma2Effort::Strongest);

} // namespace vm3patching
