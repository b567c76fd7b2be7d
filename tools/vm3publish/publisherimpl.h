#pragma once
// The inside of Publisher, one unit per job of a run:
//   publisher.cpp         the order of the phases; the options, keys and trees it starts from
//   publishinterrupts.cpp Ctrl-C, SIGTERM and SIGHUP while publishing
//   treechecks.cpp        what the new tree must not hold
//   publishplan.cpp       which files, patches and deletions a release has, and the jobs to make them
//   publishjobs.cpp       making packed files and patches on a pool of threads, with progress
//   publishforms.cpp      which form (plain, packed, patches) each file travels in
//   publishinis.cpp       the two product inis: encoding, reading back, packing and signing
//   publishplacement.cpp  the version folder built aside and moved into place, and versions.pb
//   publishsummary.cpp    the figures of a run
#include "commandsfile.h"
#include "outputcache.h"
#include "productini.h"
#include "progress.h"
#include "publisher.h"
#include "releasetree.h"
#include "updatestep.h"

#include "bytes.h"

#include <QByteArray>
#include <QList>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

// Every file travels in one section; the remote path is version/section/name.
const char kSection[] = "client";
const char kVersionsFile[] = "versions.pb";
const char kUpdaterProgram[] = "SharedSupport/update.app/Contents/MacOS/update";
// Command programs are shipped below this folder, one sub-folder per version,
// so that they are always new to the installation (see commandsfile.h).
const char kCommandsFolder[] = "SharedSupport/vm3-commands";
const int kPatchKeyHashDigits = 16;

struct Output {
    QString name; // download name, relative to the section folder
    qint64 size = 0;
    QString sha512;
    bool made = false;
};

struct PatchPlan {
    QString baseSha512;
    qint64 baseSize = 0;
    QString basePath;
    bool baseIsOld = false; // the base is the OLD tree's file
    Output output;
    bool used = false;
};

struct FilePlan {
    TreeFile file;
    bool inOlder = false;   // some older version has a file at this path
    bool sameAsOld = false; // OLD has exactly this content here
    bool inOld = false;
    bool command = false;
    bool updaterStep = false;
    Output packed;
    bool plain = false;
    QList<PatchPlan> patches;
};

struct Job {
    FilePlan *plan = nullptr;
    PatchPlan *patch = nullptr; // null: pack the file
    uint64_t weight = 1;        // about its time, for the progress bar
    uint64_t peak = 0;          // its estimated peak memory
    uint64_t leanPeak = 0;      // the same with the generator's parallel steps one after the other
    QString error;
    QString cacheProblem; // its output could not be kept in the cache
};

// What the process holds besides its jobs (Qt, the trees and plans), measured
// at 22 MiB with a tree of 74 files; the rest of --memory is the jobs'.
const qint64 kProcessMemory = qint64(32) << 20;

QByteArray readAll(const QString &path, bool *ok);
// Empty when written, else "PATH: cannot be written (the system's reason)".
QString writeAll(const QString &path, const QByteArray &data);

struct Publisher::Impl {
    Impl(const PublishOptions &o, PublishSummary &s, QString *e) : options(o), summary(s), error(e) {}

    const PublishOptions &options;
    PublishSummary &summary;
    QString *error;
    OutputCache cache{options.cacheDir};

    ReleaseTree newTree;
    QList<ReleaseTree> olderTrees; // OLD first, then every --previous
    QList<InstallCommandSpec> commands;
    std::vector<Bytes> privateKeys;
    QList<ChannelSpec> channels;
    std::vector<std::unique_ptr<FilePlan>> plans;
    QStringList deletes; // "path" with kind
    QList<int> deleteKinds;
    std::unique_ptr<QTemporaryDir> staging;
    QString versionDir;
    bool createdImageDir = false;

    bool fail(const QString &message)
    {
        *error = message;
        return false;
    }

    bool validate();
    bool readKeys();
    bool scanTrees();
    bool checkPaths();
    void planFiles();
    void planDeletes();
    bool runJobs();
    std::vector<Job> planJobs() const;
    uint64_t jobsBudget() const
    {
        return static_cast<uint64_t>(std::max<qint64>(0, options.memoryBudget - kProcessMemory));
    }
    // True when the job's output came from the cache (written, or with job.error).
    bool takeFromCache(Job &job);
    void makeOutput(Job &job, const vm3patching::ProgressCallback &progress) const;
    // Writes an output of a job to the version folder; empty when written.
    // Its SHA-512 is computed unless the caller knows it already.
    QString publishOutput(Output &out, const QByteArray &bytes, const QString &knownSha512 = QString()) const;
    bool decideForms();
    bool writeInis();
    bool writeIni(const ProductIni &ini, UpdateStep step);
    bool verifyIni(const QByteArray &text, const ProductIni &ini);
    bool moveIntoPlace();
    bool writeVersions(QSaveFile &file);
    bool commitVersions(QSaveFile &file);
    void summarize();
    QString sectionDir() const { return staging->path() + "/" + kSection; }
    // On an interrupt while building, removes what this run wrote and ends the process.
    void exitIfInterrupted();
    bool createStaging();
};
