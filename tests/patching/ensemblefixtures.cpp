/*
 * Builds the byte images of ensemble patches for tests, piece by piece: element lists,
 * differences, the nested stream sets of predicted parameters and transformed elements, and the
 * frame around them. ensemblePatch packs the four parts into one stream set, in the order element
 * list, parameters, elements, final difference, and frames it as the payload. wholeFilePatch fills
 * those parts for a single element that spans the whole old file.
 */
#include "ensemblefixtures.h"

#include "ensemblepatchwriter.h"
#include "patchstatus.h"
#include "streams.h"
#include "transformationpatcher.h"

#include <cstdlib>

using namespace vm3patching;

namespace patchtest {

Bytes insertingDifference(const Bytes &newData)
{
    // An empty target needs no entries and no inserted data.
    if (newData.empty())
        return plainDifference(0, {}, {}, {});
    return plainDifference(uint32_t(newData.size()), {{0, int32_t(newData.size()), 0}}, {}, newData);
}

Bytes elementList(const std::vector<PatchElement> &elements)
{
    // The count comes first, then every kind, then every offset and length pair, so all kinds
    // precede the positions.
    Bytes out = varint32(uint32_t(elements.size()));
    for (const PatchElement &e : elements)
        out = out + varint32(e.kind);
    for (const PatchElement &e : elements)
        out = out + varint32(e.offset) + varint32(e.length);
    return out;
}

Bytes predictedParameters(size_t elementCount)
{
    ByteSinkSet predicted;
    for (size_t i = 0; i < elementCount; ++i) {
        ByteSinkSet element;
        // One empty set per element, nested inside the outer set.
        predicted.writeSet(element);
    }
    ByteSink out;
    predicted.copyTo(out);
    return bytesOf(out);
}

Bytes transformedElements(const std::vector<Bytes> &executables)
{
    ByteSinkSet transformed;
    for (const Bytes &executable : executables) {
        ByteSinkSet program;
        if (encodeExecutable(executable.data(), executable.size(), &program) != STATUS_OK)
            return {};
        transformed.writeSet(program);
    }
    ByteSink out;
    transformed.copyTo(out);
    return bytesOf(out);
}

Bytes ensemblePatchWithPayload(const EnsemblePatchParts &parts, const Bytes &payload)
{
    ByteSink out;
    if (!writeEnsemblePatchFrame(parts.sourceChecksum, parts.targetChecksum, parts.finalInputSize, payload.data(),
                                 payload.size(), out))
        std::abort();
    Bytes patch = bytesOf(out);
    // Magic and version are overwritten in the header only when they differ, so default parts
    // leave the frame as written.
    if (parts.magic != kEnsembleMagic)
        patch = withHeaderField(patch, 0, parts.magic);
    if (parts.version != kEnsembleVersion)
        patch = withHeaderField(patch, 1, parts.version);
    return patch;
}

Bytes ensemblePatch(const EnsemblePatchParts &parts)
{
    return ensemblePatchWithPayload(parts, streamSet({parts.elementList, parts.parametersDifference,
                                                      parts.elementsDifference, parts.finalDifference}));
}

EnsemblePatchParts wholeFilePatch(const Bytes &oldFile, uint32_t kind, const Bytes &newFile, size_t newDetectedLength)
{
    EnsemblePatchParts parts;
    parts.sourceChecksum = contentChecksum(oldFile.data(), oldFile.size());
    parts.targetChecksum = contentChecksum(newFile.data(), newFile.size());
    parts.finalInputSize = uint32_t(oldFile.size() + newDetectedLength);
    parts.elementList = elementList({{kind, 0, uint32_t(oldFile.size())}});
    parts.parametersDifference = insertingDifference(predictedParameters(1));
    parts.elementsDifference = insertingDifference(transformedElements({newFile}));
    // Skip the old file, take the assembled element as it is, insert the tail.
    const int32_t taken = int32_t(newDetectedLength);
    const Bytes tail(newFile.begin() + taken, newFile.end());
    parts.finalDifference = plainDifference(uint32_t(newFile.size()),
                                            {{0, 0, int32_t(oldFile.size())}, {taken, int32_t(tail.size()), 0}},
                                            Bytes(newDetectedLength, 0), tail);
    return parts;
}

} // namespace patchtest
