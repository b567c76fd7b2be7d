/*
 * Runs one download subtask per entry, at most the configured number of streams at once, and keeps
 * its own byte total for the window. execute() first makes every entry's folder under the
 * temporary directory, then shares the weight equally among the subtasks. A file that fell back to
 * its packed form adjusts that total and clears the patch name of the matching replacement
 * entries.
 */
#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {
qint32 streamsOf(const Configuration *config)
{
    // A streams setting of zero or less means the default of six.
    return config->streams() > 0 ? config->streams() : DownloadFileListTaskSpecification::kDefaultStreams;
}
} // namespace

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(const QList<DownloadEntry> *entries,
                                                                     QNetworkAccessManager *network,
                                                                     Configuration *config, QObject *parent,
                                                                     qreal weight, QList<ReplaceEntry> *replaceList)
    : ComposedTaskSpecification(streamsOf(config), parent, weight), m_Entries(entries), m_Network(network),
      m_Config(config), m_ReplaceList(replaceList)
{}

void DownloadFileListTaskSpecification::execute()
{
    // An empty list finishes at once without touching the temporary directory.
    if (m_Entries->isEmpty()) {
        emit message(tr("No downloads needed"));
        setFinished();
        return;
    }
    // createDirectories has already marked the task failed.
    if (!createDirectories())
        return;
    emit message(tr("Downloading files"));
    const qreal weight = 1.0 / m_Entries->size();
    for (const DownloadEntry &entry : *m_Entries) {
        auto *task = new DownloadFileTaskSpecification(entry, m_Network, m_Config, this, weight);
        connect(task, &DownloadFileTaskSpecification::containerReplacesPatch, this,
                &DownloadFileListTaskSpecification::onContainerReplacesPatch);
        addSubtask(task);
        m_TotalBytes += qint64(entry.size);
    }
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    // Seeded with "." because QFileInfo::path() of a bare file name gives ".", the temporary
    // directory itself, which needs no mkpath.
    QSet<QString> created{QStringLiteral(".")};
    QDir tempDir(m_Config->tempDir());
    for (const DownloadEntry &entry : *m_Entries) {
        const QString folder = QFileInfo(entry.name).path();
        if (created.contains(folder))
            continue;
        if (!tempDir.mkpath(folder)) {
            emit message(tr("Could not create dir %1").arg(tempDir.canonicalPath() + "/" + folder));
            setFailed();
            return false;
        }
        created.insert(folder);
    }
    return true;
}

void DownloadFileListTaskSpecification::onContainerReplacesPatch(const DownloadEntry &patch)
{
    // The total switches from the patch size to the container size: a 2 000-byte patch replaced by
    // a 50 000-byte container adds 48 000.
    m_TotalBytes += qint64(patch.containerSize) - qint64(patch.size);
    if (!m_ReplaceList)
        return;
    for (ReplaceEntry &entry : *m_ReplaceList) {
        if (entry.section == patch.section && entry.patchName == patch.name)
            entry.patchName.clear();
    }
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed,
                                                            bool &downloading)
{
    ComposedTaskSpecification::getDownloadProgress(done, total, speed, downloading);
    total = quint64(m_TotalBytes);
}
