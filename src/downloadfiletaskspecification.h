#pragma once
// Downloads one entry of the download list into the temporary directory. The
// download checks the entry's SHA-512 as part of each attempt: content that
// does not match is a failed attempt, and after the last one the file fails,
// so nothing unverified reaches the installation steps.
//
// A patch that cannot be downloaded (missing on the server, every attempt
// failed, wrong content) is not the end of the update: the file's packed form,
// signed in the same product ini, is downloaded instead, checked the same way.
// Not after a cancellation or while a sibling's failure aborts the downloads.
#include "composedtaskspecification.h"
#include "updatelists.h"

class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    DownloadFileTaskSpecification(const DownloadEntry &entry, QNetworkAccessManager *network, Configuration *config,
                                  QObject *parent, qreal weight);

    void execute() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    DownloadTaskSpecification *downloadTask() const { return m_DownloadTask; }

signals:
    // The patch `patch` could not be downloaded and its packed file is in the
    // temporary directory instead; emitted before the task finishes.
    void containerReplacesPatch(const DownloadEntry &patch);

protected:
    void subtasksDone() override;

private:
    void startDownload(const DownloadEntry &entry);

    DownloadEntry m_Entry;
    QNetworkAccessManager *m_Network; // not owned
    Configuration *m_Config;          // not owned
    DownloadTaskSpecification *m_DownloadTask = nullptr;
    bool m_FellBack = false;
    bool m_Aborted = false; // a sibling's failure stopped this download
};
