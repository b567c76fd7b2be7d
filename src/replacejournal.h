#pragma once
// The on-disk undo journal of a client update's changes to the installation,
// kept in the installation itself (".vm3update.journal") so that whichever
// updater starts next finds it, even when the update record is gone.
//
// Every change is written to the journal, and the journal made durable, before
// the change is made. Files are never overwritten in place: the new file is
// written beside its destination under a staging name, made durable, the
// previous file is kept as a hard link (or a complete copy) beside it, and
// the new file is renamed over the destination, so each path holds either the
// old or the new file at every instant. Deletions rename the path to a backup
// name beside it. A COMMIT record ends the update; before it, an interrupted
// update is rolled back, after it only the backups are removed.
//
// Durability order of one replacement: staged file data (fsync), journal
// record (fsync), backup link (fsync of the folder), rename (fsync of the
// folder, and of every folder created for it). The commit record is written
// only once every rename and removal it covers is durable.
//
// Records carry their length and a CRC-32, so a record torn by power loss at
// the end of the journal is ignored; the change it announced was never made.
#include <QFileDevice>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

class QObject;

class ReplaceJournal
{
public:
    enum RecordType : quint8 {
        BEGIN = 1,
        MKDIR = 2,   // a folder about to be created
        STAGE = 3,   // a staging file about to be written
        INSTALL = 4, // staged file renamed over a path; its old file kept as backup (none: new file)
        REMOVE = 5,  // path renamed to a backup
        COMMIT = 6,
    };

    struct Record {
        RecordType type;
        QString path;    // relative to the installation directory
        QString staging; // INSTALL: the staged file
        QString backup;  // INSTALL, REMOVE: the previous file, empty when there was none
    };

    explicit ReplaceJournal(const QString &installDir);
    ~ReplaceJournal();
    ReplaceJournal(const ReplaceJournal &) = delete;
    ReplaceJournal &operator=(const ReplaceJournal &) = delete;

    static QString journalPath(const QString &installDir);
    QString installDir() const { return m_InstallDir; }

    // Starts a new journal (an earlier one is recovered first). Holds a lock
    // on it, so that another updater does not roll back a running update.
    bool begin();
    bool isOpen() const { return m_Fd >= 0; }

    // Records folders about to be created (outermost first).
    bool recordCreatedDirs(const QStringList &dirs);
    // A name beside path for its new file, recorded so recovery removes it.
    QString stagingPathFor(const QString &path);
    // Puts the complete staged file at path with the given permissions,
    // keeping any previous file as a backup.
    bool install(const QString &staged, const QString &path, QFileDevice::Permissions permissions);
    // Moves path (a file, link or folder) aside to a backup.
    bool remove(const QString &path);
    // The update is complete: backups and the journal go.
    bool commit();
    // Undoes everything recorded, newest first, and removes the journal.
    // Failures are reported to reporter as "warning: ..." texts.
    bool rollback(QObject *reporter);

    // Text of the last failure, starting with the system's reason (for
    // example "No space left on device" or "Permission denied").
    QString errorString() const { return m_Error; }
    int errorCode() const { return m_ErrorCode; }

    // At start-up: rolls back (or, after its commit, completes) an update
    // found interrupted in installDir. False when nothing was to be done, an
    // updater that is still running holds the journal, or the journal is
    // refused: a link, not a regular file of the installation's owner (or of
    // this user), or
    // naming a path outside the installation (then nothing is touched).
    static bool recover(const QString &installDir);

    // A folder that holds nothing but backups of this journal's kind.
    static bool isEmptyButForBackups(const QString &folder);

    // The records of a journal file up to the first torn or damaged one.
    static QList<Record> readRecords(const QString &journalFile);
    static QList<Record> parseRecords(const QByteArray &journal);
    // A journal's bytes as the running update writes them, record by record.
    static QByteArray encode(const QList<Record> &records);

private:
    bool append(const Record &record);
    static QByteArray encodeRecord(const Record &record);
    static bool isInstallationsOwnFile(int fd, const QString &installDir);
    static bool staysInside(const QString &installDir, const QList<Record> &records);
    bool fail(const QString &what, int code);
    QString absolute(const QString &relative) const;
    QString relative(const QString &path) const;
    bool syncCreatedParents(const QString &path);
    static bool undo(const QString &installDir, const QList<Record> &records, QObject *reporter);
    static void removeBackups(const QString &installDir, const QList<Record> &records);
    void close();

    QString m_InstallDir;
    int m_Fd = -1;
    QList<Record> m_Records;
    QSet<QString> m_CreatedDirs; // absolute
    QString m_Error;
    int m_ErrorCode = 0;
};
