#pragma once
// Publishing one release: from the installation trees of the new version and
// the older versions users may have, write IMAGE/N (the files, patches and the
// two signed product inis) and IMAGE/versions.pb (the version server's
// answer). Everything is built in IMAGE/N.tmp-XXXXXX and renamed at the end,
// so a failure leaves no version folder behind.
#include "commandsfile.h"
#include "releasetree.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

struct ChannelSpec {
    QString name;
    int version = 0;
    QString text;
};

struct PublishOptions {
    QString oldTree;
    QString newTree;
    QStringList previousTrees;
    int version = 0;
    QString versionText;
    QStringList keyFiles; // the signing keys: the current one, and the next one while keys are replaced
    QString imageDir;
    QString commandsFile;
    QList<ChannelSpec> channels; // empty: one "stable" channel with version and text
    QString published;           // YYYY-MM-DDTHH:MM:SSZ; empty: SOURCE_DATE_EPOCH or the newest file
    bool force = false;
    int jobs = 0;                          // 0: one per processor
    qint64 memoryBudget = qint64(1) << 30; // the packing and patching jobs' estimated peaks at once
    QString cacheDir;                      // empty: no cache of packed files and patches
};

struct PublishSummary {
    int files = 0;
    int newFiles = 0;
    int changedFiles = 0;
    int unchangedFiles = 0;
    int updaterFiles = 0;
    int deletedPaths = 0;
    int commands = 0;
    int patches = 0;
    qint64 treeBytes = 0;         // the new tree, unpacked
    qint64 fullDownloadBytes = 0; // every file in its packed (or plain) form
    qint64 updateFromOldBytes = 0;
    qint64 imageBytes = 0;       // the version folder
    QStringList keyFingerprints; // per key: SHA-1 of the public key's DER, hex, and its scheme
    QDateTime published;
    QStringList warnings;
    int outputs = 0;            // packed files and patches needed
    int reused = 0;             // of them, taken from the cache
    int damagedEntries = 0;     // cache entries found damaged and made anew
    qint64 highestEstimate = 0; // the most the running jobs' estimates added up to
    double seconds = 0;
};

class Publisher
{
public:
    explicit Publisher(PublishOptions options);
    ~Publisher();

    // False with a message; nothing is then left below the image folder.
    bool run(QString *error);
    // Call before any other thread starts: Ctrl-C, SIGTERM and SIGHUP then
    // end the process with nothing left below the image folder (or, once the
    // release is being moved into place, after it is complete).
    static void handleInterrupts();
    const PublishSummary &summary() const { return m_Summary; }

private:
    struct Impl;
    PublishOptions m_Options;
    PublishSummary m_Summary;
};

// "NAME=N:TEXT"
bool parseChannelSpec(const QString &text, ChannelSpec &channel, QString *error);
