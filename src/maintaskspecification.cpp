#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "fileinstalltaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"
#include "replacejournal.h"
#include "updateselfunziptaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *network, Configuration *config, QObject *parent,
                                             qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Network(network), m_Config(config)
{}

MainTaskSpecification::~MainTaskSpecification() = default;

void MainTaskSpecification::execute()
{
    emit message(tr("Starting update process for ") +
                 (m_Config->clientUpdate() == UpdateStep::Client ? tr("client") : tr("updater")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    // Every subtask exists before the first runs; each reads its list only
    // when it executes, after the compilation has filled it.
    addSubtask(new IniDownloadTaskSpecification(m_Network, m_Config, this, 0.1));
    addSubtask(new MakeDownloadReplaceListTaskSpecification(m_Config, &m_Lists, this, 0.05));
    addSubtask(new DownloadFileListTaskSpecification(&m_Lists.downloadList, m_Network, m_Config, this, 0.4,
                                                     &m_Lists.replaceList));
    addSubtask(new PrePostInstallListTaskSpecification(&m_Lists.preInstallList, m_Config, this, 0.1));
    // Only the second step, started with "--clientupdate", touches the client.
    // Pre-install commands run before the journal is begun and post-install
    // commands after it is committed: neither can be undone, so they stay
    // outside the part of the update that is rolled back.
    if (m_Config->clientUpdate() == UpdateStep::Client) {
        m_Journal = std::make_unique<ReplaceJournal>(m_Config->installDir());
        m_FirstJournalledStep = new FileReplaceListTaskSpecification(&m_Lists.replaceList, m_Config, this, 0.4,
                                                                     m_Journal.get(), m_Network);
        m_LastJournalledStep = new FileDeleteListTaskSpecification(&m_Lists.deleteList, m_Config, this, 0.05,
                                                                   m_Journal.get());
        addSubtask(m_FirstJournalledStep);
        addSubtask(m_LastJournalledStep);
    } else {
        addSubtask(
            new UpdateSelfUnzipTaskSpecification(&m_Lists.replaceList, &m_Lists.stagedList, m_Config, this, 0.4));
    }
    addSubtask(new PrePostInstallListTaskSpecification(&m_Lists.postInstallList, m_Config, this, 0.1));
    m_State = TASK_RUNNING;
    startSubtasks();
}

// The journal's whole life is in the functions below.

bool MainTaskSpecification::subtaskStarting(TaskSpecification *task)
{
    return task != m_FirstJournalledStep || beginJournal();
}

bool MainTaskSpecification::subtaskFinished(TaskSpecification *task)
{
    return task != m_LastJournalledStep || commitJournal();
}

void MainTaskSpecification::subtasksDone()
{
    // Whatever ended the update before the commit (a failed replacement or
    // deletion, a failed commit, a stop between the two steps): nothing may
    // stay half done.
    if (m_Journal && m_Journal->isOpen())
        rollBackJournal();
    ComposedTaskSpecification::subtasksDone();
}

bool MainTaskSpecification::beginJournal()
{
    // An earlier journal in the installation is recovered first.
    if (m_Journal->begin())
        return true;
    const QString text = FileInstallTaskSpecification::writeFailureText(m_Journal->errorCode(), m_Config->installDir());
    if (!text.isEmpty())
        emit error(text);
    emit message(m_Journal->errorString());
    return false;
}

bool MainTaskSpecification::commitJournal()
{
    // From here on the update is rolled forward: the new version is in place.
    if (m_Journal->commit())
        return true;
    emit message(m_Journal->errorString());
    return false; // rolled back in subtasksDone()
}

void MainTaskSpecification::rollBackJournal()
{
    emit message(tr("rolling back file updates"));
    // Puts back the replaced and deleted files and removes what is new;
    // failures come as "warning: ..." messages.
    m_Journal->rollback(this);
}
