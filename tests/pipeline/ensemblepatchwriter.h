#pragma once
// Writes ensemble patches without executable elements (the final difference
// alone turns the old file into the new one), made with the patching
// library's own stream writers.
#include <QByteArray>

namespace vm3test {

// A patch from oldFile to newFile: the new file's first bytes are the old
// file's corrected byte by byte, the rest is inserted. Empty on a writer
// failure.
QByteArray ensemblePatch(const QByteArray &oldFile, const QByteArray &newFile);

} // namespace vm3test
