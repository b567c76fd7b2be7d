#pragma once
// Replaces the installed files of a client update, two at a time, after
// creating the missing folders, every change journalled in the installation
// (replacejournal.h); on failure or cancellation the journal undoes them all. (The updater step stages its files instead, see
// updateselfunziptaskspecification.h, included here for the callers of both.)
#include "composedtaskspecification.h"
#include "rollback.h"
#include "updatelists.h"
#include "updateselfunziptaskspecification.h"

#include <QList>

class Configuration;
class QNetworkAccessManager;
class ReplaceJournal;

class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // With a journal given, the caller commits it once the rest of the update
    // (the deletions) is done; without one the list keeps its own and commits
    // it when every file is in place. The network serves the fallback from a
    // failed patch to the packed file; without one there is none.
    FileReplaceListTaskSpecification(const QList<ReplaceEntry> *replaceList, Configuration *config, QObject *parent,
                                     qreal weight, ReplaceJournal *journal = nullptr,
                                     QNetworkAccessManager *network = nullptr);
    ~FileReplaceListTaskSpecification() override;

    void execute() override;

    // What the list has recorded for undo (kept after success).
    const RollbackDataList &rollbackList() const { return m_RollbackList; }

protected:
    void subtasksDone() override;

private:
    const QList<ReplaceEntry> *m_ReplaceList; // not owned
    RollbackDataList m_RollbackList;          // list-wide records
    Configuration *m_Config;                  // not owned
    ReplaceJournal *m_Journal;                // not owned, unless it is m_OwnJournal
    ReplaceJournal *m_OwnJournal = nullptr;
    QNetworkAccessManager *m_Network; // not owned, may be null
};
