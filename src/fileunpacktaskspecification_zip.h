#pragma once
// Unpacks a gzip-packed download (the name is historical: the data is gzip,
// not a zip archive).
#include "slowfileopspecification.h"

class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileUnpackTaskSpecification_zip(RollbackDataList *rollbackList, const QString &sourcePath,
                                    const QString &targetPath, QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
};
