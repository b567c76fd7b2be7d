/*
 * Builds a minimal ensemble patch for tests. Stream 0 gets a zero varint. Streams 1 and 2 each get
 * a difference from the serialised empty set to itself. Stream 3 gets the real difference from
 * oldFile to newFile. The four streams are serialised, compressed into one LZMA2 block and
 * prefixed with a header.
 */
#include "ensemblepatchwriter.h"

#include "containerwriter.h"
#include "ensemblepatch.h"
#include "streams.h"

#include <algorithm>

namespace vm3test {

namespace {

const uint8_t *bytes(const QByteArray &data) { return reinterpret_cast<const uint8_t *>(data.constData()); }

QByteArray bytesOf(const ByteSink &sink) { return QByteArray(reinterpret_cast<const char *>(sink.data()), int(sink.length())); }

// A headerless uncompressed difference of one control triple: copy and
// correct the first `corrected` old bytes, then insert the rest of newData.
bool appendDifference(ByteSink *out, const QByteArray &oldData, const QByteArray &newData, int corrected)
{
    // Example: old 10 bytes, new 14, corrected 5 gives inserted 9, so the triple is (5, 9, 0).
    const int inserted = newData.size() - corrected;
    ByteSink control;
    bool ok = control.appendSignedVarint32(corrected) && control.appendSignedVarint32(inserted) &&
              control.appendSignedVarint32(0);
    QByteArray diff(corrected, '\0');
    for (int i = 0; i < corrected; ++i)
        diff[i] = char(uint8_t(newData[i]) - uint8_t(oldData[i]));
    // The header gives the lengths in the same order the bodies follow: control, diff, then
    // inserted bytes.
    ok = ok && out->appendByte(0) && out->appendVarint32(uint32_t(newData.size())) &&
         out->appendSizeVarint32(control.length()) && out->appendVarint32(uint32_t(diff.size())) &&
         out->appendVarint32(uint32_t(inserted));
    return ok && out->appendSink(control) && out->append(diff.constData(), size_t(diff.size())) &&
           out->append(newData.constData() + corrected, size_t(inserted));
}

// The serialised form of a set with no elements in it.
QByteArray emptyElementSet()
{
    ByteSinkSet set;
    ByteSink out;
    return set.copyTo(out) ? bytesOf(out) : QByteArray();
}

} // namespace

QByteArray ensemblePatch(const QByteArray &oldFile, const QByteArray &newFile)
{
    const QByteArray noElements = emptyElementSet();
    ByteSinkSet streams;
    // The first check catches a failed empty-set serialisation, which would otherwise pass as an
    // empty old and new stream.
    bool ok = !noElements.isEmpty() && streams.sink(0).appendVarint32(0) &&
              appendDifference(&streams.sink(1), noElements, noElements, 0) &&
              appendDifference(&streams.sink(2), noElements, noElements, 0) &&
              appendDifference(&streams.sink(3), oldFile, newFile, std::min(oldFile.size(), newFile.size()) / 2);
    ByteSink payload;
    ok = ok && streams.copyTo(payload);
    // Any earlier failure leaves ok false, so block is empty and the whole result is empty.
    const QByteArray block = ok ? lzma2Block(bytesOf(payload)) : QByteArray();
    if (block.isEmpty())
        return {};

    QByteArray patch;
    // Header order: magic, version, old checksum, new checksum, old size; the compressed block
    // follows directly.
    appendVarint32(patch, kEnsembleMagic);
    appendVarint32(patch, kEnsembleVersion);
    appendVarint32(patch, contentChecksum(bytes(oldFile), size_t(oldFile.size())));
    appendVarint32(patch, contentChecksum(bytes(newFile), size_t(newFile.size())));
    appendVarint32(patch, quint32(oldFile.size()));
    return patch + block;
}

} // namespace vm3test
