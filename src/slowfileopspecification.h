#pragma once
// An asynchronous task for one file operation (copy, patch, unpack) that
// writes m_TargetPath. On success the created file is recorded for rollback;
// on failure the prepared failure text is emitted as message.
#include "asynctaskspecification.h"

#include <QString>

class RollbackDataList;

class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    SlowFileOpSpecification(const QString &failureMessage, RollbackDataList *rollbackList, const QString &sourcePath,
                            const QString &targetPath, QObject *parent, qreal weight);
    SlowFileOpSpecification(const QString &failureMessage, RollbackDataList *rollbackList, const QString &sourcePath,
                            const QString &middlePath, const QString &targetPath, QObject *parent, qreal weight);
    ~SlowFileOpSpecification() override;

    RollbackDataList *rollbackList() const { return m_RollbackList; }
    const QString &sourcePath() const { return m_SourcePath; }
    const QString &middlePath() const { return m_MiddlePath; }
    const QString &targetPath() const { return m_TargetPath; }
    const QString &failureMessage() const { return m_FailureMessage; }

protected:
    void runDone(bool ok) override;

    RollbackDataList *m_RollbackList; // not owned, may be null
    QString m_SourcePath;
    QString m_MiddlePath;
    QString m_TargetPath;
    QString m_FailureMessage;
};
