#pragma once
// The packed forms the image server delivers, made by the publishing tool's
// own packing: plain containers, gzip files and ensemble patches. Each is
// empty when its writer fails.
#include <QByteArray>

namespace vm3test {

// The container of content in its plain form (the whole file compressed).
QByteArray plainContainer(const QByteArray &content);

QByteArray gzipped(const QByteArray &data);

// The patch that turns oldFile (not empty) into newFile.
QByteArray ensemblePatch(const QByteArray &oldFile, const QByteArray &newFile);

} // namespace vm3test
