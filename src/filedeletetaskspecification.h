#pragma once
// Deletes a file, an empty directory together with its enclosing directories
// that become empty (inside the installation), or (recursive) a whole
// directory tree, through the update's journal: the paths are moved aside to
// backups that go when the update commits and come back when it is rolled
// back.
#include "fastfileoptaskspecification.h"

class ReplaceJournal;

class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    // Whether a path that could not be removed fails the task.
    enum class Failure { Ignore, Report };
    // Whether a directory goes with everything in it, or only when empty.
    enum class Recursion { NotRecursive, Recursive };

    FileDeleteTaskSpecification(Failure failure, const QString &path, Recursion recursion, QObject *parent,
                                qreal weight, ReplaceJournal *journal);

protected:
    bool doOp() override;

private:
    bool removeEmptyDirChain(const QString &path);

    bool reportFailure;
    bool recursive;
    ReplaceJournal *m_Journal; // not owned, begun
};
