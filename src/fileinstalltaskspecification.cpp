/*
 * Installs a staged file through the journal and explains a failed write to the user:
 * permissionsFor picks the mode, writeFailureText turns an errno into a message,
 * diagnoseWriteFailure infers that errno from the folder.
 */
#include "fileinstalltaskspecification.h"

#include "filereplacetaskspecification.h"
#include "releasenames.h"
#include "replacejournal.h"
#include "rollback.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <cerrno>
#include <unistd.h>

FileInstallTaskSpecification::FileInstallTaskSpecification(ReplaceJournal *journal, const QString &stagedPath,
                                                           const QString &path, RollbackDataList *rollbackList,
                                                           QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollbackList, parent, weight), m_Journal(journal), m_StagedPath(stagedPath)
{}

QString FileInstallTaskSpecification::writeFailureText(int code, const QString &path)
{
    // ENOSPC and EDQUOT share one text; any other code gives an empty string, and doOp then emits
    // only the journal's own message.
    switch (code) {
    case ENOSPC:
    case EDQUOT:
        return tr("No space left on device: could not write '%1'. Free some space and start the update again.")
            .arg(path);
    case EROFS:
        return tr("Permission denied: could not write '%1' on a read-only file system.").arg(path);
    case EACCES:
    case EPERM:
        return tr("Permission denied: could not write '%1'. The updater needs write access to the installation.")
            .arg(path);
    default:
        return QString();
    }
}

int FileInstallTaskSpecification::diagnoseWriteFailure(const QString &folder, quint64 size)
{
    const QStorageInfo storage(folder);
    // Checks go from the most certain cause: a read-only mount, then write access to the folder,
    // then free space.
    if (storage.isValid() && storage.isReadOnly())
        return EROFS;
    // errno is read right after access() fails; other access errors fall through to the space
    // check.
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0 && (errno == EACCES || errno == EROFS))
        return errno;
    // A negative bytesAvailable counts as 0, so any positive size then reports a full disk.
    if (storage.isValid() && quint64(qMax<qint64>(0, storage.bytesAvailable())) < size)
        return ENOSPC;
    return 0;
}

QFileDevice::Permissions FileInstallTaskSpecification::permissionsFor() const
{
    // Files that must be executable get the fixed executable permissions, whatever they replace.
    if (vm3release::needsExecutePermission(m_Path))
        return FileReplaceTaskSpecification::executablePermissions();
    // A replaced file keeps the permissions of the file it replaces.
    const QFileInfo installed(m_Path);
    if (installed.exists() && !installed.isDir())
        return installed.permissions();
    // A new file takes the staged file's permissions.
    return QFileInfo(m_StagedPath).permissions();
}

bool FileInstallTaskSpecification::doOp()
{
    if (!m_Journal->install(m_StagedPath, m_Path, permissionsFor())) {
        const QString text = writeFailureText(m_Journal->errorCode(), m_Path);
        if (!text.isEmpty())
            emit error(text);
        emit message(m_Journal->errorString());
        return false;
    }
    // The staged name is gone; what lies at the path now is the journal's to
    // undo (it puts the previous file back).
    if (m_RollbackList)
        m_RollbackList->removeAll(RollbackData(RollbackData::FILE_CREATE, m_StagedPath));
    return true;
}
