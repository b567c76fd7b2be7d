#include "containerwriter.h"

#include "backgroundjob.h"
#include "container.h"
#include "differencewriter.h"
#include "encodedprogram.h"
#include "executablefinder.h"
#include "lzma2blockwriter.h"
#include "patchstatus.h"
#include "streams.h"
#include "transformationpatcher.h"

#include <memory>
#include <optional>

namespace vm3patching {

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

namespace {

// The container with the disassembled payload; false when there is nothing
// to disassemble or memory runs out. checksum: that of data.
bool disassembledContainer(const uint8_t *data, size_t size, uint32_t checksum, ByteSink &container,
                           const ProgressSpan &progress)
{
    ByteSink payload;
    return disassembledPayload(data, size, payload, progress.part(0, 300)) &&
           writeContainerFrame(checksum, PREPROCESS_DISASSEMBLE, payload.data(), payload.length(), container,
                               0xFFFFFFFFu, progress.part(300, 1000));
}

bool plainContainer(const uint8_t *data, size_t size, uint32_t checksum, ByteSink &container,
                    const ProgressSpan &progress)
{
    return writeContainerFrame(checksum, PREPROCESS_NONE, data, size, container, 0xFFFFFFFFu, progress);
}

// Of both forms made, the smaller one (ties go to the plain form: it is the
// cheaper one to unpack) goes to kept, and made says which.
void keepSmaller(ByteSink &plain, ByteSink &disassembled, ByteSink &kept, ContainerChoice *made)
{
    const bool keepPlain = plain.length() <= disassembled.length();
    made->directive = keepPlain ? PREPROCESS_NONE : PREPROCESS_DISASSEMBLE;
    made->otherFormSize = keepPlain ? disassembled.length() : plain.length();
    kept = std::move(keepPlain ? plain : disassembled);
}

// The plain form is still made when its fastest size comes within this
// share of the disassembled one's.
constexpr size_t kProbeMarginPercent = 5;

size_t fastestCompressedSize(const uint8_t *bytes, size_t length)
{
    ByteSink out;
    return writeLzma2Block(bytes, length, out, 0xFFFFFFFFu, ProgressSpan(), Lzma2Effort::Fastest) ? out.length()
                                                                                                  : SIZE_MAX;
}

// Whether a large executable's plain form can be smaller than its
// disassembled form, judged by both at the fastest setting.
bool plainMayWin(const uint8_t *data, size_t size, const ByteSink &payload)
{
    size_t plainSize = SIZE_MAX;
    auto probePlain = [&] {
        plainSize = fastestCompressedSize(data, size);
        return true;
    };
    BackgroundJob<decltype(probePlain)> plainProbe(probePlain);
    const size_t disassembledSize = fastestCompressedSize(payload.data(), payload.length());
    plainProbe.result();
    if (plainSize == SIZE_MAX || disassembledSize == SIZE_MAX)
        return true;
    return plainSize * 100 <= disassembledSize * (100 + kProbeMarginPercent);
}

// SMALLEST from kPlainFormProbeFrom on: the forms one after the other, the
// plain one only where it may win.
bool largeSmallestContainer(const uint8_t *data, size_t size, uint32_t checksum, ByteSink &kept, ContainerChoice *made,
                            const ProgressSpan &progress)
{
    ByteSink payload;
    if (!disassembledPayload(data, size, payload, progress.part(0, 300)))
        return plainContainer(data, size, checksum, kept, progress.part(300, 1000));
    const bool makePlain = plainMayWin(data, size, payload);
    ByteSink disassembled, plain;
    if (!writeContainerFrame(checksum, PREPROCESS_DISASSEMBLE, payload.data(), payload.length(), disassembled,
                             0xFFFFFFFFu, progress.part(300, makePlain ? 650 : 1000)))
        return false;
    payload.release();
    if (!makePlain) {
        made->directive = PREPROCESS_DISASSEMBLE;
        kept = std::move(disassembled);
        return true;
    }
    if (!plainContainer(data, size, checksum, plain, progress.part(650, 1000)))
        return false;
    keepSmaller(plain, disassembled, kept, made);
    return true;
}

// Every other case. The plain form is needed in every case but a
// disassembled container where no comparison is asked for; for a comparison
// it is made meanwhile on a thread of its own: both are a full compression at
// the strongest setting.
bool containerOfForm(const uint8_t *data, size_t size, ContainerForm form, uint32_t checksum, ByteSink &kept,
                     ContainerChoice *made, const ProgressSpan &progress)
{
    ByteSink plain;
    auto makePlain = [&] { return plainContainer(data, size, checksum, plain, ProgressSpan()); };
    std::optional<BackgroundJob<decltype(makePlain)>> plainJob;
    if (form == ContainerForm::SMALLEST)
        plainJob.emplace(makePlain);
    ByteSink disassembled;
    const bool disassembledMade = form != ContainerForm::PLAIN &&
                                  disassembledContainer(data, size, checksum, disassembled, progress);
    if (plainJob && !plainJob->result())
        return false;
    if (disassembledMade && plainJob) {
        keepSmaller(plain, disassembled, kept, made);
        return true;
    }
    if (disassembledMade) {
        made->directive = PREPROCESS_DISASSEMBLE;
        kept = std::move(disassembled);
        return true;
    }
    if (!plainJob && !plainContainer(data, size, checksum, plain, progress))
        return false;
    kept = std::move(plain);
    return true;
}

} // namespace

bool writeContainer(const uint8_t *data, size_t size, ContainerForm form, Bytes &out, const ProgressCallback &callback,
                    ContainerChoice *choice)
{
    if (size > 0xFFFFFFFFu)
        return false;
    const ProgressSpan whole(&callback, 0, kProgressTotal, kProgressTotal);
    const uint32_t checksum = contentChecksum(data, size);
    ContainerChoice made;
    ByteSink kept;
    const bool large = form == ContainerForm::SMALLEST && size >= kPlainFormProbeFrom;
    if (!(large ? largeSmallestContainer(data, size, checksum, kept, &made, whole)
                : containerOfForm(data, size, form, checksum, kept, &made, whole)))
        return false;
    whole.finish();
    out.assign(kept.data(), kept.data() + kept.length());
    if (choice)
        *choice = made;
    return true;
}

} // namespace vm3patching
