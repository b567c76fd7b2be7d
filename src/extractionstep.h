#pragma once
// How a downloaded file becomes the file to install, for the client's
// replacement and the updater's staging alike: a patch is applied to a copy
// of the installed file (its base), anything else is unpacked by the
// unpacker its suffix selects.
#include <QString>

class QObject;
class RollbackDataList;
class SlowFileOpSpecification;

namespace ExtractionStep {

// The base a patch for target is applied to: target + "_old" below tempDir.
QString patchBasePath(const QString &tempDir, const QString &target);
// Copies the installed file to its base, replacing an earlier copy. A failed
// copy is not reported here: the patch then fails on its missing source.
void copyPatchBase(const QString &installedFile, const QString &basePath);
// The LZMA2 container unpack for a download named "…._lzma2_", the gzip
// unpack for any other; rollback may be null.
SlowFileOpSpecification *unpackTask(RollbackDataList *rollback, const QString &download, const QString &destination,
                                    QObject *parent, qreal weight);

} // namespace ExtractionStep
