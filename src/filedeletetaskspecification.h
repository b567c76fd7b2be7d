#pragma once
// Deletes a file, an empty directory together with its enclosing directories
// that become empty, or (recursive) a whole directory tree. Not undoable,
// except through a journal: then the paths are moved aside to backups that go
// when the update commits, and come back when it is rolled back.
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
                                qreal weight, ReplaceJournal *journal = nullptr);

protected:
    bool doOp() override;

private:
    bool removeEmptyDirChain(const QString &path);
    bool removeEmptyDirChainJournalled(const QString &path);
    bool removePath(const QString &path, bool directory);

    bool reportFailure;
    bool recursive;
    ReplaceJournal *m_Journal; // not owned, may be null
};
