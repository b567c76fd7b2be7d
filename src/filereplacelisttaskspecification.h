#pragma once
// Replaces the installed files of a client update, two at a time, after
// creating the missing folders; on failure or cancellation everything
// recorded is undone. (The updater step stages its files instead, see
// updateselfunziptaskspecification.h, included here for the callers of both.)
#include "composedtaskspecification.h"
#include "rollback.h"
#include "updatelists.h"
#include "updateselfunziptaskspecification.h"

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
