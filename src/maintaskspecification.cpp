#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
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

void MainTaskSpecification::subtasksDone()
{
    // Stopped between the replacement and the end of the deletions (for
    // example cancelled while the deletions waited): nothing may stay half done.
    if (m_Journal && m_Journal->isOpen()) {
        emit message(tr("rolling back file updates"));
        m_Journal->rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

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
    // Pre-install commands run before the journal starts and post-install
    // commands after it is committed: neither can be undone, so they stay
    // outside the part of the update that is rolled back.
    if (m_Config->clientUpdate() == UpdateStep::Client) {
        m_Journal = std::make_unique<ReplaceJournal>(m_Config->installDir());
        addSubtask(new FileReplaceListTaskSpecification(&m_Lists.replaceList, m_Config, this, 0.4, m_Journal.get(),
                                                        m_Network));
        addSubtask(new FileDeleteListTaskSpecification(&m_Lists.deleteList, m_Config, this, 0.05, m_Journal.get()));
    } else {
        addSubtask(
            new UpdateSelfUnzipTaskSpecification(&m_Lists.replaceList, &m_Lists.stagedList, m_Config, this, 0.4));
    }
    addSubtask(new PrePostInstallListTaskSpecification(&m_Lists.postInstallList, m_Config, this, 0.1));
    m_State = TASK_RUNNING;
    startSubtasks();
}
