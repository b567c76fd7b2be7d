#pragma once
// Downloads one entry of the download list into the temporary directory. The
// download checks the entry's SHA-512 as part of each attempt: content that
// does not match is a failed attempt, and after the last one the file fails,
// so nothing unverified reaches the installation steps.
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
