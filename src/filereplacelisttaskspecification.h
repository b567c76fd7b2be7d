#pragma once
// Puts the new files of an update in place. FileReplaceListTaskSpecification
// replaces the installed files of a client update with undo on failure;
// UpdateSelfUnzipTaskSpecification stages a complete new updater in the
// temporary directory and writes nothing into the installation.
#include "composedtaskspecification.h"
#include "rollback.h"
#include "updatelists.h"

#include <QList>

class Configuration;

class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileReplaceListTaskSpecification(const QList<ReplaceEntry> *replaceList, Configuration *config,
                                     QObject *parent, qreal weight);

    void execute() override;

    // What the list has recorded for undo (kept after success).
    const RollbackDataList &rollbackList() const { return m_RollbackList; }

protected:
    void subtasksDone() override;

private:
    const QList<ReplaceEntry> *m_ReplaceList; // not owned
    RollbackDataList m_RollbackList;          // list-wide undo
    Configuration *m_Config;                  // not owned
};

class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    UpdateSelfUnzipTaskSpecification(const QList<ReplaceEntry> *replaceList, Configuration *config,
                                     QObject *parent, qreal weight);

    void execute() override;

protected:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    bool copyTranslations(const QString &stagedBase);

    const QList<ReplaceEntry> *m_ReplaceList; // not owned
    Configuration *m_Config;                  // not owned
};
