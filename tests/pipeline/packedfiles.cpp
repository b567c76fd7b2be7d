/*
 * Builds the packed forms the tests serve by calling the packing code and converting to and from
 * QByteArray. Each helper returns an empty array when its packer reports failure, so callers check
 * isEmpty().
 */
#include "packedfiles.h"

#include "containerwriter.h"
#include "packing.h"

using namespace vm3patching;

namespace vm3test {

QByteArray plainContainer(const QByteArray &content)
{
    Bytes out;
    if (!writeContainer(reinterpret_cast<const uint8_t *>(content.constData()), size_t(content.size()),
                        ContainerForm::PLAIN, out))
        return {};
    return toQByteArray(out);
}

QByteArray gzipped(const QByteArray &data)
{
    QByteArray packed;
    return gzipPack(data, packed) ? packed : QByteArray();
}

QByteArray ensemblePatch(const QByteArray &oldFile, const QByteArray &newFile)
{
    QByteArray patch;
    return makePatch(oldFile, newFile, patch, ProgressCallback()) ? patch : QByteArray();
}

} // namespace vm3test
