#pragma once
// Writing ensemble patches: every executable of the old file that has a
// counterpart in the new file becomes an element, whose encoded program is
// corrected into the new executable's program; a last difference turns the
// old file plus the assembled new programs into the new file.
#include "bytes.h"
#include "progress.h"

#include <cstddef>
#include <cstdint>

// Writes the patch that turns old into new to out (replacing its content).
// The old file must not be empty (an empty file cannot be mapped by the
// applier, so no patch could apply to it: ship a container instead). False
// for an empty old file, inputs of 2 GiB or more, or when memory runs out.
bool writeEnsemblePatch(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize, Bytes &out,
                        const ProgressCallback &progress = ProgressCallback());
