#include "containerwriter.h"

#include "container.h"
#include "differencewriter.h"
#include "encodedprogram.h"
#include "executablefinder.h"
#include "lzma2blockwriter.h"
#include "patchstatus.h"
#include "streams.h"
#include "transformationpatcher.h"

namespace {

constexpr uint64_t kProgressTotal = 1000;
// Every program takes one stream of the payload's set, the difference the last.
constexpr size_t kMaxPrograms = kMaxStreams - 1;

// Encodes the element into stream `slot` of the payload and appends its
// assembly to assembled, as the decoder will.
bool addProgram(const uint8_t *bytes, size_t length, ByteSinkSet &payload, uint32_t slot, ByteSink &assembled)
{
    ByteSinkSet program;
    if (encodeExecutable(bytes, length, &program) != STATUS_OK || !program.copyTo(payload.sink(slot)))
        return false;
    ByteSourceSet written;
    if (!written.init(payload.sink(slot).data(), payload.sink(slot).length()))
        return false;
    std::unique_ptr<EncodedProgram> readBack;
    return readEncodedProgram(&written, &readBack) == STATUS_OK &&
           assembleProgram(readBack.get(), &assembled) == STATUS_OK;
}

// The payload of the disassembled form, or false when there is nothing to
// disassemble (or memory runs out).
bool disassembledPayload(const uint8_t *data, size_t size, ByteSink &payload, const ProgressSpan &progress)
{
    GrowableArray<ExecutableElement> elements;
    if (!findExecutables(data, size, &elements) || elements.empty())
        return false;
    const uint32_t programs = uint32_t(elements.size() < kMaxPrograms ? elements.size() : kMaxPrograms);
    ByteSinkSet streams(programs + 1);
    ByteSink assembled;
    for (uint32_t i = 0; i < programs; ++i) {
        if (!addProgram(data + elements[i].offset, elements[i].length, streams, i, assembled))
            return false;
    }
    progress.report(1, 5);
    DifferenceOptions options;
    options.compress = false; // the payload is compressed as a whole
    options.progress = progress.part(200, 1000);
    return writeDifference(assembled.data(), assembled.length(), data, size, streams.sink(programs), options) &&
           streams.copyTo(payload);
}

} // namespace

bool writeContainerFrame(uint32_t checksum, PreprocessDirective directive, const uint8_t *payload, size_t size,
                         ByteSink &out, uint32_t maxDictionary, const ProgressSpan &progress, Lzma2Effort effort)
{
    return out.appendVarint32(kContainerMagic) && out.appendVarint32(checksum) && out.appendVarint32(directive) &&
           writeLzma2Block(payload, size, out, maxDictionary, progress, effort);
}

bool writeContainer(const uint8_t *data, size_t size, bool disassemble, Bytes &out, const ProgressCallback &callback)
{
    if (size > 0xFFFFFFFFu)
        return false;
    const ProgressSpan whole(&callback, 0, kProgressTotal, kProgressTotal);
    ByteSink payload;
    PreprocessDirective directive = PREPROCESS_NONE;
    if (disassemble && disassembledPayload(data, size, payload, whole.part(0, 300)))
        directive = PREPROCESS_DISASSEMBLE;
    else
        payload.release();

    ByteSink container;
    const bool plain = directive == PREPROCESS_NONE;
    if (!writeContainerFrame(contentChecksum(data, size), directive, plain ? data : payload.data(),
                             plain ? size : payload.length(), container, 0xFFFFFFFFu,
                             plain ? whole : whole.part(300, 1000)))
        return false;
    whole.finish();
    out.assign(container.data(), container.data() + container.length());
    return true;
}
