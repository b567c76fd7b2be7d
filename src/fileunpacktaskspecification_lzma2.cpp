/*
 * Unpack step for containers: it hands the base its paths and failure text, and gives the lzma2
 * worker the size bound.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "fileunpackfunc_lzma2.h"

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList *rollbackList,
                                                                     const QString &sourcePath,
                                                                     const QString &targetPath, QObject *parent,
                                                                     qreal weight)
    : SlowFileOpSpecification(tr("Could not unpack '%1' to '%2'").arg(sourcePath, targetPath), rollbackList, sourcePath,
                              targetPath, parent, weight)
{}

ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    // The bound is read when the worker is created, so setMaxUnpackedSize must be called before
    // the step runs; 0 leaves the decode unbounded.
    return new FileUnpackFunc_lzma2(m_SourcePath, m_TargetPath, m_MaxUnpackedSize);
}
