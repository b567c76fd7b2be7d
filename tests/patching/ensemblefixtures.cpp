#include "ensemblefixtures.h"

#include "streams.h"
#include "transformationpatcher.h"
#include "patchstatus.h"

namespace patchtest {

namespace {

Bytes signedVarint32(int32_t value)
{
    return varint32((static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31));
}

Bytes bytesOfSink(const ByteSink &sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

} // namespace

Bytes plainDifference(uint32_t newSize, const std::vector<ControlTriple> &control, const Bytes &diff,
                      const Bytes &extra)
{
    Bytes controlBytes;
    for (const ControlTriple &t : control)
        controlBytes = controlBytes + signedVarint32(t.copy) + signedVarint32(t.extra) + signedVarint32(t.seek);
    return Bytes{0} + varint32(newSize) + varint32(uint32_t(controlBytes.size())) + varint32(uint32_t(diff.size())) +
           varint32(uint32_t(extra.size())) + controlBytes + diff + extra;
}

Bytes insertingDifference(const Bytes &newData)
{
    if (newData.empty())
        return plainDifference(0, {}, {}, {});
    return plainDifference(uint32_t(newData.size()), {{0, int32_t(newData.size()), 0}}, {}, newData);
}

Bytes elementList(const std::vector<PatchElement> &elements)
{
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
        predicted.writeSet(element);
    }
    ByteSink out;
    predicted.copyTo(out);
    return bytesOfSink(out);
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
    return bytesOfSink(out);
}

Bytes ensemblePatch(const EnsemblePatchParts &parts)
{
    const Bytes payload =
        streamSet({parts.elementList, parts.parametersDifference, parts.elementsDifference, parts.finalDifference});
    return varint32(parts.magic) + varint32(parts.version) + varint32(parts.sourceChecksum) +
           varint32(parts.targetChecksum) + varint32(parts.finalInputSize) + lzma2Block(payload);
}

EnsemblePatchParts wholeFilePatch(const Bytes &oldFile, uint32_t kind, const Bytes &newFile,
                                  size_t newDetectedLength)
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
