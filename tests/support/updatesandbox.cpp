/*
 * Provides the end-to-end test helpers: it publishes the sample release with the built vm3publish,
 * and it shares one published copy among test processes through a cache in the build tree, guarded
 * by a file lock. It also provides a sandbox folder into which an installation is copied,
 * configured and run. The sandbox derives every folder from its root and hands them to child
 * programs through environment(). It finds what they left behind by scanning its temp folder, its
 * home cache folder and /proc.
 */
#include "updatesandbox.h"

#include "demokeys.h"
#include "sampletrees.h"
#include "signalwait.h"
#include "testfiles.h"
#include "testpaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

namespace vm3test {

namespace {

// That is 600000 ms, or ten minutes, for one vm3publish run; after that runVm3publish reports -1.
constexpr int kPublishTimeoutMs = 600000;

// Yields an empty string both for an empty file and for one that cannot be opened, so callers
// cannot tell the two apart.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Keeps the first 16 hex digits (64 bits) of the SHA-1 digest, enough to tell cache folders apart
// while keeping their names short.
QByteArray sha1Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().left(16);
}

// What a release published from trees the build made depends on besides
// its arguments: the tool and the trees.
QByteArray buildStamp(const QString &trees)
{
    // A change in size or modification time of either file gives another stamp, and so another
    // cache folder.
    QByteArray stamp;
    for (const QString &path : {binaryDir() + "/tools/vm3publish", trees + "/.stamp"}) {
        const QFileInfo info(path);
        stamp += path.toUtf8() + " " + QByteArray::number(info.size()) + " " +
                 QByteArray::number(info.lastModified().toMSecsSinceEpoch()) + "\n";
    }
    return stamp;
}

// An exclusive lock on a file, held until the object ends (or the process).
class FileLock
{
public:
    // O_CREAT lets the first process make the lock file; O_CLOEXEC keeps children such as
    // vm3publish, started while the lock is held, from inheriting the descriptor.
    explicit FileLock(const QString &path)
        : m_Fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        // LOCK_EX blocks until the other holder has closed its descriptor, so a second test
        // process waits here while the first one publishes.
        m_Locked = m_Fd >= 0 && ::flock(m_Fd, LOCK_EX) == 0;
    }
    ~FileLock()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    bool locked() const { return m_Locked; }

private:
    int m_Fd;
    bool m_Locked = false;
};

} // namespace

const QStringList kNotInTrees = {"Velmorine 3 Client.app/Contents/SharedSupport/update.ini",
                                 "Velmorine 3 Client.app/Contents/SharedSupport/update.app/Contents/Frameworks"};

QString SampleRelease::tree(int version) const
{
    return trees + "/v" + QString::number(version);
}

QString SampleRelease::contents(int version) const
{
    return contentsDir(tree(version));
}

int runVm3publish(const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(binaryDir() + "/tools/vm3publish", arguments);
    // A timeout or a crash counts as not ended, which makes the result -1 whatever the exit code.
    const bool ended = process.waitForFinished(kPublishTimeoutMs) && process.exitStatus() == QProcess::NormalExit;
    // errorString() is appended so that a program that failed to start still leaves a reason in
    // the output.
    if (output)
        *output = QString::fromLocal8Bit(process.readAll()) + process.errorString();
    return ended ? process.exitCode() : -1;
}

bool publishSampleRelease(const QString &dir, SampleRelease &release, QString *error, const QStringList &extraArguments,
                          const QString &trees)
{
    release.trees = trees.isEmpty() ? builtSampleTrees() : trees;
    release.image = dir + "/image";
    // The key is written under dir, so the image and the key that signed it stay together.
    const QString key = writeKeyFile(dir + "/key", "demo_private.der", demoPrivateKeyDer());
    release.key = key;
    QString output;
    const QStringList arguments = QStringList{"--old",          release.contents(1),
                                              "--new",          release.contents(2),
                                              "--version",      "2",
                                              "--version-text", "3.1.0",
                                              "--key",          key,
                                              "--out",          release.image} +
                                  extraArguments;
    const int code = runVm3publish(arguments, &output);
    // error is set only on failure; on success the caller's text stays as it was.
    if (code != 0 && error)
        *error = "vm3publish failed: " + output;
    return code == 0;
}

const char kSampleReleasePublished[] = "2026-02-20T10:00:00Z";

bool sharedSampleRelease(SampleRelease &release, QString *error)
{
    return sharedRelease(builtSampleTrees(), {"--published", kSampleReleasePublished}, release, error);
}

bool sharedRelease(const QString &trees, const QStringList &extraArguments, SampleRelease &release, QString *error)
{
    const QString cache = binaryDir() + "/test-cache";
    QDir().mkpath(cache);
    // The lock is held until return, across the whole publish, so callers take turns: the first
    // one publishes, and the others then find the complete marker.
    const FileLock lock(cache + "/.lock");
    if (!lock.locked()) {
        if (error)
            *error = cache + "/.lock: cannot be locked";
        return false;
    }
    // Releases of other trees or arguments may be in use by other tests; those of an earlier build are not.
    const QString prefix = "release-" + sha1Hex((trees + "\n" + extraArguments.join('\n')).toUtf8()) + "-";
    // The folder name joins two hashes: a prefix from the trees and arguments, and a suffix from
    // the tool's and trees' stamp. A rebuild therefore gives a new folder under the same prefix.
    const QString dir = cache + "/" + prefix + sha1Hex(buildStamp(trees));
    const QString complete = dir + "/complete";
    // The marker is written only after a successful publish, so its presence means the image and
    // the key are whole.
    if (QFileInfo::exists(complete)) {
        release.trees = trees;
        release.image = dir + "/image";
        release.key = dir + "/key/demo_private.der";
        return true;
    }
    // Made by an earlier build, or cut short.
    for (const QString &earlier : QDir(cache).entryList({prefix + "*"}, QDir::Dirs))
        QDir(cache + "/" + earlier).removeRecursively();
    // The marker goes last; if publishing fails, no marker exists and the next caller removes the
    // partial folder in the prefix loop above.
    return publishSampleRelease(dir, release, error, extraArguments, trees) && writeBytes(complete, QByteArray());
}

UpdateSandbox::UpdateSandbox(const QString &root) : m_Root(root)
{
    setTempDir(m_Root + "/tmp");
    QDir().mkpath(configDir());
    QDir().mkpath(homeDir());
}

bool UpdateSandbox::setTempDir(const QString &dir)
{
    m_TempDir = dir;
    // The updater writes its log only when this marker exists.
    QFile marker(tempDir() + "/vm3_update_log");
    // Short-circuiting makes the folder before the marker is opened; opening WriteOnly creates an
    // empty file.
    return QDir().mkpath(tempDir()) && marker.open(QIODevice::WriteOnly);
}

QStringList UpdateSandbox::workingAreas() const
{
    QStringList areas;
    for (const QString &name : QDir(tempDir()).entryList({"velmorine-*"}, QDir::Dirs | QDir::NoSymLinks))
        areas << tempDir() + "/" + name;
    const QString cached = homeDir() + "/.cache/velmorine-update";
    if (QFileInfo(cached).isDir())
        areas << cached;
    return areas;
}

UpdateSandbox::~UpdateSandbox()
{
    endStrayProcesses();
}

bool UpdateSandbox::waitForClientStarts(int count, int timeoutMs) const
{
    // The updater hands over to detached processes: only the file tells.
    return pollUntil([&] { return clientStarts().size() >= count; }, timeoutMs, 50);
}

QList<qint64> UpdateSandbox::runningProcesses() const
{
    QList<qint64> pids;
    // The root is canonical because /proc/<pid>/exe points at the resolved path. A root that does
    // not exist yields an empty string and no pids, rather than a prefix "/" that would match
    // every process.
    const QString root = QFileInfo(m_Root).canonicalFilePath();
    if (root.isEmpty())
        return pids;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        // Entries that are not numbers are skipped; an exe link that cannot be read gives an empty
        // target and does not match.
        if (isPid && QFileInfo("/proc/" + entry + "/exe").symLinkTarget().startsWith(root + "/"))
            pids.append(pid);
    }
    return pids;
}

int UpdateSandbox::endStrayProcesses() const
{
    int ended = 0;
    for (const qint64 pid : runningProcesses()) {
        // SIGKILL cannot be caught, so a process waiting in a dialog ends too; only kills that
        // succeed are counted.
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++ended;
    }
    return ended;
}

int UpdateSandbox::waitForProcessesToEnd(int timeoutMs) const
{
    // Returns 0 when everything ended in time, and otherwise the number of processes killed after
    // the limit.
    if (!pollUntil([&] { return runningProcesses().isEmpty(); }, timeoutMs, 50))
        return endStrayProcesses();
    return 0;
}

bool UpdateSandbox::install(const QString &tree)
{
    return copyTree(tree, installTree());
}

bool UpdateSandbox::setAlphaChannel(const QString &baseUrl, int version)
{
    QSettings settings(contents() + "/SharedSupport/update.ini", QSettings::IniFormat);
    settings.setValue("Channel/alpha", baseUrl);
    settings.setValue("Channel/alphaRevno", version);
    // sync() writes the file now, so status() shows a failed write before the updater reads the
    // file.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

QString UpdateSandbox::installTree() const
{
    return m_Root + "/install";
}
QString UpdateSandbox::contents() const
{
    return contentsDir(installTree());
}
QString UpdateSandbox::installedUpdater() const
{
    return contents() + "/SharedSupport/update.app/Contents/MacOS/update";
}
QString UpdateSandbox::tempDir() const
{
    return m_TempDir;
}
QString UpdateSandbox::homeDir() const
{
    return m_Root + "/home";
}
QString UpdateSandbox::configDir() const
{
    return m_Root + "/config";
}
QString UpdateSandbox::clientLog() const
{
    return m_Root + "/client-starts.log";
}

QStringList UpdateSandbox::clientStarts() const
{
    // SkipEmptyParts drops the empty entry after the final newline; a missing log gives an empty
    // list.
    return readText(clientLog()).split('\n', Qt::SkipEmptyParts);
}

QString UpdateSandbox::stagedUpdater() const
{
    for (const QString &area : workingAreas()) {
        // Of the first area that has one, the first staged folder by name is taken; the result is
        // empty when there is none.
        const QStringList temps = QDir(area).entryList({"velmorine_temp_*"}, QDir::Dirs, QDir::Name);
        if (!temps.isEmpty())
            return area + "/" + temps.first() + "/SharedSupport/update.app/Contents/MacOS/update";
    }
    return QString();
}

QString UpdateSandbox::updaterLog() const
{
    QString text;
    QStringList files;
    for (const QString &area : workingAreas()) {
        QDirIterator it(area + "/velmorine_update_log", QDir::Files);
        while (it.hasNext())
            files << it.next();
    }
    files.sort();
    for (const QString &file : files)
        text += "== " + file + "\n" + readText(file);
    return text;
}

QProcessEnvironment UpdateSandbox::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tempDir());
    env.insert("HOME", homeDir());
    // Removed so that a cache folder from the caller's environment does not lead outside the
    // sandbox; workingAreas looks only in homeDir()'s .cache.
    env.remove("XDG_CACHE_HOME");
    env.insert("VM3_CONFIG_DIR", configDir());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VM3_SAMPLE_CLIENT_LOG", clientLog());
    env.insert("VM3_SAMPLE_CLIENT_HEADLESS", "1");
    // Failed attempts are retried after 50 to 600 ms instead of 1 to 12 s.
    env.insert("VM3_TEST_BACKOFF_SCALE", "0.05");
    return env;
}

UpdateSandbox::Run UpdateSandbox::run(const QString &program, const QStringList &arguments, int timeoutMs) const
{
    Run result;
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    result.ended = process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
    // After a timeout the process is still running, so it is killed and given up to 10 s to go
    // before this function returns.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
    // A killed or crashed run reports -1 rather than an exit code.
    result.exitCode = result.ended ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll()) + process.errorString();
    return result;
}

} // namespace vm3test
