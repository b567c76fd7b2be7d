#pragma once
// The last step of a file replacement: puts the complete, verified staged
// file at its path through the update's journal (the previous file is kept
// as a backup until the update commits) with the permissions it must have.
#include "fastfileoptaskspecification.h"

#include <QFileDevice>

class ReplaceJournal;

class FileInstallTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileInstallTaskSpecification(ReplaceJournal *journal, const QString &stagedPath, const QString &path,
                                 RollbackDataList *rollbackList, QObject *parent, qreal weight);

    // The user's text for a write that failed with errno code, naming the
    // cause when it is a full disk or missing permission; empty otherwise.
    static QString writeFailureText(int code, const QString &path);
    // Why writing size bytes into folder fails, judged after the fact: an
    // errno value (EROFS, EACCES, ENOSPC) or 0 when neither applies.
    static int diagnoseWriteFailure(const QString &folder, quint64 size);

protected:
    bool doOp() override;

private:
    QFileDevice::Permissions permissionsFor() const;

    ReplaceJournal *m_Journal; // not owned
    QString m_StagedPath;
};
