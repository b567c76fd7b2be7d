#pragma once
// Unpacks a downloaded compressed container into the file it holds.
#include "slowfileopspecification.h"

class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList *rollbackList, const QString &sourcePath,
                                      const QString &targetPath, QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
};
