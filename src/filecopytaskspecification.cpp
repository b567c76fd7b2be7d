/*
 * Binds the copy worker to the slow file operation task: the constructor sets the failure text
 * naming both paths, and createFunc makes a FileCopyFunc for the same paths.
 */
#include "filecopytaskspecification.h"

#include "filecopyfunc.h"

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList *rollbackList, const QString &sourcePath,
                                                     const QString &targetPath, QObject *parent, qreal weight)
    : SlowFileOpSpecification(tr("Could not copy '%1' to '%2'").arg(sourcePath, targetPath), rollbackList, sourcePath,
                              targetPath, parent, weight)
{}

ASyncFunc *FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(m_SourcePath, m_TargetPath);
}
