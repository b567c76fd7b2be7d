#include "downloadfiletaskspecification.h"

#include "configuration.h"
#include "downloadtaskspecification.h"

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry &entry,
                                                             QNetworkAccessManager *network,
                                                             Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_Network(network), m_Config(config)
{
}

void DownloadFileTaskSpecification::execute()
{
    const QString localFile = m_Config->tempDir() + "/" + m_Entry.name;
    m_DownloadTask = new DownloadTaskSpecification(m_Network, m_Entry.section + "/" + m_Entry.name,
                                                   m_Config->newVersion(), localFile, qint64(m_Entry.size),
                                                   this, 1.0);
    m_DownloadTask->setExpectedHash(m_Entry.hash);
    addSubtask(m_DownloadTask);
    startSubtasks();
}
