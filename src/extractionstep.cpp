/*
 * Turns a download into the file to install: patchBasePath names the copy a patch is applied to,
 * copyPatchBase makes that copy, and unpackTask picks the unpacker by the download's name.
 */
#include "extractionstep.h"

#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "releasenames.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ExtractionStep {

QString patchBasePath(const QString &tempDir, const QString &target)
{
    // Example: tempDir "/tmp/u" and target "bin/app" give "/tmp/u/bin/app_old", so a target with
    // folders needs those folders below tempDir.
    return tempDir + "/" + target + "_old";
}

void copyPatchBase(const QString &installedFile, const QString &basePath)
{
    // QFile::copy does not overwrite an existing file, so an earlier base is removed first.
    if (QFile::exists(basePath)) {
        const bool removed = QFile::remove(basePath);
        qDebug() << "Remove" << basePath << removed;
    }
    const QString folder = QFileInfo(basePath).absolutePath();
    const bool folderExists = QFileInfo(folder).isDir();
    qDebug() << "tempOldAbsPath" << folder << folderExists;
    // mkpath creates every missing level of the folder, as a target with subfolders needs.
    if (!folderExists) {
        const bool created = QDir().mkpath(folder);
        qDebug() << "Created" << folder << created;
    }
    const bool copied = QFile::copy(installedFile, basePath);
    qDebug() << "Copy" << installedFile << "->" << basePath << copied;
}

SlowFileOpSpecification *unpackTask(RollbackDataList *rollback, const QString &download, const QString &destination,
                                    QObject *parent, qreal weight)
{
    if (vm3release::isContainerName(download))
        return new FileUnpackTaskSpecification_lzma2(rollback, download, destination, parent, weight);
    return new FileUnpackTaskSpecification_zip(rollback, download, destination, parent, weight);
}

} // namespace ExtractionStep
