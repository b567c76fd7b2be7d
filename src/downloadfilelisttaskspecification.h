#pragma once
// Downloads every entry of the download list, several at a time (the
// configured number of streams), after creating their folders in the
// temporary directory. One file failing for good aborts the others.
#include "composedtaskspecification.h"
#include "updatelists.h"

class Configuration;
class QNetworkAccessManager;

class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    DownloadFileListTaskSpecification(const QList<DownloadEntry> *entries, QNetworkAccessManager *network,
                                      Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;

    static constexpr qint32 kDefaultStreams = 6;

private:
    bool createDirectories();

    const QList<DownloadEntry> *m_Entries; // not owned
    QNetworkAccessManager *m_Network;      // not owned
    Configuration *m_Config;               // not owned
    qint64 m_TotalBytes = 0;
};
