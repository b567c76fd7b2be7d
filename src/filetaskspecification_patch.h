#pragma once
// Builds the new version of a file from its old version and a downloaded
// ensemble patch.
#include "slowfileopspecification.h"

class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileTaskSpecification_patch(RollbackDataList *rollbackList, const QString &srcFile, const QString &patchFile,
                                const QString &dstFile, QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
};
