#pragma once
// Copies a file on a worker thread; fails rather than overwrite.
#include "slowfileopspecification.h"

class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileCopyTaskSpecification(RollbackDataList *rollbackList, const QString &sourcePath, const QString &targetPath,
                              QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
};
