#pragma once
// Creates a directory and its missing parents, recording one undo entry per
// level it created (outermost first).
#include "fastfileoptaskspecification.h"

class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    DirCreateTaskSpecification(const QString &path, RollbackDataList *rollbackList, QObject *parent, qreal weight);

protected:
    bool doOp() override;

private:
    bool createDir(const QString &path);
};
