#pragma once
// Writing ensemble patches: every executable of the old file that has a
// counterpart in the new file becomes an element, whose encoded program is
// corrected into the new executable's program; a last difference turns the
// old file plus the assembled new programs into the new file.
#include "bytes.h"
#include "differencewriter.h"
#include "executablefinder.h"
#include "progress.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vm3patching {

class ByteSink;

// Whether a patch over the executables found is compared with one without
// elements (Smallest: done for new files up to kBothWaysLimit, where it
// costs little) or made as it is (Elements).
enum class PatchChoice {
    Smallest,
    Elements,
};

// New files up to this size are also patched without elements, and the
// smaller patch is kept: on the ARM test programs the encoded programs
// differ by more than the plain files (3.7 KB instead of 4.8 KB), on the x86
// ones by less. On larger inputs the second patch would add most of the time
// again, and on the 20 MB pair the elements made the patch 4% smaller.
constexpr size_t kBothWaysLimit = size_t(4) << 20;

// Called where the inputs will not be read for a long stretch (while the
// indexes of the label matching and of the element difference are built and
// searched): a caller whose inputs are mapped files can drop their pages
// then, which are read again afterwards: on the 69 MB library make-patch
// peaks at 443 MiB so instead of 571 MiB.
using InputsIdle = std::function<void()>;

// Writes the patch that turns old into new to out (replacing its content).
// The old file must not be empty (an empty file cannot be mapped by the
// applier, so no patch could apply to it: ship a container instead). False
// for an empty old file, inputs of 2 GiB or more, or when memory runs out.
bool writeEnsemblePatch(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize, Bytes &out,
                        const ProgressCallback &progress = ProgressCallback(),
                        PatchChoice choice = PatchChoice::Smallest, const InputsIdle &inputsIdle = InputsIdle());

// Appends a patch file around a payload already written (the stream set of
// element list and the three differences): magic, version, the checksums of
// the old and the new file and the final difference's input size, then the
// payload as one LZMA2 block. False when memory runs out or the payload is
// 4 GiB or more.
bool writeEnsemblePatchFrame(uint32_t sourceChecksum, uint32_t targetChecksum, size_t finalInputSize,
                             const uint8_t *payload, size_t size, ByteSink &out,
                             const ProgressSpan &progress = ProgressSpan());

// The two sides of the element difference a patch from old to new carries:
// the old and the new elements' programs, each side serialised as one stream
// set, the new side as the difference search sees it (its plain bytes'
// addresses translated to the old program's), and the new elements they
// come from. For tools that study that difference. False when memory runs
// out.
bool writeElementPrograms(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                          ByteSink *older, ByteSink *newer, ByteSink *search,
                          GrowableArray<ExecutableElement> *newElements);

// The copied runs of the element difference between such programs, as the
// patch finds them. False when memory runs out.
bool findElementRuns(const ByteSink &older, const ByteSink &newer, const ByteSink &search,
                     GrowableArray<MatchedRun> *runs);

} // namespace vm3patching
