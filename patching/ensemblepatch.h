#pragma once
// Ensemble patches: the executables inside the old file are encoded, a
// difference corrects the encoded form, the result is assembled again, and a
// last difference turns the old file plus the assembled elements into the
// new file.
#include "patchstatus.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vm3patching {

class ByteSink;
class ByteSource;

constexpr uint32_t kEnsembleMagic = 0x756F43; // C3 DE D5 03 as varint32
constexpr uint32_t kEnsembleVersion = 20110216;

struct EnsemblePatchHeader {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t sourceChecksum = 0;
    uint32_t targetChecksum = 0;
    uint32_t finalInputSize = 0;
};

// Reads the header from the patch's position: STATUS_OK, STATUS_BAD_MAGIC,
// STATUS_BAD_VERSION or STATUS_BAD_HEADER.
PatchStatus readEnsemblePatchHeader(ByteSource *patch, EnsemblePatchHeader *header);

// Applies the patch read from its position to the old bytes, appending the
// new file to output (empty on entry). Returns a status number; on failure
// output holds a partial result to discard.
PatchStatus applyEnsemblePatch(const uint8_t *old, size_t oldLength, ByteSource *patch, ByteSink *output);

// Maps both inputs, applies the patch in memory and writes the new file as
// the last step. On every status other than STATUS_OK before that write the
// new path is untouched; STATUS_FILE_IO_FAILED after a short write can leave
// it partly written. The capitalised name is the established entry point of
// the patching library (applyEnsemblePatch above is its in-memory step) and
// kept on purpose; so are the status numbers, which logs and tests name.
PatchStatus ApplyEnsemblePatch(const std::string &oldPath, const std::string &patchPath, const std::string &newPath);

} // namespace vm3patching
