#pragma once
// Unpacks a downloaded compressed container into the file it holds.
#include "slowfileopspecification.h"

class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList *rollbackList, const QString &sourcePath,
                                      const QString &targetPath, QObject *parent, qreal weight);

    // For a container not yet verified: its unpacked file may not exceed
    // bytes, and decoding it takes memory in proportion to that bound only.
    void setMaxUnpackedSize(quint64 bytes) { m_MaxUnpackedSize = bytes; }

protected:
    ASyncFunc *createFunc() override;

private:
    quint64 m_MaxUnpackedSize = 0; // unbounded
};
