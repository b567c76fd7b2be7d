#pragma once
// The root of the task tree of one update: product ini, list compilation,
// downloads, pre-install commands, then the client's files and deletions (client
// step) or the staged new updater (updater step), then post-install commands,
// strictly one after another. Owns the lists the compilation hands on.
//
// In the client step it is also the one owner of the update's journal
// (replacejournal.h), which makes the replacement and the deletions one
// change: begun just before the replacement starts, committed as soon as the
// deletions have finished (before the post-install commands), and rolled back
// whenever the update ends before that commit (a failure or a stop). The
// replacement and deletion tasks only write through it.
#include "composedtaskspecification.h"
#include "updatelists.h"

#include <memory>

class Configuration;
class QNetworkAccessManager;
class ReplaceJournal;

class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    MainTaskSpecification(QNetworkAccessManager *network, Configuration *config, QObject *parent, qreal weight);
    ~MainTaskSpecification() override;

    void execute() override;

    const UpdateLists &lists() const { return m_Lists; }

protected:
    bool subtaskStarting(TaskSpecification *task) override;
    bool subtaskFinished(TaskSpecification *task) override;
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    bool beginJournal();
    bool commitJournal();
    void rollBackJournal();

    QNetworkAccessManager *m_Network; // not owned: the engine's
    Configuration *m_Config;          // not owned
    UpdateLists m_Lists;
    // Client step only: the journal and the first and last of the subtasks
    // whose changes it covers.
    std::unique_ptr<ReplaceJournal> m_Journal;
    TaskSpecification *m_FirstJournalledStep = nullptr;
    TaskSpecification *m_LastJournalledStep = nullptr;
};
