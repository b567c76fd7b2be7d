/*
 * Keeps a crash-proof journal of one update's changes to an installation directory, and replays
 * such a journal after an interruption. begin first recovers any earlier journal, then opens,
 * ownership-checks, locks and truncates the journal file and writes the magic and a BEGIN record.
 * recordCreatedDirs, stagingPathFor, install and remove each append a durable record through
 * append before touching the filesystem, and m_Records mirrors every record appended. These calls
 * need begin first, since append writes to the open, locked m_Fd. commit appends COMMIT and then
 * deletes backups, staging names and the journal; rollback and recover instead replay the records
 * newest first through undo.
 */
#include "replacejournal.h"

#include "confinedpath.h"
#include "confinedremoval.h"
#include "rollback.h"
#include "testhooks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const char kJournalName[] = ".vm3update.journal";
const char kStagingSuffix[] = ".vm3update-new";
const char kBackupSuffix[] = ".vm3update-old";
const char kPartSuffix[] = ".part";
// Eight bytes at the start of every journal; parseRecords returns no records when they are
// missing.
const QByteArray kMagic("VM3JRNL1");
// Caps a record's payload at 1 MiB (1 << 20 = 1048576 bytes), so a damaged length field ends the
// parse instead of taking a huge slice.
constexpr quint32 kMaxRecordSize = 1u << 20;

// File names in the local 8-bit encoding, as the POSIX calls below need them.
QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// lstat, so a dangling symbolic link still counts as existing and no link is followed.
bool lexists(const QString &path)
{
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0;
}

// True only when both names resolve by lstat to the same device and inode, that is, two hard links
// to one file; undo uses it to detect a backup link whose rename never happened.
bool sameFile(const QString &a, const QString &b)
{
    struct stat sa, sb;
    return ::lstat(encoded(a).constData(), &sa) == 0 && ::lstat(encoded(b).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A symbolic link to a folder is not a real folder here, since lstat does not follow it.
bool isRealDir(const QString &path)
{
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes a file's data or a folder's entries durable.
bool syncPath(const QString &path)
{
    // Opening read-only works for folders too, which is how callers make a folder's entries
    // durable; false when either open or fsync fails, with errno left by the failing call.
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

bool removeEntry(const QString &path)
{
    return ConfinedRemoval::removeTree(path);
}

// Loops because write may accept fewer bytes than asked; EINTR retries, and a zero-byte write
// counts as failure so the loop cannot spin forever.
bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// A 4-byte little-endian byte count, then the UTF-8 bytes: "ab" becomes the length 2 followed by
// two bytes.
void putString(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    char length[4];
    qToLittleEndian<quint32>(quint32(utf8.size()), length);
    out.append(length, 4);
    out.append(utf8);
}

// Advances at past the length and the text; false when fewer than 4 bytes remain or the length
// exceeds what is left, and the caller then discards the record.
bool takeString(const QByteArray &in, int &at, QString &text)
{
    if (in.size() - at < 4)
        return false;
    const quint32 length = qFromLittleEndian<quint32>(in.constData() + at);
    at += 4;
    // Compared as unsigned, so a length near 2^32 cannot wrap into a small value.
    if (length > quint32(in.size() - at))
        return false;
    text = QString::fromUtf8(in.constData() + at, int(length));
    at += int(length);
    return true;
}

// zlib CRC-32 started from 0 over the whole payload, type byte included.
quint32 checksum(const QByteArray &bytes)
{
    return quint32(crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

void warn(QObject *reporter, const QString &text)
{
    qDebug() << text;
    RollbackData::message(reporter, text);
}

} // namespace

// Normalised once to a clean absolute path so relative() and journalPath() agree on the same base.
ReplaceJournal::ReplaceJournal(const QString &installDir)
    : m_InstallDir(QDir::cleanPath(QDir(installDir).absolutePath()))
{}

ReplaceJournal::~ReplaceJournal()
{
    close();
}

QString ReplaceJournal::journalPath(const QString &installDir)
{
    return QDir::cleanPath(QDir(installDir).absolutePath()) + "/" + kJournalName;
}

QString ReplaceJournal::absolute(const QString &relative) const
{
    return relative.isEmpty() ? QString() : m_InstallDir + "/" + relative;
}

QString ReplaceJournal::relative(const QString &path) const
{
    // Empty stays empty, so a record's missing backup stays an empty field.
    return path.isEmpty() ? QString() : QDir(m_InstallDir).relativeFilePath(QDir::cleanPath(path));
}

// Always returns false, so callers can return its result directly.
bool ReplaceJournal::fail(const QString &what, int code)
{
    m_ErrorCode = code;
    m_Error = QString::fromLocal8Bit(std::strerror(code)) + ": " + what;
    qDebug() << "ReplaceJournal:" << m_Error;
    return false;
}

// Resetting to -1 makes isOpen false and a second call harmless, as when the destructor runs after
// commit.
void ReplaceJournal::close()
{
    if (m_Fd >= 0)
        ::close(m_Fd); // also releases the lock
    m_Fd = -1;
}

bool ReplaceJournal::begin()
{
    Q_ASSERT(!isOpen());
    // Its result is ignored; a running updater's journal is still protected by the lock taken
    // below.
    recover(m_InstallDir);
    const QString path = journalPath(m_InstallDir);
    // Locked before it is emptied: a running updater's journal stays intact.
    // Never through a link, and never another's file put in its place.
    m_Fd = ::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_Fd < 0)
        return fail(QStringLiteral("could not create '%1'").arg(path), errno);
    // Checked before locking or truncating, so another owner's file is never emptied.
    if (!isInstallationsOwnFile(m_Fd, m_InstallDir)) {
        close();
        return fail(QStringLiteral("'%1' is not a journal of this installation").arg(path), EPERM);
    }
    // LOCK_NB fails at once instead of waiting; errno is saved before close can change it.
    if (::flock(m_Fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        close();
        return fail(QStringLiteral("'%1' is in use by another updater").arg(path), code);
    }
    if (::ftruncate(m_Fd, 0) != 0) {
        const int code = errno;
        close();
        return fail(QStringLiteral("could not write '%1'").arg(path), code);
    }
    m_Records.clear();
    m_CreatedDirs.clear();
    // The folder sync makes the journal's own entry durable; on failure the half-written journal
    // is unlinked, since no change has been made yet.
    if (!writeAll(m_Fd, kMagic) || !append({BEGIN, QString(), QString(), QString()}) || !syncPath(m_InstallDir)) {
        const int code = errno;
        ::unlink(encoded(path).constData());
        close();
        return fail(QStringLiteral("could not write '%1'").arg(path), code);
    }
    return true;
}

// Layout: payload length and payload CRC-32, each 4 bytes little-endian, then the type byte and
// three strings; a BEGIN with empty strings has a 1 + 3 × 4 = 13-byte payload and a 21-byte
// record.
QByteArray ReplaceJournal::encodeRecord(const Record &record)
{
    QByteArray payload(1, char(record.type));
    putString(payload, record.path);
    putString(payload, record.staging);
    putString(payload, record.backup);
    char header[8];
    qToLittleEndian<quint32>(quint32(payload.size()), header);
    qToLittleEndian<quint32>(checksum(payload), header + 4);
    return QByteArray(header, 8) + payload;
}

// The same bytes begin and the following appends produce for these records.
QByteArray ReplaceJournal::encode(const QList<Record> &records)
{
    QByteArray bytes = kMagic;
    for (const Record &record : records)
        bytes += encodeRecord(record);
    return bytes;
}

// fdatasync happens before the record joins m_Records and before returning, so the caller makes
// its change only after the record is durable; on failure m_Records is unchanged.
bool ReplaceJournal::append(const Record &record)
{
    if (!writeAll(m_Fd, encodeRecord(record)) || ::fdatasync(m_Fd) != 0)
        return fail(QStringLiteral("could not write '%1'").arg(journalPath(m_InstallDir)), errno);
    m_Records.append(record);
    TestHooks::crashPoint("journal record");
    return true;
}

// A file that cannot be opened yields no records, the same as no journal at all.
QList<ReplaceJournal::Record> ReplaceJournal::readRecords(const QString &journalFile)
{
    QFile file(journalFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseRecords(file.readAll());
}

// Stops at the first record that is short, oversized, fails its checksum or does not parse,
// keeping every record before it.
QList<ReplaceJournal::Record> ReplaceJournal::parseRecords(const QByteArray &bytes)
{
    QList<Record> records;
    if (!bytes.startsWith(kMagic))
        return records;
    int at = kMagic.size();
    while (bytes.size() - at >= 8) {
        const quint32 length = qFromLittleEndian<quint32>(bytes.constData() + at);
        const quint32 sum = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        // A zero length is refused because every payload holds at least the type byte.
        if (length == 0 || length > kMaxRecordSize || length > quint32(bytes.size() - at - 8))
            break;
        const QByteArray payload = bytes.mid(at + 8, int(length));
        if (checksum(payload) != sum)
            break;
        Record record;
        record.type = RecordType(quint8(payload[0]));
        int pos = 1;
        // Bytes left over after the three strings also count as damage.
        if (record.type < BEGIN || record.type > COMMIT || !takeString(payload, pos, record.path) ||
            !takeString(payload, pos, record.staging) || !takeString(payload, pos, record.backup) ||
            pos != payload.size())
            break;
        records.append(record);
        at += 8 + int(length);
    }
    return records;
}

// Each folder is recorded before it is created; on a failure the folders already recorded stay in
// the journal. The clean absolute form matches what folderOf returns in syncCreatedParents.
bool ReplaceJournal::recordCreatedDirs(const QStringList &dirs)
{
    for (const QString &dir : dirs) {
        if (!append({MKDIR, relative(dir), QString(), QString()}))
            return false;
        m_CreatedDirs.insert(QDir::cleanPath(QDir(dir).absolutePath()));
    }
    return true;
}

// "bin/app" gets "bin/app.vm3update-new"; the record precedes the removal of a leftover, and an
// empty result means the record could not be written.
QString ReplaceJournal::stagingPathFor(const QString &path)
{
    const QString staged = path + kStagingSuffix;
    if (!append({STAGE, relative(staged), QString(), QString()}))
        return QString();
    // Left by an update that was interrupted without a journal to tell.
    removeEntry(staged);
    return staged;
}

bool ReplaceJournal::syncCreatedParents(const QString &path)
{
    // A folder created by this update holds its new entry durably only once
    // the folder's own entry in its parent is durable, up the created chain.
    QString folder = folderOf(path);
    // remove succeeds only for a folder this update created, and each is removed once. With a and
    // a/b created and a/b/f installed: a/b leaves the set and a is synced, a leaves and the
    // installation folder is synced, which was not created, so the loop ends.
    while (m_CreatedDirs.remove(folder)) {
        folder = folderOf(folder);
        if (!syncPath(folder))
            return false;
    }
    return true;
}

bool ReplaceJournal::install(const QString &staged, const QString &path, QFileDevice::Permissions permissions)
{
    // The mode is part of the new file before it appears at its path.
    if (!QFile::setPermissions(staged, permissions))
        return fail(QStringLiteral("could not set the permissions of '%1'").arg(staged), errno ? errno : EPERM);
    if (!syncPath(staged))
        return fail(QStringLiteral("could not write '%1'").arg(staged), errno);
    // A real folder at path gets no backup; a file or link there does.
    const bool hadFile = lexists(path) && !isRealDir(path);
    const QString backup = hadFile ? path + kBackupSuffix : QString();
    // A backup left by an earlier run would make link fail because the name exists.
    if (hadFile && lexists(backup))
        removeEntry(backup);
    // An empty backup field tells undo that the file was new.
    if (!append({INSTALL, relative(path), relative(staged), relative(backup)}))
        return false;
    const QString folder = folderOf(path);
    if (hadFile) {
        // The backup is a second name for the old inode, which survives the rename below replacing
        // path's entry.
        if (::link(encoded(path).constData(), encoded(backup).constData()) != 0) {
            // Without hard links a complete copy, renamed into place, does.
            const QString part = backup + kPartSuffix;
            QFile::remove(part);
            if (!QFile::copy(path, part) || !syncPath(part) ||
                ::rename(encoded(part).constData(), encoded(backup).constData()) != 0)
                return fail(QStringLiteral("could not keep a copy of '%1'").arg(path), errno);
        }
        // The backup's entry must be durable before the rename can take away the old file's last
        // other name.
        if (!syncPath(folder))
            return fail(QStringLiteral("could not write to '%1'").arg(folder), errno);
        TestHooks::crashPoint("backup");
    }
    // The staged file lies in the same folder, so the rename replaces path in one step.
    if (::rename(encoded(staged).constData(), encoded(path).constData()) != 0)
        return fail(QStringLiteral("could not write '%1'").arg(path), errno);
    if (!syncPath(folder) || !syncCreatedParents(path))
        return fail(QStringLiteral("could not write to '%1'").arg(folder), errno);
    TestHooks::crashPoint("install");
    return true;
}

// A path that does not exist needs no record and succeeds at once.
bool ReplaceJournal::remove(const QString &path)
{
    if (!lexists(path))
        return true;
    const QString backup = path + kBackupSuffix;
    if (lexists(backup))
        removeEntry(backup);
    if (!append({REMOVE, relative(path), QString(), relative(backup)}))
        return false;
    if (::rename(encoded(path).constData(), encoded(backup).constData()) != 0)
        return fail(QStringLiteral("could not delete '%1'").arg(path), errno);
    if (!syncPath(folderOf(path)))
        return fail(QStringLiteral("could not write to '%1'").arg(folderOf(path)), errno);
    TestHooks::crashPoint("remove");
    return true;
}

// For a STAGE record the path itself is the staging name; leftover ".part" copies go too. Removal
// and sync failures are ignored, and each touched folder is synced once.
void ReplaceJournal::removeBackups(const QString &installDir, const QList<Record> &records)
{
    QSet<QString> folders;
    for (const Record &record : records) {
        for (const QString &name : {record.backup, record.staging, record.type == STAGE ? record.path : QString()}) {
            if (name.isEmpty())
                continue;
            const QString path = installDir + "/" + name;
            removeEntry(path);
            removeEntry(path + kPartSuffix);
            folders.insert(folderOf(path));
        }
    }
    for (const QString &folder : folders)
        syncPath(folder);
}

// Once COMMIT is durable an interrupted run is completed by recover instead of undone; the journal
// is unlinked only after the backups are gone, and cleanup failures still return true.
bool ReplaceJournal::commit()
{
    if (!append({COMMIT, QString(), QString(), QString()}))
        return false;
    removeBackups(m_InstallDir, m_Records);
    TestHooks::crashPoint("backups removed");
    ::unlink(encoded(journalPath(m_InstallDir)).constData());
    syncPath(m_InstallDir);
    close();
    return true;
}

// Newest first, so files inside a created folder are restored before rmdir tries to remove it; a
// folder that stays does not make the result false, only files that could not be put back do.
bool ReplaceJournal::undo(const QString &installDir, const QList<Record> &records, QObject *reporter)
{
    bool filesRestored = true;
    for (int i = records.size() - 1; i >= 0; --i) {
        const Record &record = records[i];
        const QString path = installDir + "/" + record.path;
        const QString backup = record.backup.isEmpty() ? QString() : installDir + "/" + record.backup;
        switch (record.type) {
        case MKDIR:
            // ENOENT means the folder was never created.
            if (::rmdir(encoded(path).constData()) != 0 && errno != ENOENT)
                warn(reporter, QStringLiteral("warning: rollback create dir %1 failed").arg(path));
            break;
        case STAGE:
            removeEntry(path);
            break;
        case INSTALL:
            if (!record.staging.isEmpty())
                removeEntry(installDir + "/" + record.staging);
            if (backup.isEmpty()) {
                // The file was new: whatever is at its path came from this update.
                if (::unlink(encoded(path).constData()) != 0 && errno != ENOENT) {
                    warn(reporter, QStringLiteral("warning: rollback create file %1 failed").arg(path));
                    filesRestored = false;
                }
            } else if (lexists(backup)) {
                // Backup linked but not yet renamed over: path still is the old file.
                const bool ok = sameFile(backup, path)
                                    ? ::unlink(encoded(backup).constData()) == 0
                                    : ::rename(encoded(backup).constData(), encoded(path).constData()) == 0;
                if (!ok) {
                    warn(reporter, QStringLiteral("warning: rollback rename %1 to %2 failed").arg(path, backup));
                    filesRestored = false;
                }
            }
            if (!backup.isEmpty())
                removeEntry(backup + kPartSuffix);
            break;
        case REMOVE:
            // A missing backup means the rename never happened, so nothing needs to move.
            if (lexists(backup) && ::rename(encoded(backup).constData(), encoded(path).constData()) != 0) {
                warn(reporter, QStringLiteral("warning: rollback rename %1 to %2 failed").arg(path, backup));
                filesRestored = false;
            }
            break;
        case BEGIN:
        case COMMIT:
            break;
        }
    }
    QSet<QString> folders;
    for (const Record &record : records)
        folders.insert(folderOf(installDir + "/" + record.path));
    for (const QString &folder : folders)
        syncPath(folder);
    return filesRestored;
}

// Nothing was begun or recorded, so nothing is undone. All state is cleared even when some files
// could not be restored.
bool ReplaceJournal::rollback(QObject *reporter)
{
    if (!isOpen() && m_Records.isEmpty())
        return true;
    const bool restored = undo(m_InstallDir, m_Records, reporter);
    // A journal whose files could not all be put back stays for the next start.
    if (restored) {
        ::unlink(encoded(journalPath(m_InstallDir)).constData());
        syncPath(m_InstallDir);
    }
    m_Records.clear();
    m_CreatedDirs.clear();
    close();
    return restored;
}

// Hidden entries count too; an empty real folder qualifies, a missing folder does not.
bool ReplaceJournal::isEmptyButForBackups(const QString &folder)
{
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                     QDir::NoDotAndDotDot);
    for (const QString &name : names)
        if (!name.endsWith(QLatin1String(kBackupSuffix)))
            return false;
    return isRealDir(folder);
}

bool ReplaceJournal::isInstallationsOwnFile(int fd, const QString &installDir)
{
    // Written by the installation's owner or by this user (who may update an
    // installation shared with them), never by a third; one name only: a hard
    // link to someone's file is no journal either.
    struct stat journal, installation;
    // fstat checks the very file that was opened, not whatever is at the name now.
    return ::fstat(fd, &journal) == 0 && ::stat(encoded(installDir).constData(), &installation) == 0 &&
           S_ISREG(journal.st_mode) && journal.st_nlink == 1 &&
           (journal.st_uid == installation.st_uid || journal.st_uid == ::geteuid());
}

// A single name that leaves the installation rejects the whole journal.
bool ReplaceJournal::staysInside(const QString &installDir, const QList<Record> &records)
{
    for (const Record &record : records) {
        for (const QString &name : {record.path, record.staging, record.backup}) {
            if (!name.isEmpty() && !ConfinedPath::staysInside(installDir, name))
                return false;
        }
    }
    return true;
}

bool ReplaceJournal::recover(const QString &installDir)
{
    const QString dir = QDir::cleanPath(QDir(installDir).absolutePath());
    const QString path = journalPath(dir);
    if (!lexists(path))
        return false;
    // Only the installation's own journal is acted on: not one reached
    // through a link, not a file of another owner, not one naming paths
    // outside the installation. A refused journal is left as it is.
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        qDebug() << "Journal refused:" << path << std::strerror(errno);
        return false;
    }
    if (!isInstallationsOwnFile(fd, dir)) {
        qDebug() << "Journal refused, not a file of the installation's owner:" << path;
        ::close(fd);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        qDebug() << "Journal in use by a running updater:" << path;
        ::close(fd);
        return false;
    }
    // DontCloseHandle keeps fd, and with it the lock, until the close at the end; unreadable
    // content gives no records, so nothing is undone and the journal is removed.
    QFile file;
    const QList<Record> records = file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)
                                      ? parseRecords(file.readAll())
                                      : QList<Record>();
    file.close();
    if (!staysInside(dir, records)) {
        qDebug() << "Journal refused, it names paths outside the installation:" << path;
        ::close(fd);
        return false;
    }
    bool done = true;
    // A torn COMMIT is dropped by parseRecords, so that update is rolled back.
    const bool committed = !records.isEmpty() && records.last().type == COMMIT;
    if (committed) {
        qDebug() << "Completing interrupted update in" << dir;
        removeBackups(dir, records);
    } else {
        qDebug() << "Rolling back interrupted update in" << dir << "records:" << records.size();
        done = undo(dir, records, nullptr);
    }
    // A journal whose undo did not fully succeed stays, with its lock released, for the next
    // start.
    if (done) {
        ::unlink(encoded(path).constData());
        syncPath(dir);
    }
    ::close(fd);
    qDebug() << "Recovery" << (done ? "done" : "incomplete");
    // True whenever a journal was acted on, even when recovery was incomplete.
    return true;
}
