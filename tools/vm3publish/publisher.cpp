#include "publisher.h"

#include "UpdateMessage.pb.h"
#include "backgroundjob.h"
#include "downloadtaskspecification.h"
#include "filereplacetaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "jobscheduler.h"
#include "outputcache.h"
#include "packing.h"
#include "productini.h"
#include "pss.h"
#include "signatureset.h"
#include "terminalprogress.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

using vm3patching::ProgressCallback;

namespace {

// Every file travels in one section; the remote path is version/section/name.
const char kSection[] = "client";
const char kVersionsFile[] = "versions.pb";
const char kUpdaterProgram[] = "SharedSupport/update.app/Contents/MacOS/update";
// Command programs are shipped below this folder, one sub-folder per version,
// so that they are always new to the installation (see commandsfile.h).
const char kCommandsFolder[] = "SharedSupport/vm3-commands";
const int kPatchKeyHashDigits = 16;
// A file new to every older version travels plain unless packing saves this share.
const double kPackingMustSave = 0.05;
const int kDeleteFile = 1;
const int kDeleteFolder = 2;

// What the staged updater of the first step needs: its bundle, the libraries
// and plug-ins its links lead to, and its translations.
bool belongsToUpdaterStep(const QString &path)
{
    if (path.startsWith("SharedSupport/update.app/") || path.startsWith("Frameworks/") || path.startsWith("Plugins/"))
        return true;
    const QString translations = "SharedSupport/translations/";
    if (!path.startsWith(translations))
        return false;
    const QString name = path.mid(translations.size());
    return !name.contains('/') && name.startsWith("update_") && name.endsWith(".qm");
}

struct Output
{
    QString name; // download name, relative to the section folder
    qint64 size = 0;
    QString sha512;
    bool made = false;
};

struct PatchPlan
{
    QString baseSha512;
    qint64 baseSize = 0;
    QString basePath;
    bool baseIsOld = false; // the base is the OLD tree's file
    Output output;
    bool used = false;
};

struct FilePlan
{
    TreeFile file;
    bool inOlder = false;    // some older version has a file at this path
    bool sameAsOld = false;  // OLD has exactly this content here
    bool inOld = false;
    bool command = false;
    bool updaterStep = false;
    Output packed;
    bool plain = false;
    QList<PatchPlan> patches;
};

struct Job
{
    FilePlan *plan = nullptr;
    PatchPlan *patch = nullptr; // null: pack the file
    uint64_t weight = 1;        // about its time, for the progress bar
    uint64_t peak = 0;          // its estimated peak memory
    uint64_t leanPeak = 0;      // the same with the generator's parallel steps one after the other
    QString error;
    QString cacheProblem;       // its output could not be kept in the cache
};

// What the process holds besides its jobs (Qt, the trees and plans), measured
// at 22 MiB with a tree of 74 files; the rest of --memory is the jobs'.
const qint64 kProcessMemory = qint64(32) << 20;

// The kinds of output in the cache's keys.
const QString kPatchKind = "patch";
const QString kGzipKind = "gzip";
const QString kContainerKind = "container";

Packing packingOfKind(const QString &kind)
{
    return kind == kGzipKind ? Packing::Gzip : Packing::Container;
}

QString cacheKey(const Job &job, const QString &kind)
{
    if (job.patch)
        return OutputCache::key(kind, {job.patch->baseSha512, job.plan->file.sha512});
    return OutputCache::key(kind, {job.plan->file.sha512});
}

Output &outputOf(Job &job)
{
    return job.patch ? job.patch->output : job.plan->packed;
}

QString describe(const Job &job)
{
    if (job.patch)
        return job.plan->file.path + ", its patch from " + job.patch->basePath;
    return job.plan->file.path + ", its packing";
}

bool startsLikeExecutable(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && looksLikeExecutable(file.read(4));
}

QByteArray readAll(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    if (!*ok)
        return QByteArray();
    const QByteArray data = file.readAll();
    *ok = data.size() == file.size();
    return data;
}

// Empty when written, else "PATH: cannot be written (the system's reason)".
QString writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return path + ": cannot be written (" + file.errorString() + ")";
    // A short write is retried: the next one fails with the reason (a full disk).
    for (qint64 written = 0; written < data.size();) {
        const qint64 n = file.write(data.constData() + written, data.size() - written);
        if (n <= 0)
            return path + ": cannot be written (" + file.errorString() + ")";
        written += n;
    }
    return QString();
}

// File systems hold names of at most 255 bytes, and the updater's working
// names add to a name: "." + 16 digits + "_patch_" for a patch, its partial
// download suffix while it downloads (the journal's ".vm3update-new" is shorter).
const int kLongestName =
    255 - (1 + kPatchKeyHashDigits + 7) - int(sizeof DownloadTaskSpecification::kPartialSuffix - 1);

// What the product ini format or the updater's file handling cannot carry.
QString unusablePath(const QString &path)
{
    for (const QString &name : path.split('/')) {
        const int bytes = QFile::encodeName(name).size();
        if (bytes > kLongestName)
            return QString("holds a name of %1 bytes; the updater needs names of at most %2 bytes").arg(bytes).arg(kLongestName);
    }
    if (path.contains('\\'))
        return "holds a backslash, which the ini reader turns into a folder separator";
    if (path.contains("::"))
        return "holds \"::\", the field separator of product ini lines";
    if (path.endsWith("_patch_"))
        return "ends with \"_patch_\", which marks patch lines";
    // The updater keeps a file's new and old version and its journal beside it
    // in the installation, and its partial downloads beside the finished ones.
    if (path.contains(".vm3update"))
        return "holds \".vm3update\", which marks the updater's working files in an installation";
    if (path.startsWith(QLatin1String(kCommandsFolder) + "/") || path == kCommandsFolder)
        return QString("lies in %1, where vm3publish ships install commands").arg(kCommandsFolder);
    return QString();
}

// The path with links resolved as far as it exists (the image folder may not yet).
QString resolvedPath(const QString &path)
{
    QString existing = QFileInfo(path).absoluteFilePath();
    QString rest;
    while (!QFileInfo::exists(existing) && QFileInfo(existing).path() != existing) {
        rest = "/" + QFileInfo(existing).fileName() + rest;
        existing = QFileInfo(existing).path();
    }
    return QDir::cleanPath(QFileInfo(existing).canonicalFilePath() + rest);
}

bool parsePublished(const QString &text, QDateTime &published)
{
    published = QDateTime::fromString(text, "yyyy-MM-dd'T'HH:mm:ss'Z'");
    published.setTimeSpec(Qt::UTC);
    return published.isValid();
}

// What an interrupt (Ctrl-C, SIGTERM, SIGHUP) finds: the signal thread ends
// the process at once while nothing is on disk, and otherwise leaves the
// removal of the half-built version folder to the main thread, the only one
// that creates folders in it.
struct InterruptState
{
    enum Phase { Preparing, Building, Finishing };
    std::mutex mutex;
    Phase phase = Preparing;
    std::atomic<int> signal{0};
};

InterruptState &interruptState()
{
    static InterruptState state;
    return state;
}

[[noreturn]] void exitInterrupted(int signal)
{
    std::fprintf(stderr, "\nvm3publish: interrupted; nothing was published.\n");
    std::_Exit(128 + signal);
}

void waitForInterrupts(sigset_t watched)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&watched, &signal) != 0)
            continue;
        InterruptState &state = interruptState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.phase == InterruptState::Preparing)
            exitInterrupted(signal);
        if (state.phase == InterruptState::Building)
            state.signal = signal;
        // Finishing: the release is being moved into place; let it complete.
    }
}

} // namespace

void Publisher::handleInterrupts()
{
    sigset_t watched;
    sigemptyset(&watched);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&watched, signal);
    pthread_sigmask(SIG_BLOCK, &watched, nullptr);
    std::thread(waitForInterrupts, watched).detach();
}

struct Publisher::Impl
{
    Impl(const PublishOptions &o, PublishSummary &s, QString *e)
        : options(o)
        , summary(s)
        , error(e)
    {
    }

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
    void makeOutput(Job &job, const ProgressCallback &progress) const;
    // Writes an output of a job to the version folder; empty when written.
    // Its SHA-512 is computed unless the caller knows it already.
    QString publishOutput(Output &out, const QByteArray &bytes, const QString &knownSha512 = QString()) const;
    bool decideForms();
    bool writeInis();
    bool writeIni(const ProductIni &ini, bool clientStep);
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

Publisher::Publisher(PublishOptions options)
    : m_Options(std::move(options))
{
}

Publisher::~Publisher() = default;

bool parseChannelSpec(const QString &text, ChannelSpec &channel, QString *error)
{
    const int equals = text.indexOf('=');
    const int colon = text.indexOf(':', equals + 1);
    bool ok = false;
    if (equals > 0 && colon > equals)
        channel.version = text.mid(equals + 1, colon - equals - 1).toInt(&ok);
    if (!ok || channel.version <= 0) {
        *error = "--channel " + text + ": expected NAME=N:TEXT with a version number N above 0";
        return false;
    }
    channel.name = text.left(equals);
    channel.text = text.mid(colon + 1);
    return true;
}

bool Publisher::run(QString *error)
{
    QElapsedTimer timer;
    timer.start();
    m_Summary = PublishSummary();
    Impl impl{m_Options, m_Summary, error};
    bool ok = impl.validate() && impl.readKeys() && impl.scanTrees() && impl.checkPaths()
              && (impl.planFiles(), impl.planDeletes(), impl.runJobs()) && impl.decideForms() && impl.writeInis();
    impl.exitIfInterrupted();
    InterruptState &state = interruptState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (ok) {
            state.phase = InterruptState::Finishing;
            // The version answer is written before and renamed after the
            // version folder: a full disk fails the run with nothing in place.
            QSaveFile versions(m_Options.imageDir + "/" + kVersionsFile);
            ok = impl.writeVersions(versions) && impl.moveIntoPlace() && impl.commitVersions(versions);
        }
        if (!ok) {
            impl.staging.reset(); // removes the half-built version folder
            if (impl.createdImageDir)
                QDir().rmdir(m_Options.imageDir);
        }
        state.phase = InterruptState::Preparing;
    }
    if (!ok)
        return false;
    impl.summarize();
    m_Summary.seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    return true;
}

bool Publisher::Impl::validate()
{
    if (options.version <= 0)
        return fail("--version must be a number above 0");
    if (options.versionText.isEmpty())
        return fail("--version-text must not be empty");
    if (options.imageDir.isEmpty() || options.newTree.isEmpty() || options.oldTree.isEmpty() || options.keyFiles.isEmpty())
        return fail("--old, --new, --key and --out are required");
    channels = options.channels;
    if (channels.isEmpty())
        channels.append({"stable", options.version, options.versionText});
    for (int i = 0; i < channels.size(); ++i) {
        for (int j = 0; j < i; ++j) {
            if (channels[i].name == channels[j].name)
                return fail("channel " + channels[i].name + " given twice");
        }
    }
    if (!options.published.isEmpty()) {
        if (!parsePublished(options.published, summary.published))
            return fail("--published " + options.published + ": expected YYYY-MM-DDTHH:MM:SSZ");
    } else if (qEnvironmentVariableIsSet("SOURCE_DATE_EPOCH")) {
        bool ok = false;
        const qint64 epoch = qEnvironmentVariable("SOURCE_DATE_EPOCH").toLongLong(&ok);
        if (!ok || epoch < 0)
            return fail("SOURCE_DATE_EPOCH is not a number of seconds");
        summary.published = QDateTime::fromSecsSinceEpoch(epoch, Qt::UTC);
    }
    if (!options.commandsFile.isEmpty()) {
        if (!readCommandsFile(options.commandsFile, commands, error))
            return false;
        for (int i = 0; i < commands.size(); ++i) {
            for (int j = 0; j < i; ++j) {
                if (commands[i].program == commands[j].program && commands[i].preInstall == commands[j].preInstall)
                    return fail(QString("%1:%2: %3 is already run at this point (line %4)")
                                    .arg(options.commandsFile)
                                    .arg(commands[i].line)
                                    .arg(commands[i].program)
                                    .arg(commands[j].line));
            }
        }
    }
    versionDir = options.imageDir + "/" + QString::number(options.version);
    if (QFileInfo::exists(versionDir) && !options.force)
        return fail(versionDir + " exists; publish another version number or give --force to replace it");
    return true;
}

bool Publisher::Impl::readKeys()
{
    QStringList seen;
    for (const QString &keyFile : options.keyFiles) {
        bool ok = false;
        const Bytes privateKey = toBytes(readAll(keyFile, &ok));
        if (!ok)
            return fail(keyFile + ": cannot be read");
        std::string message;
        Bytes publicKey;
        Bytes signature;
        bool valid = false;
        const vm3sign::SchemeParameters *scheme = nullptr;
        const Bytes probe = {'v', 'm', '3'};
        if (!vm3sign::publicKeyOf(privateKey, publicKey, &message) || !vm3sign::schemeOfKey(publicKey, &scheme, &message)
            || !vm3sign::signContent(privateKey, probe, signature, &message)
            || !vm3sign::verifyContent(publicKey, probe, signature, &valid, &message) || !valid)
            return fail(keyFile + ": not a usable private key (DER RSAPrivateKey of 1024 or 3072 bits expected): "
                        + QString::fromStdString(message));
        const QString fingerprint = QString::fromLatin1(
            QCryptographicHash::hash(toQByteArray(publicKey), QCryptographicHash::Sha1).toHex());
        if (seen.contains(fingerprint))
            return fail(keyFile + ": this key is given twice");
        seen << fingerprint;
        summary.keyFingerprints << fingerprint + " (" + scheme->name + ")";
        privateKeys.push_back(privateKey);
    }
    if (privateKeys.size() > vm3sign::kMaxExtraSignatures + 1)
        return fail(QString("at most %1 keys sign a release").arg(vm3sign::kMaxExtraSignatures + 1));
    return true;
}

bool Publisher::Impl::scanTrees()
{
    if (!scanTree(options.newTree, newTree, error))
        return false;
    if (newTree.files.isEmpty())
        return fail(options.newTree + ": holds no files");
    if (!newTree.hasFile(kUpdaterProgram))
        return fail(options.newTree + QString(": no %1 in it; --new and --old name the client bundle's Contents folder")
                                          .arg(kUpdaterProgram));
    summary.warnings << newTree.warnings;
    QStringList seen{QFileInfo(options.newTree).absoluteFilePath()};
    for (const QString &root : QStringList{options.oldTree} + options.previousTrees) {
        const QString absolute = QFileInfo(root).absoluteFilePath();
        if (seen.contains(absolute) && absolute != seen.first())
            continue;
        seen << absolute;
        ReleaseTree tree;
        if (!scanTree(root, tree, error))
            return false;
        olderTrees << tree;
    }
    if (!summary.published.isValid())
        summary.published = QDateTime::fromSecsSinceEpoch(newTree.newestModification(), Qt::UTC);
    // An image or cache inside a tree would be published as part of the next release.
    for (const auto &folder : {qMakePair(QString("--out"), options.imageDir), qMakePair(QString("--cache"), options.cacheDir)}) {
        const QString resolved = resolvedPath(folder.second);
        for (const QString &root : QStringList{options.newTree, options.oldTree} + options.previousTrees) {
            const QString tree = resolvedPath(root);
            if (!folder.second.isEmpty() && (resolved == tree || resolved.startsWith(tree + "/")))
                return fail(folder.first + " " + folder.second + " lies inside " + root + "; put it outside the trees");
        }
    }
    return cache.prepare(error);
}

bool Publisher::Impl::checkPaths()
{
    for (const TreeFile &file : newTree.files) {
        const QString problem = unusablePath(file.path);
        if (!problem.isEmpty())
            return fail(options.newTree + "/" + file.path + ": " + problem);
        for (const ReleaseTree &older : olderTrees) {
            if (older.folders.contains(file.path))
                return fail(file.path + " is a folder in " + older.root
                            + " and a file now; the updater cannot replace a folder by a file");
            for (QString folder = QFileInfo(file.path).path(); folder != "."; folder = QFileInfo(folder).path()) {
                if (older.hasFile(folder))
                    return fail(folder + " is a file in " + older.root
                                + " and a folder now; the updater cannot replace a file by a folder");
            }
        }
        if (file.executable != FileReplaceTaskSpecification::needsExecutePermission(file.path))
            summary.warnings << file.path
                                    + (file.executable ? ": executable here, but the updater installs it without execute permission"
                                                       : ": not executable here, but the updater makes it executable");
    }
    return true;
}

void Publisher::Impl::planFiles()
{
    for (const TreeFile &file : newTree.files) {
        auto plan = std::make_unique<FilePlan>();
        plan->file = file;
        plan->updaterStep = belongsToUpdaterStep(file.path);
        plan->packed.name = file.path; // suffix chosen with the packing
        for (int i = 0; i < olderTrees.size(); ++i) {
            const auto older = olderTrees[i].files.constFind(file.path);
            if (older == olderTrees[i].files.constEnd())
                continue;
            plan->inOlder = true;
            if (i == 0) {
                plan->inOld = true;
                plan->sameAsOld = older->sha512 == file.sha512;
            }
            const bool known = std::any_of(plan->patches.begin(), plan->patches.end(),
                                           [&](const PatchPlan &p) { return p.baseSha512 == older->sha512; });
            // An empty file cannot be mapped by the patch applier.
            if (older->sha512 == file.sha512 || older->size == 0 || known)
                continue;
            PatchPlan patch;
            patch.baseSha512 = older->sha512;
            patch.baseSize = older->size;
            patch.basePath = older->absolutePath;
            patch.baseIsOld = i == 0;
            patch.output.name = file.path + "." + older->sha512.left(kPatchKeyHashDigits) + "_patch_";
            plan->patches << patch;
        }
        plans.push_back(std::move(plan));
    }
    for (const InstallCommandSpec &command : commands) {
        auto plan = std::make_unique<FilePlan>();
        plan->command = true;
        plan->plain = true;
        plan->file.path = QString("%1/%2/%3").arg(kCommandsFolder).arg(options.version).arg(command.program);
        plan->file.absolutePath = command.programPath;
        plans.push_back(std::move(plan));
    }
}

void Publisher::Impl::planDeletes()
{
    QSet<QString> seen;
    QStringList paths;
    QMap<QString, int> kinds;
    for (const ReleaseTree &older : olderTrees) {
        for (const TreeFile &file : older.files) {
            if (newTree.hasFile(file.path))
                continue;
            // The topmost folder that is gone entirely goes as a whole.
            QString gone = file.path;
            int kind = kDeleteFile;
            for (QString folder = QFileInfo(file.path).path(); folder != "."; folder = QFileInfo(folder).path()) {
                if (newTree.folders.contains(folder))
                    break;
                gone = folder;
                kind = kDeleteFolder;
            }
            kinds.insert(gone, kind);
        }
    }
    // Command programs of earlier releases, if an installation still has them.
    kinds.insert(kCommandsFolder, kDeleteFolder);
    for (auto it = kinds.constBegin(); it != kinds.constEnd(); ++it) {
        deletes << it.key();
        deleteKinds << it.value();
    }
}

void Publisher::Impl::exitIfInterrupted()
{
    const int signal = interruptState().signal;
    if (!signal)
        return;
    // Workers still running only write into existing folders: once a folder
    // is gone, nothing recreates it.
    if (staging) {
        const QString path = staging->path();
        for (int attempt = 0; attempt < 100 && QFileInfo::exists(path); ++attempt)
            QDir(path).removeRecursively();
    }
    if (createdImageDir)
        QDir().rmdir(options.imageDir);
    exitInterrupted(signal);
}

bool Publisher::Impl::createStaging()
{
    InterruptState &state = interruptState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!QFileInfo(options.imageDir).isDir()) {
        if (!QDir().mkpath(options.imageDir))
            return fail(options.imageDir + ": cannot be created");
        createdImageDir = true;
    }
    staging = std::make_unique<QTemporaryDir>(versionDir + ".tmp-XXXXXX");
    state.phase = InterruptState::Building;
    if (!staging->isValid())
        return fail(options.imageDir + ": cannot create a folder in it");
    // A temporary folder is private; the version folder is served like the rest.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::chmod(QFile::encodeName(staging->path()).constData(), 0777 & ~mask) != 0)
        return fail(staging->path() + ": cannot set its permissions");
    return true;
}

bool Publisher::Impl::runJobs()
{
    if (!createStaging())
        return false;
    for (const auto &plan : plans)
        QDir().mkpath(QFileInfo(sectionDir() + "/" + plan->file.path).absolutePath());
    std::vector<Job> jobs = planJobs();
    summary.outputs = static_cast<int>(jobs.size());

    std::vector<Job *> pending;
    for (Job &job : jobs) {
        if (takeFromCache(job))
            ++summary.reused;
        else
            pending.push_back(&job);
    }
    std::vector<uint64_t> peaks, leanPeaks;
    for (const Job *job : pending) {
        peaks.push_back(job->peak);
        leanPeaks.push_back(job->leanPeak);
    }
    JobScheduler scheduler(peaks, jobsBudget(), leanPeaks);
    for (size_t i = 0; i < pending.size(); ++i) {
        if (scheduler.runsAlone(static_cast<int>(i)))
            summary.warnings << QString("%1: needs about %2, more than the --memory budget of %3 allows; it ran alone")
                                    .arg(describe(*pending[i]),
                                         formatBytes(static_cast<qint64>(scheduler.plannedPeak(static_cast<int>(i)))),
                                         formatBytes(options.memoryBudget));
    }

    std::vector<std::atomic<uint64_t>> done(pending.size());
    for (auto &d : done)
        d = 0;
    std::atomic<size_t> finished{0};
    auto work = [&]() {
        for (int n = scheduler.take(); n >= 0; n = scheduler.take()) {
            Job &job = *pending[static_cast<size_t>(n)];
            std::atomic<uint64_t> &progressOfJob = done[static_cast<size_t>(n)];
            const vm3patching::BackgroundThreads threads(!scheduler.runsLean(n));
            makeOutput(job, [&](uint64_t part, uint64_t of) {
                if (of)
                    progressOfJob = job.weight * std::min(part, of) / of;
            });
            progressOfJob = job.weight;
            scheduler.finish(n);
            ++finished;
        }
    };
    int threads = options.jobs > 0 ? options.jobs : static_cast<int>(std::thread::hardware_concurrency());
    threads = std::max(1, std::min<int>(threads, static_cast<int>(pending.size())));
    std::vector<std::thread> workers;
    for (int i = 0; i < threads && !pending.empty(); ++i)
        workers.emplace_back(work);
    uint64_t total = 0;
    for (const Job *job : pending)
        total += job->weight;
    TerminalProgress bar("vm3publish");
    while (finished < pending.size()) {
        uint64_t sum = 0;
        for (const auto &d : done)
            sum += d;
        bar.update(sum, total, QString("%1/%2 files and patches").arg(finished.load()).arg(pending.size()));
        exitIfInterrupted();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread &worker : workers)
        worker.join();
    bar.finish();
    summary.highestEstimate = static_cast<qint64>(scheduler.highestEstimate()) + kProcessMemory;
    for (const Job &job : jobs) {
        if (!job.error.isEmpty())
            return fail(job.error);
        if (!job.cacheProblem.isEmpty())
            summary.warnings << "cache: " + job.cacheProblem;
    }
    return true;
}

std::vector<Job> Publisher::Impl::planJobs() const
{
    std::vector<Job> jobs;
    for (const auto &plan : plans) {
        if (plan->command)
            continue;
        const auto size = static_cast<uint64_t>(plan->file.size);
        Job packing;
        packing.plan = plan.get();
        packing.weight = size + 1;
        const bool executable = startsLikeExecutable(plan->file.absolutePath);
        packing.peak = packingPeakEstimate(size, executable);
        packing.leanPeak = packingPeakEstimate(size, executable, Generation::Lean);
        jobs.push_back(packing);
        for (PatchPlan &patch : plan->patches) {
            const auto baseSize = static_cast<uint64_t>(patch.baseSize);
            Job patching;
            patching.plan = plan.get();
            patching.patch = &patch;
            patching.weight = (size + baseSize) * 4 + 1;
            patching.peak = patchPeakEstimate(baseSize, size);
            patching.leanPeak = patchPeakEstimate(baseSize, size, Generation::Lean);
            jobs.push_back(patching);
        }
    }
    return jobs;
}

bool Publisher::Impl::takeFromCache(Job &job)
{
    for (const QString &kind : job.patch ? QStringList{kPatchKind} : QStringList{kGzipKind, kContainerKind}) {
        QByteArray bytes;
        QString sha512;
        const OutputCache::Lookup found = cache.find(cacheKey(job, kind), bytes, sha512);
        summary.damagedEntries += found == OutputCache::Lookup::Damaged ? 1 : 0;
        if (found != OutputCache::Lookup::Found)
            continue;
        if (!job.patch)
            job.plan->packed.name = job.plan->file.path + packedSuffix(packingOfKind(kind));
        job.error = publishOutput(outputOf(job), bytes, sha512);
        return true;
    }
    return false;
}

void Publisher::Impl::makeOutput(Job &job, const ProgressCallback &progress) const
{
    QByteArray bytes;
    QString kind = kPatchKind;
    {
        bool ok = false;
        const QByteArray content = readAll(job.plan->file.absolutePath, &ok);
        if (!ok) {
            job.error = job.plan->file.absolutePath + ": cannot be read";
            return;
        }
        if (!job.patch) {
            const Packing packing = looksLikeText(content) ? Packing::Gzip : Packing::Container;
            kind = packing == Packing::Gzip ? kGzipKind : kContainerKind;
            job.plan->packed.name = job.plan->file.path + packedSuffix(packing);
            const bool packedOk = packing == Packing::Gzip ? gzipPack(content, bytes) : containerPack(content, bytes, progress);
            if (!packedOk)
                job.error = job.plan->file.path + ": cannot be packed (out of memory, or 4 GiB or more)";
        } else {
            const QByteArray base = readAll(job.patch->basePath, &ok);
            if (!ok)
                job.error = job.patch->basePath + ": cannot be read";
            else if (!makePatch(base, content, bytes, progress))
                job.error = job.plan->file.path + ": no patch from " + job.patch->basePath
                            + " (out of memory, or 2 GiB or more)";
        }
    }
    if (!job.error.isEmpty())
        return;
    Output &out = outputOf(job);
    job.error = publishOutput(out, bytes);
    if (job.error.isEmpty())
        job.cacheProblem = cache.store(cacheKey(job, kind), bytes, out.sha512);
}

QString Publisher::Impl::publishOutput(Output &out, const QByteArray &bytes, const QString &knownSha512) const
{
    const QString problem = writeAll(sectionDir() + "/" + out.name, bytes);
    out.size = bytes.size();
    out.sha512 = knownSha512.isEmpty() ? sha512Hex(bytes) : knownSha512;
    out.made = problem.isEmpty();
    return problem;
}

bool Publisher::Impl::decideForms()
{
    QMap<QString, QString> claimedBy;
    auto claim = [&](const QString &name, const QString &owner) {
        const auto it = claimedBy.constFind(name);
        if (it != claimedBy.constEnd() && *it != owner)
            return fail(QString("the names of %1 and %2 meet at %3 on the server or in the updater's temporary folder")
                            .arg(*it, owner, name));
        claimedBy.insert(name, owner);
        return true;
    };
    for (const auto &plan : plans) {
        FilePlan &p = *plan;
        const QString owner = p.file.path;
        if (!p.command) {
            // New everywhere: the copy step can place the file itself, if packing gains little.
            const bool packingGains = p.packed.size < static_cast<qint64>(static_cast<double>(p.file.size) * (1.0 - kPackingMustSave));
            p.plain = !p.inOlder && !packingGains;
        }
        if (p.plain) {
            if (p.packed.made)
                QFile::remove(sectionDir() + "/" + p.packed.name);
            const QString target = sectionDir() + "/" + p.file.path;
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile source(p.file.absolutePath);
            if (!source.copy(target))
                return fail(target + ": cannot be written (" + source.errorString() + ")");
            bool ok = false;
            const QByteArray content = readAll(target, &ok);
            if (!ok)
                return fail(target + ": cannot be read back");
            p.file.size = content.size();
            p.file.sha512 = sha512Hex(content);
        }
        if (!claim(p.file.path, owner) || (!p.plain && !claim(p.packed.name, owner)))
            return false;
        for (PatchPlan &patch : p.patches) {
            // The updater prefers a patch whenever its base matches: only keep worthwhile ones.
            patch.used = !p.plain && patch.output.made && patch.output.size < p.packed.size;
            if (!patch.used) {
                QFile::remove(sectionDir() + "/" + patch.output.name);
                continue;
            }
            if (!claim(patch.output.name, owner) || !claim(p.file.path + "_old", owner))
                return false;
        }
    }
    return true;
}

bool Publisher::Impl::writeInis()
{
    ProductIni client;
    ProductIni updater;
    for (const auto &plan : plans) {
        const FilePlan &p = *plan;
        QList<QPair<QString, QString>> lines;
        if (p.plain) {
            lines.append({p.file.path, QString("%1::%2").arg(p.file.sha512).arg(p.file.size)});
        } else {
            lines.append({p.packed.name, QString("%1::%2::%3::%4::%5")
                                             .arg(p.packed.sha512)
                                             .arg(p.packed.size)
                                             .arg(p.file.sha512)
                                             .arg(p.file.size)
                                             .arg(p.file.path)});
            for (const PatchPlan &patch : p.patches) {
                if (patch.used)
                    lines.append({patch.output.name, QString("%1::%2::%3::%4::%5")
                                                         .arg(patch.output.sha512)
                                                         .arg(patch.output.size)
                                                         .arg(patch.baseSha512)
                                                         .arg(patch.baseSize)
                                                         .arg(p.file.path)});
            }
        }
        for (const auto &line : lines) {
            client.addLine(kSection, line.first, line.second);
            if (p.updaterStep)
                updater.addLine(kSection, line.first, line.second);
        }
    }
    for (int i = 0; i < deletes.size(); ++i)
        client.addLine("delete", deletes[i], deleteKinds[i]);
    for (const InstallCommandSpec &command : commands) {
        QStringList value{"mac"};
        if (!command.arguments.isEmpty() || !command.required)
            value << command.arguments.join("::");
        if (!command.required)
            value << "optional";
        const QString name = QString("%1/%2/%3").arg(kCommandsFolder).arg(options.version).arg(command.program);
        client.addLine(command.preInstall ? "preinstall" : "postinstall", name, value);
    }
    return writeIni(client, true) && writeIni(updater, false);
}

bool Publisher::Impl::writeIni(const ProductIni &ini, bool clientStep)
{
    const UpdateStep step = clientStep ? UpdateStep::Client : UpdateStep::Updater;
    const QString name = IniDownloadTaskSpecification::iniName(step);
    QByteArray text;
    if (!ini.render(releaseStatement(options.version, clientStep, summary.published), staging->path(), text, error)
        || !verifyIni(text, ini))
        return false;
    QByteArray packed;
    if (!containerPack(text, packed, ProgressCallback()))
        return fail(name + ": cannot be packed");
    Bytes signature;
    Bytes extraSignatures;
    std::string message;
    if (!vm3sign::signWithKeys(privateKeys, toBytes(text), signature, extraSignatures, &message))
        return fail(name + ": cannot be signed: " + QString::fromStdString(message));
    const QString folder = staging->path() + "/";
    QList<QPair<QString, QByteArray>> files = {
        qMakePair(folder + name, text), qMakePair(folder + IniDownloadTaskSpecification::packedName(step), packed),
        qMakePair(folder + IniDownloadTaskSpecification::signatureName(step), toQByteArray(signature))};
    // Signed by one key, a release is what it always was: no extra file.
    if (!extraSignatures.empty())
        files << qMakePair(folder + IniDownloadTaskSpecification::extraSignaturesName(step),
                           toQByteArray(extraSignatures));
    for (const auto &file : files) {
        const QString problem = writeAll(file.first, file.second);
        if (!problem.isEmpty())
            return fail(problem);
    }
    return true;
}

// Reads the ini back the way the updater does: every line must come out as put in.
bool Publisher::Impl::verifyIni(const QByteArray &text, const ProductIni &ini)
{
    const QString path = staging->path() + "/ini-check.ini";
    const QString notWritten = writeAll(path, text);
    if (!notWritten.isEmpty())
        return fail(notWritten);
    QString problem;
    const bool same = ini.readsBack(path, &problem);
    QFile::remove(path);
    return same || fail("the product ini does not read back as written: " + problem);
}

bool Publisher::Impl::moveIntoPlace()
{
    staging->setAutoRemove(false);
    const QString stagingPath = staging->path();
    QString replaced;
    if (QFileInfo::exists(versionDir)) {
        replaced = versionDir + ".replaced-" + QFileInfo(stagingPath).fileName().section('-', -1);
        if (!QDir().rename(versionDir, replaced)) {
            staging->setAutoRemove(true);
            return fail(versionDir + ": cannot be moved aside");
        }
    }
    if (!QDir().rename(stagingPath, versionDir)) {
        staging->setAutoRemove(true);
        if (!replaced.isEmpty())
            QDir().rename(replaced, versionDir);
        return fail(stagingPath + ": cannot be renamed to " + versionDir);
    }
    staging.reset();
    if (!replaced.isEmpty())
        QDir(replaced).removeRecursively();
    return true;
}

bool Publisher::Impl::writeVersions(QSaveFile &file)
{
    com::velmorine::update::Versions versions;
    versions.set_licenseagreementid(0);
    for (const ChannelSpec &spec : channels) {
        com::velmorine::update::Channel *channel = versions.add_channels();
        channel->set_name(spec.name.toStdString());
        channel->set_version_number(spec.version);
        channel->set_version_string(spec.text.toStdString());
    }
    std::string bytes;
    if (!versions.SerializeToString(&bytes))
        return fail("the version answer cannot be encoded");
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())
        || !file.flush())
        return fail(file.fileName() + ": cannot be written (" + file.errorString() + ")");
    return true;
}

bool Publisher::Impl::commitVersions(QSaveFile &file)
{
    if (!file.commit())
        return fail(file.fileName() + ": cannot be written (" + file.errorString() + "; the version folder " + versionDir
                    + " is in place)");
    return true;
}

void Publisher::Impl::summarize()
{
    for (const auto &plan : plans) {
        const FilePlan &p = *plan;
        const qint64 transfer = p.plain ? p.file.size : p.packed.size;
        if (p.command) {
            ++summary.commands;
            summary.updateFromOldBytes += transfer;
            continue;
        }
        ++summary.files;
        summary.treeBytes += p.file.size;
        summary.fullDownloadBytes += transfer;
        if (p.updaterStep)
            ++summary.updaterFiles;
        for (const PatchPlan &patch : p.patches)
            summary.patches += patch.used ? 1 : 0;
        if (!p.inOld) {
            ++summary.newFiles;
            summary.updateFromOldBytes += transfer;
        } else if (p.sameAsOld) {
            ++summary.unchangedFiles;
        } else {
            ++summary.changedFiles;
            qint64 cost = transfer;
            for (const PatchPlan &patch : p.patches) {
                if (patch.used && patch.baseIsOld)
                    cost = patch.output.size;
            }
            summary.updateFromOldBytes += cost;
        }
    }
    summary.deletedPaths = static_cast<int>(std::count_if(deletes.begin(), deletes.end(),
                                                          [](const QString &path) { return path != kCommandsFolder; }));
    QDirIterator it(versionDir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        summary.imageBytes += it.fileInfo().size();
    }
    for (const ReleaseTree &older : olderTrees)
        summary.warnings << older.warnings;
    summary.warnings.removeDuplicates();
}
