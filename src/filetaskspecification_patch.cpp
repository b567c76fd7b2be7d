/*
 * Patch step: SlowFileOpSpecification runs the worker that createFunc returns, here FileFuncPatch,
 * which builds dstFile from srcFile and the patch.
 */
#include "filetaskspecification_patch.h"

#include "filefuncpatch.h"

#include <QDebug>

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList *rollbackList, const QString &srcFile,
                                                         const QString &patchFile, const QString &dstFile,
                                                         QObject *parent, qreal weight)
    : SlowFileOpSpecification(tr("Could not patch '%1' to '%2'").arg(srcFile, dstFile), rollbackList, srcFile,
                              patchFile, dstFile, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << srcFile << "patchFile:" << patchFile << "dstFile:" << dstFile;
}

ASyncFunc *FileTaskSpecification_patch::createFunc()
{
    // The patch file travels in the base's middle-path slot, between source and target.
    return new FileFuncPatch(m_SourcePath, m_MiddlePath, m_TargetPath);
}
