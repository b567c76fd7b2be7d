#pragma once
// Deletes a file, an empty directory together with its enclosing directories
// that become empty, or (recursive) a whole directory tree. Not undoable.
#include "fastfileoptaskspecification.h"

class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileDeleteTaskSpecification(bool reportFailure, const QString &path, bool recursive, QObject *parent,
                                qreal weight);

protected:
    bool doOp() override;

private:
    bool removeEmptyDirChain(const QString &path);

    bool reportFailure;
    bool recursive;
};
