#pragma once
// Downloads one entry of the download list into the temporary directory and
// then checks its SHA-512. A mismatch is only reported: the file is verified
// again when it is installed.
#include "composedtaskspecification.h"
#include "updatelists.h"

class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    DownloadFileTaskSpecification(const DownloadEntry &entry, QNetworkAccessManager *network,
                                  Configuration *config, QObject *parent, qreal weight);

    void execute() override;

    DownloadTaskSpecification *downloadTask() const { return m_DownloadTask; }

private:
    DownloadEntry m_Entry;
    QNetworkAccessManager *m_Network; // not owned
    Configuration *m_Config;          // not owned
    DownloadTaskSpecification *m_DownloadTask = nullptr;
};
