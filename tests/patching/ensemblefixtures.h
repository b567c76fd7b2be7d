#pragma once
// Ensemble patches built from their parts for the tests: element lists,
// method-0 differences, the transformed-elements set and the patch file
// itself, all made with the library's own writers.
#include "ensemblepatch.h"
#include "patchfixtures.h"

#include <vector>

namespace patchtest {

// Copies nothing and inserts all of newData.
Bytes insertingDifference(const Bytes &newData);

struct PatchElement {
    uint32_t kind;
    uint32_t offset;
    uint32_t length;
};

Bytes elementList(const std::vector<PatchElement> &elements);
// What the applier predicts for that many elements: one empty nested set each.
Bytes predictedParameters(size_t elementCount);
// The nested set of the encoded programs of the executables (encoded with the
// transform step); empty when one cannot be encoded.
Bytes transformedElements(const std::vector<Bytes> &executables);

struct EnsemblePatchParts {
    uint32_t magic = kEnsembleMagic;
    uint32_t version = kEnsembleVersion;
    uint32_t sourceChecksum = 0;
    uint32_t targetChecksum = 0;
    uint32_t finalInputSize = 0;
    Bytes elementList;
    Bytes parametersDifference;
    Bytes elementsDifference;
    Bytes finalDifference;
};

// The whole patch file: header, then the four streams in one LZMA2 block.
// A magic or version other than the real one is put in after writing.
Bytes ensemblePatch(const EnsemblePatchParts &parts);
// The patch file of the parts' header around another payload.
Bytes ensemblePatchWithPayload(const EnsemblePatchParts &parts, const Bytes &payload);

// A patch from oldFile to newFile whose one element is the whole old file
// (an executable of the given kind) and whose corrected element is the whole
// new file. The final difference takes the first newDetectedLength bytes from
// the re-assembled element without correcting a single byte, so the patch
// only applies exactly when assembly reproduces the new executable.
EnsemblePatchParts wholeFilePatch(const Bytes &oldFile, uint32_t kind, const Bytes &newFile, size_t newDetectedLength);

} // namespace patchtest
