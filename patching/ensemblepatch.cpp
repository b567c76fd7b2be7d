#include "ensemblepatch.h"

#include "backgroundjob.h"
#include "difference.h"
#include "growablearray.h"
#include "lzmaioout.h"
#include "patchstatus.h"
#include "streams.h"
#include "transformationpatcher.h"

#include <new>
#include <optional>

namespace vm3patching {

namespace {

// The patchers of one application, deleted with it.
class ElementList
{
public:
    ~ElementList()
    {
        for (TransformationPatcher *patcher : m_patchers)
            delete patcher;
    }
    bool add(TransformationPatcher *patcher)
    {
        if (patcher && m_patchers.push(patcher))
            return true;
        delete patcher;
        return false;
    }
    size_t size() const { return m_patchers.size(); }
    TransformationPatcher *operator[](size_t i) const { return m_patchers[i]; }

private:
    GrowableArray<TransformationPatcher *> m_patchers;
};

PatchStatus readElements(ByteSource *list, const uint8_t *old, size_t oldLength, ElementList *elements)
{
    uint32_t count;
    if (!list->readVarint32(count))
        return STATUS_BAD_HEADER;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind;
        if (!list->readVarint32(kind) || kind < 1 || kind > 7)
            return STATUS_BAD_HEADER;
        if (!elements->add(new (std::nothrow) PatcherX86_32(old, oldLength)))
            return STATUS_STREAM_ERROR;
    }
    for (size_t i = 0; i < elements->size(); ++i) {
        const PatchStatus status = (*elements)[i]->init(list);
        if (status != STATUS_OK)
            return status;
    }
    return list->fullyConsumed() ? STATUS_OK : STATUS_BAD_HEADER;
}

// Applies a correcting difference to a collected set in its serialised form
// (read in place: its header, then its streams) and parses the result; the
// corrected bytes stay in *corrected, the collected set is emptied.
PatchStatus correctSet(ByteSinkSet *collected, PreparedDifference *difference, ByteSink *corrected,
                       ByteSourceSet *result)
{
    ByteSink header;
    if (!collected->writeHeader(header))
        return STATUS_STREAM_ERROR;
    ByteSource serialised[1 + kMaxStreams];
    serialised[0].setFromSink(header);
    for (uint32_t i = 0; i < collected->count(); ++i)
        serialised[1 + i].setFromSink(collected->sink(i));
    const bool applied = difference->apply(serialised, 1 + collected->count(), *corrected);
    for (uint32_t i = 0; i < collected->count(); ++i)
        collected->sink(i).release();
    if (!applied)
        return STATUS_GENERAL_ERROR;
    if (!result->init(corrected->data(), corrected->length()))
        return STATUS_STREAM_ERROR;
    return STATUS_OK;
}

// The reformed data is old file + assembled elements; only the elements are
// held (the old file stays in its mapping). The header's size is only a
// hint, so a value far beyond what the old file suggests is not allocated up
// front (the buffer still grows as needed).
size_t elementsReservation(uint32_t finalInputSize, size_t oldLength)
{
    const size_t plausible = oldLength * 3 + (size_t(1) << 20);
    const size_t elements = finalInputSize > oldLength ? finalInputSize - oldLength : 0;
    return elements < plausible ? elements : plausible;
}

} // namespace

PatchStatus readEnsemblePatchHeader(ByteSource *patch, EnsemblePatchHeader *header)
{
    if (!patch->readVarint32(header->magic) || header->magic != kEnsembleMagic)
        return STATUS_BAD_MAGIC;
    if (!patch->readVarint32(header->version) || header->version != kEnsembleVersion)
        return STATUS_BAD_VERSION;
    if (!patch->readVarint32(header->sourceChecksum) || !patch->readVarint32(header->targetChecksum) ||
        !patch->readVarint32(header->finalInputSize))
        return STATUS_BAD_HEADER;
    return STATUS_OK;
}

PatchStatus applyEnsemblePatch(const uint8_t *old, size_t oldLength, ByteSource *patch, ByteSink *output)
{
    EnsemblePatchHeader header;
    PatchStatus status = readEnsemblePatchHeader(patch, &header);
    if (status != STATUS_OK)
        return status;
    if (contentChecksum(old, oldLength) != header.sourceChecksum)
        return STATUS_BAD_CHECKSUM;

    ByteSink payload;
    ByteSourceSet streams;
    if (!Lzma2Block::decode(*patch, payload) || !streams.init(payload.data(), payload.length()) || streams.count() < 4)
        return STATUS_STREAM_ERROR;

    ElementList elements;
    status = readElements(&streams.source(0), old, oldLength, &elements);
    if (status != STATUS_OK)
        return status;

    // The two large corrections are decompressed on a second thread: the
    // elements' while the elements are transformed, the final one while the
    // elements are corrected and assembled, so that only one of them is held
    // beside the transformation's memory.
    PreparedDifference parameterCorrection, elementCorrection, finalCorrection;
    ByteSink correctedParameterBytes, correctedElementBytes;
    if (!parameterCorrection.read(streams.source(1), false, correctedParameterBytes))
        return STATUS_GENERAL_ERROR;
    auto decompressElementCorrection = [&] {
        return elementCorrection.read(streams.source(2), false, correctedElementBytes);
    };
    auto decompressFinalCorrection = [&] { return finalCorrection.read(streams.source(3), false, *output); };
    std::optional<BackgroundJob<decltype(decompressFinalCorrection)>> finalDecompression;
    BackgroundJob<decltype(decompressElementCorrection)> elementDecompression(decompressElementCorrection);

    // Predict (nothing), then correct the predicted parameters.
    ByteSinkSet predicted;
    for (size_t i = 0; i < elements.size(); ++i) {
        ByteSinkSet parameters;
        status = elements[i]->predictTransformParameters(&parameters);
        if (status != STATUS_OK)
            return status;
        if (!predicted.writeSet(parameters))
            return STATUS_STREAM_ERROR;
    }
    ByteSourceSet correctedParameters;
    status = correctSet(&predicted, &parameterCorrection, &correctedParameterBytes, &correctedParameters);
    if (status != STATUS_OK)
        return status;

    // Transform every element, then correct the transformed set.
    ByteSinkSet transformed;
    for (size_t i = 0; i < elements.size(); ++i) {
        ByteSourceSet parameters;
        if (!correctedParameters.readSet(parameters))
            return STATUS_STREAM_ERROR;
        ByteSinkSet element;
        status = elements[i]->transform(&parameters, &element);
        if (status != STATUS_OK)
            return status;
        if (!parameters.empty())
            return STATUS_STREAM_NOT_CONSUMED;
        if (!transformed.writeSet(element))
            return STATUS_STREAM_ERROR;
    }
    if (!correctedParameters.empty())
        return STATUS_STREAM_NOT_CONSUMED;
    if (!elementDecompression.result())
        return STATUS_GENERAL_ERROR;
    finalDecompression.emplace(decompressFinalCorrection);
    ByteSourceSet correctedElements;
    status = correctSet(&transformed, &elementCorrection, &correctedElementBytes, &correctedElements);
    if (status != STATUS_OK)
        return status;

    // Reform: the old file followed by every assembled element. The
    // corrected programs are read first, so that the corrected set's memory
    // is gone before the assembly's is taken.
    for (size_t i = 0; i < elements.size(); ++i) {
        ByteSourceSet element;
        if (!correctedElements.readSet(element))
            return STATUS_STREAM_ERROR;
        status = elements[i]->readReformed(&element);
        if (status != STATUS_OK)
            return status;
        if (!element.empty())
            return STATUS_STREAM_NOT_CONSUMED;
    }
    if (!correctedElements.empty())
        return STATUS_STREAM_NOT_CONSUMED;
    correctedElementBytes.release();
    correctedParameterBytes.release();
    ByteSink assembled;
    if (!assembled.reserve(elementsReservation(header.finalInputSize, oldLength)))
        return STATUS_STREAM_ERROR;
    for (size_t i = 0; i < elements.size(); ++i) {
        status = elements[i]->assemble(&assembled);
        if (status != STATUS_OK)
            return status;
    }

    ByteSource oldSource(old, oldLength), elementsSource;
    elementsSource.setFromSink(assembled);
    if (!finalDecompression->result() || !finalCorrection.apply(oldSource, elementsSource, *output))
        return STATUS_GENERAL_ERROR;
    if (contentChecksum(output->data(), output->length()) != header.targetChecksum)
        return STATUS_BAD_CHECKSUM;
    return STATUS_OK;
}

PatchStatus ApplyEnsemblePatch(const std::string &oldPath, const std::string &patchPath, const std::string &newPath)
{
    MappedFile patch;
    if (!patch.open(patchPath))
        return STATUS_PATCH_UNREADABLE;
    ByteSource headerSource(patch.data(), patch.length());
    EnsemblePatchHeader header;
    PatchStatus status = readEnsemblePatchHeader(&headerSource, &header);
    if (status != STATUS_OK)
        return status;

    MappedFile old;
    if (!old.open(oldPath))
        return STATUS_FILE_IO_FAILED;
    ByteSink output;
    ByteSource patchSource(patch.data(), patch.length());
    status = applyEnsemblePatch(old.data(), old.length(), &patchSource, &output);
    if (status != STATUS_OK)
        return status;
    old.close();
    patch.close();

    bool complete = false;
    writeWholeFile(newPath, output.data(), output.length(), &complete);
    if (!complete)
        return STATUS_FILE_IO_FAILED;
    return STATUS_OK;
}

} // namespace vm3patching
