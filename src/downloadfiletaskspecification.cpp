/*
 * Wraps one download subtask for an entry. When that download fails for a patch that has a
 * container, it resets and downloads the container instead, once, as m_FellBack records. A
 * sibling's cancellation (m_Aborted) or a cancel request prevents the fallback.
 */
#include "downloadfiletaskspecification.h"

#include "configuration.h"
#include "downloadtaskspecification.h"

#include <QDebug>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry &entry, QNetworkAccessManager *network,
                                                             Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_Network(network), m_Config(config)
{}

void DownloadFileTaskSpecification::execute()
{
    startDownload(m_Entry);
}

void DownloadFileTaskSpecification::startDownload(const DownloadEntry &entry)
{
    const QString localFile = m_Config->tempDir() + "/" + entry.name;
    m_DownloadTask = new DownloadTaskSpecification(m_Network, entry.section + "/" + entry.name, m_Config->newVersion(),
                                                   localFile, qint64(entry.size), this, 1.0);
    m_DownloadTask->setExpectedHash(entry.hash);
    // A patch the server does not have is fetched as its packed file at once.
    m_DownloadTask->setAbsenceIsFinal(entry.hasContainer());
    addSubtask(m_DownloadTask);
    startSubtasks();
}

void DownloadFileTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    m_Aborted = true;
    ComposedTaskSpecification::handleOtherTaskCancelled(other);
}

void DownloadFileTaskSpecification::subtasksDone()
{
    const qint32 result = subtasksResult();
    // A failed container download has m_FellBack set, so it goes straight to the base result
    // instead of looping.
    if (result == TASK_FAILED && m_Entry.hasContainer() && !m_FellBack && !m_Aborted && !m_CancelRequested) {
        m_FellBack = true;
        qDebug() << "Patch download failed, falling back to" << m_Entry.containerName;
        emit message(tr("Patch %1 could not be downloaded, downloading the full file %2 instead")
                         .arg(m_Entry.name, m_Entry.containerName));
        resetSubtasks();
        startDownload(m_Entry.container());
        return;
    }
    // Emitted only on success and before the base call, so the parent adjusts its totals and
    // replacement list before learning that this task ended.
    if (result == TASK_FINISHED && m_FellBack)
        emit containerReplacesPatch(m_Entry);
    ComposedTaskSpecification::subtasksDone();
}
