#include "packing.h"

#include "containerwriter.h"
#include "ensemblepatchwriter.h"
#include "releasenames.h"

#include <zlib.h>

#include <cstring>

using namespace vm3patching;

namespace {

const uint8_t *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

// The model of a job's peak memory: bytes per input byte plus a fixed part,
// measured with /usr/bin/time -v (maximum resident size) on vm3publish runs of
// one file at a time, less the process's own 22 MiB:
//   container of non-executable data, 13.2 MB: 168 MB        -> 12.7 per byte
//   container of an executable, 3.4 MB: 108 MB, 7.6 MB: 228 MB -> 30 to 32 per byte
//     (its two forms made one after the other: 226 MB, no gain: the
//     disassembled form alone makes the peak)
//   patch, 69.5 MB old + 69.5 MB new: 599 MB (vm3patch make-patch with its
//     inputs kept in memory, as here), 22.2 MB + 22.2 MB: 184 MB, 7.7 MB +
//     7.7 MB: 69 MB -> 4 per input byte and 48 MiB (the compressors)
//   patch of a new file up to 4 MiB, made with and without elements and
//     kept the smaller: 3.4 MB + 3.4 MB: 62 MB -> 6 per input byte and 32 MiB
//     (two patches are made at once)
// LZMA2 at the strongest setting with a dictionary as large as its input
// (about 11 bytes of match finder per byte) makes most of a container's; the
// suffix array of the old file and the two candidate patches a patch's.
//
// Lean, a container's two forms and the two halves of its compressions
// (inputs from 32 MiB on) are made one after the other. The disassembled
// form, whose payload is about twice the file (143 MB for 69.5 MB), makes the
// peak: the encoder's match finder for a half of the payload, whose
// dictionary is capped (kLargestDictionary).
//   container of an executable from 32 MiB on, whose forms are made one
//   after the other (the plain one only where it may win), 69.5 MB: 858 MB
//     with the disassembled form's halves on two threads and a 32 MiB
//     dictionary (vm3patch make-container); in vm3publish, with the rest of
//     the tree beside it, 961 MB with a 64 MiB one lean and 1,045 MB
//     side by side                                 -> 14 per byte either way
// Plain containers were not measured lean: their compression is all of the
// peak, and halving its tree gives about 9 per byte from the 13 above. The
// lean estimates only serve jobs whose normal estimate is over the budget,
// that is large inputs, where the compressions are split. Patches gain
// nothing from running lean: the candidate without elements is only made up
// to 4 MiB, and their compressions use a 2 MiB dictionary.
// Re-measure when the patching library's memory use changes.
const uint64_t kPlainContainerBytesPerByte = 13;
const uint64_t kExecutableContainerBytesPerByte = 32;
const uint64_t kLeanPlainContainerBytesPerByte = 9;
const uint64_t kLeanExecutableContainerBytesPerByte = 14;
const uint64_t kLargeExecutableContainerBytesPerByte = 14;
const uint64_t kPatchBytesPerInputByte = 4;
const uint64_t kPatchFixedBytes = uint64_t(48) << 20;
const uint64_t kBothWaysPatchBytesPerInputByte = 6;
const uint64_t kBothWaysPatchFixedBytes = uint64_t(32) << 20;
const uint64_t kJobFixedBytes = uint64_t(8) << 20;

bool validUtf8Text(const QByteArray &content)
{
    int continuation = 0;
    for (const char c : content) {
        const auto byte = static_cast<unsigned char>(c);
        if (continuation > 0) {
            if ((byte & 0xC0) != 0x80)
                return false;
            --continuation;
            continue;
        }
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f')
            return false;
        if (byte < 0x80)
            continue;
        if ((byte & 0xE0) == 0xC0)
            continuation = 1;
        else if ((byte & 0xF0) == 0xE0)
            continuation = 2;
        else if ((byte & 0xF8) == 0xF0)
            continuation = 3;
        else
            return false;
    }
    return continuation == 0;
}

} // namespace

Bytes toBytes(const QByteArray &data)
{
    return Bytes(data.begin(), data.end());
}

QByteArray toQByteArray(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()));
}

QString packedSuffix(Packing packing)
{
    switch (packing) {
    case Packing::Gzip:
        return QString(".") + vm3release::kGzipSuffix;
    case Packing::Container:
        return QString(".") + vm3release::kContainerSuffix;
    case Packing::Plain:
        break;
    }
    return QString();
}

bool looksLikeText(const QByteArray &content)
{
    return validUtf8Text(content);
}

bool looksLikeExecutable(const QByteArray &content)
{
    static const char *const kMagics[] = {
        "\177ELF", "MZ", "\xfe\xed\xfa\xce", "\xce\xfa\xed\xfe", "\xfe\xed\xfa\xcf", "\xcf\xfa\xed\xfe"};
    for (const char *magic : kMagics) {
        if (content.startsWith(QByteArray(magic)))
            return true;
    }
    return false;
}

bool gzipPack(const QByteArray &content, QByteArray &packed)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // 15 + 16: gzip wrapper; zlib writes no name and a zero time stamp.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    packed.resize(static_cast<int>(deflateBound(&stream, static_cast<uLong>(content.size()))));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.constData()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef *>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    const int result = deflate(&stream, Z_FINISH);
    const uLong written = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return false;
    packed.resize(static_cast<int>(written));
    return true;
}

bool containerPack(const QByteArray &content, QByteArray &packed, const ProgressCallback &progress)
{
    Bytes out;
    const ContainerForm form = looksLikeExecutable(content) ? ContainerForm::SMALLEST : ContainerForm::PLAIN;
    if (!writeContainer(bytesOf(content), static_cast<size_t>(content.size()), form, out, progress))
        return false;
    packed = toQByteArray(out);
    return true;
}

bool makePatch(const QByteArray &oldContent, const QByteArray &newContent, QByteArray &patch,
               const ProgressCallback &progress)
{
    if (oldContent.isEmpty())
        return false;
    Bytes out;
    if (!writeEnsemblePatch(bytesOf(oldContent), static_cast<size_t>(oldContent.size()), bytesOf(newContent),
                            static_cast<size_t>(newContent.size()), out, progress))
        return false;
    patch = toQByteArray(out);
    return true;
}

uint64_t packingPeakEstimate(uint64_t size, bool executable, Generation generation)
{
    uint64_t perByte = generation == Generation::Lean
                           ? (executable ? kLeanExecutableContainerBytesPerByte : kLeanPlainContainerBytesPerByte)
                           : (executable ? kExecutableContainerBytesPerByte : kPlainContainerBytesPerByte);
    // A large executable's forms are made one after the other.
    if (executable && size >= kPlainFormProbeFrom && generation == Generation::Parallel)
        perByte = kLargeExecutableContainerBytesPerByte;
    return perByte * size + kJobFixedBytes;
}

uint64_t patchPeakEstimate(uint64_t oldSize, uint64_t newSize, Generation)
{
    if (newSize <= kBothWaysLimit)
        return kBothWaysPatchBytesPerInputByte * (oldSize + newSize) + kBothWaysPatchFixedBytes;
    return kPatchBytesPerInputByte * (oldSize + newSize) + kPatchFixedBytes;
}
