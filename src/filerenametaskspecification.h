#pragma once
// Renames a file (never onto an existing one), creating the destination's
// folder first; records the rename for undo.
#include "fastfileoptaskspecification.h"

class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileRenameTaskSpecification(const QString &sourcePath, const QString &destinationPath,
                                RollbackDataList *rollbackList, QObject *parent, qreal weight);

protected:
    bool doOp() override;

private:
    QString m_SourcePath;
};
