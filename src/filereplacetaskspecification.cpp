#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "filerenametaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

bool isPresent(const QString &path)
{
    const QFileInfo info(path);
    return (info.exists() || info.isSymLink()) && !info.isDir();
}

} // namespace

const QStringList FileReplaceTaskSpecification::executableFileNames = {
    "vm3client_mac",   "update",        "fault_reporter",     "addon_installer",     "QtWebEngineProcess",
    "libQt5Core",      "libQt5Gui",     "libQt5Network",      "libQt5PrintSupport",  "libQt5Sql",
    "libQt5Widgets",   "libQt5Qml",     "libQt5Quick",        "libQt5Positioning",   "libQt5WebChannel",
    "libQt5WebEngineCore", "libQt5WebEngineWidgets",
};

const QStringList FileReplaceTaskSpecification::executableSuffixes = {"dylib"};

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry, RollbackDataList *listRollback,
                                                           Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_Entry(entry)
    , m_ListRollback(listRollback)
    , m_Config(config)
{
}

QFileDevice::Permissions FileReplaceTaskSpecification::executablePermissions()
{
    return QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
        | QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::ExeOther;
}

bool FileReplaceTaskSpecification::needsExecutePermission(const QString &path)
{
    const QFileInfo info(path);
    return executableFileNames.contains(info.fileName(), Qt::CaseSensitive)
        || executableSuffixes.contains(info.completeSuffix(), Qt::CaseSensitive);
}

void FileReplaceTaskSpecification::execute()
{
    emit message(tr("add/replace %1").arg(m_Entry.name));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->tempDir();
    const QString target = m_Entry.targetPath(QString());
    const QString source = QDir(tempDir).filePath(m_Entry.name);
    m_Destination = QDir(m_Config->installDir()).filePath(target);

    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.name << " src:" << source
             << " dstFile:" << m_Destination << " hasPatch:" << m_Entry.hasPatch()
             << " patchFile:" << m_Entry.patchName;

    QString oldPath;
    if (m_Entry.hasUnpackedName() && m_Entry.hasPatch()) {
        qDebug() << "HAS PATCH" << m_Entry.patchName;
        oldPath = tempDir + "/" + target + "_old";
        if (QFile::exists(oldPath)) {
            const bool removed = QFile::remove(oldPath);
            qDebug() << "Remove" << oldPath << removed;
        }
        const QString oldFolder = QFileInfo(oldPath).absolutePath();
        const bool folderExists = QFileInfo(oldFolder).isDir();
        qDebug() << "tempOldAbsPath" << oldFolder << folderExists;
        if (!folderExists) {
            const bool created = QDir().mkpath(oldFolder);
            qDebug() << "Created" << oldFolder << created;
        }
        // A failed copy is not handled here: the patch then fails on its missing source.
        const bool copied = QFile::copy(m_Destination, oldPath);
        qDebug() << "Copy" << m_Destination << "->" << oldPath << copied;
    }

    // The installed file is moved aside rather than overwritten, so that undo
    // puts it back instead of leaving the installation without it.
    if (isPresent(m_Destination)) {
        m_BackupPath = tempDir + "/" + target + "_backup";
        QDir().mkpath(QFileInfo(m_BackupPath).absolutePath());
        if (isPresent(m_BackupPath)) // left by an interrupted run
            QFile::remove(m_BackupPath);
        addSubtask(new FileRenameTaskSpecification(m_Destination, m_BackupPath, &m_RollbackList, this, 0.0));
    }

    if (!m_Entry.hasUnpackedName()) {
        addSubtask(new FileCopyTaskSpecification(&m_RollbackList, source, m_Destination, this, 1.0));
    } else {
        if (m_Entry.hasPatch()) {
            emit message(tr("Patching %1").arg(target));
            addSubtask(new FileTaskSpecification_patch(&m_RollbackList, oldPath, tempDir + "/" + m_Entry.patchName,
                                                       m_Destination, this, 0.8));
        } else if (QFileInfo(source).suffix() == QLatin1String("_lzma2_")) {
            addSubtask(new FileUnpackTaskSpecification_lzma2(&m_RollbackList, source, m_Destination, this, 0.8));
        } else {
            addSubtask(new FileUnpackTaskSpecification_zip(&m_RollbackList, source, m_Destination, this, 0.8));
        }
        addSubtask(new CheckSignatureTaskSpecification(m_Destination, m_Entry.hash, true, this, 0.2));
    }
    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (subtasksResult() == TASK_FINISHED) {
        if (m_ListRollback)
            *m_ListRollback += m_RollbackList;
        // An overwritten file used to keep its permission bits; the new file
        // keeps those of the one it replaces.
        if (!m_BackupPath.isEmpty())
            QFile::setPermissions(m_Destination, QFileInfo(m_BackupPath).permissions());
        makeSingleFileExecutable(m_Destination);
    } else {
        // Once the installed file has been moved aside, whatever now lies at
        // its place and is not recorded was left by a failed write; it would
        // keep the backup from being put back.
        const bool movedAside = !m_BackupPath.isEmpty()
            && m_RollbackList.contains(RollbackData(RollbackData::FILE_RENAME, m_Destination, m_BackupPath));
        const bool written = m_RollbackList.contains(RollbackData(RollbackData::FILE_CREATE, m_Destination));
        if (movedAside && !written && isPresent(m_Destination))
            QFile::remove(m_Destination);
        m_RollbackList.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    if (!needsExecutePermission(path))
        return;
    // A failure here does not fail the replacement.
    QFile::setPermissions(path, executablePermissions());
    qDebug() << "Set executable flag on" << path;
}
