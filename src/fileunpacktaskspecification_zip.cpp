/*
 * Gzip unpack step: it gives the base its paths and failure text and creates FileUnpackFunc_Zip as
 * its worker.
 */
#include "fileunpacktaskspecification_zip.h"

#include "fileunpackfunc_zip.h"

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList *rollbackList,
                                                                 const QString &sourcePath, const QString &targetPath,
                                                                 QObject *parent, qreal weight)
    : SlowFileOpSpecification(tr("Could not unzip '%1' to '%2'").arg(sourcePath, targetPath), rollbackList, sourcePath,
                              targetPath, parent, weight)
{}

ASyncFunc *FileUnpackTaskSpecification_zip::createFunc()
{
    // The worker removes the target itself when the inflation fails.
    return new FileUnpackFunc_Zip(m_SourcePath, m_TargetPath);
}
