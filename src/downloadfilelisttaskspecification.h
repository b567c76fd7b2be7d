#pragma once
// Downloads every entry of the download list, several at a time (the
// configured number of streams), after creating their folders in the
// temporary directory. One file failing for good aborts the others. When a
// patch is replaced by its packed file, the replacement list is told, so that
// the file is unpacked instead of patched.
#include "composedtaskspecification.h"
#include "updatelists.h"

class Configuration;
class QNetworkAccessManager;

class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    DownloadFileListTaskSpecification(const QList<DownloadEntry> *entries, QNetworkAccessManager *network,
                                      Configuration *config, QObject *parent, qreal weight,
                                      QList<ReplaceEntry> *replaceList = nullptr);

    void execute() override;
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;

    static constexpr qint32 kDefaultStreams = 6;

private:
    bool createDirectories();
    void onContainerReplacesPatch(const DownloadEntry &patch);

    const QList<DownloadEntry> *m_Entries; // not owned
    QNetworkAccessManager *m_Network;      // not owned
    Configuration *m_Config;               // not owned
    QList<ReplaceEntry> *m_ReplaceList;    // not owned, may be null
    qint64 m_TotalBytes = 0;
};
