/*
 * Builds and runs the steps that put one ReplaceEntry in place, and the new file is always written
 * first to a staging path that the journal hands out. Which steps are queued depends on the entry.
 * With no unpacked name it is copy then install; with a patch it is patch, check, install;
 * otherwise it is unpack, check, install. When the steps end, subtasksDone does one of three
 * things: it sets execute permissions, it switches once to downloading and unpacking the packed
 * file, or it reports the failure and removes the staged file. Only then does it hand the result
 * to the base class.
 */
#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "extractionstep.h"
#include "filecopytaskspecification.h"
#include "fileinstalltaskspecification.h"
#include "filetaskspecification_patch.h"
#include "releasenames.h"
#include "replacejournal.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry, Configuration *config,
                                                           QObject *parent, qreal weight, ReplaceJournal *journal,
                                                           QNetworkAccessManager *network)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_Config(config), m_Journal(journal),
      m_Network(network)
{}

QFileDevice::Permissions FileReplaceTaskSpecification::executablePermissions()
{
    return QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
           QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
           QFileDevice::ReadOther | QFileDevice::ExeOther;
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
    // Kept in a member because subtasksDone, reportWriteFailure and makeSingleFileExecutable use
    // it after the steps have run.
    m_Destination = QDir(m_Config->installDir()).filePath(target);

    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.name << " src:" << source
             << " dstFile:" << m_Destination << " hasPatch:" << m_Entry.hasPatch()
             << " patchFile:" << m_Entry.patchName;

    // The new file is written beside the installed one and renamed over it
    // only once complete and verified.
    m_StagedPath = m_Journal->stagingPathFor(m_Destination);
    // An empty staging path means the journal could not provide one. The folder diagnosis is
    // emitted first, then the journal's own reason, and the task fails without queueing any step.
    if (m_StagedPath.isEmpty()) {
        m_State = TASK_RUNNING;
        reportWriteFailure();
        emit message(m_Journal->errorString());
        setFailed();
        return;
    }

    // With no unpacked name, the temp file already is the finished file, so it is only copied and
    // installed, with no check step on this path. The copy carries all the weight and the install
    // none.
    if (!m_Entry.hasUnpackedName()) {
        addSubtask(new FileCopyTaskSpecification(&m_RollbackList, source, m_StagedPath, this, 1.0));
        addSubtask(
            new FileInstallTaskSpecification(m_Journal, m_StagedPath, m_Destination, &m_RollbackList, this, 0.0));
    } else if (m_Entry.hasPatch()) {
        qDebug() << "HAS PATCH" << m_Entry.patchName;
        // The patch reads its base from a copy of the installed file placed in the temp folder,
        // not from the destination itself.
        const QString oldPath = ExtractionStep::patchBasePath(tempDir, target);
        ExtractionStep::copyPatchBase(m_Destination, oldPath);
        emit message(tr("Patching %1").arg(target));
        // Patch and check weigh 0.8 and 0.2, so this branch adds up to 1.0 like the copy branch.
        addSubtask(new FileTaskSpecification_patch(&m_RollbackList, oldPath, tempDir + "/" + m_Entry.patchName,
                                                   m_StagedPath, this, 0.8));
        addCheckAndInstallSteps();
    } else {
        addUnpackSteps(source);
    }
    startSubtasks();
}

void FileReplaceTaskSpecification::addUnpackSteps(const QString &source)
{
    // The unpack writes the staging path, which the check and install steps then read.
    addSubtask(ExtractionStep::unpackTask(&m_RollbackList, source, m_StagedPath, this, 0.8));
    addCheckAndInstallSteps();
}

void FileReplaceTaskSpecification::addCheckAndInstallSteps()
{
    // OnMismatch::Fail turns a wrong result into a failed step, so a bad patch is caught before
    // the install and can still fall back.
    addSubtask(new CheckSignatureTaskSpecification(m_StagedPath, m_Entry.hash,
                                                   CheckSignatureTaskSpecification::OnMismatch::Fail, this, 0.2));
    addSubtask(new FileInstallTaskSpecification(m_Journal, m_StagedPath, m_Destination, &m_RollbackList, this, 0.0));
}

TaskSpecification *FileReplaceTaskSpecification::failedStep() const
{
    // Returns the first step in TASK_FAILED, or null when no step is in that state.
    for (TaskSpecification *task : m_AllTasks)
        if (task->state() == TASK_FAILED)
            return task;
    return nullptr;
}

bool FileReplaceTaskSpecification::installStepFailed() const
{
    // qobject_cast of null yields null, so this is false when no step failed.
    return qobject_cast<FileInstallTaskSpecification *>(failedStep()) != nullptr;
}

bool FileReplaceTaskSpecification::canFallBackToContainer() const
{
    // A fallback is allowed once, only for a patched entry whose packed form has a known hash, and
    // never after a cancel request.
    if (m_FellBack || !m_Entry.hasPatch() || m_Entry.containerHash.isEmpty() || m_CancelRequested)
        return false;
    // Only a patch that failed or produced the wrong file: a failed install
    // (full disk, no permission) would fail the same way again.
    return failedStep() && !installStepFailed();
}

void FileReplaceTaskSpecification::fallBackToContainer()
{
    // Set first, so a failure of the fallback steps ends the task instead of falling back again.
    m_FellBack = true;
    const QString target = m_Entry.targetPath(QString());
    qDebug() << "Patch failed, falling back to" << m_Entry.name;
    emit message(tr("Patch for %1 could not be used, downloading the full file %2 instead").arg(target, m_Entry.name));
    // The patch's staged output is removed before the steps are replaced, so the new steps do not
    // find it.
    m_RollbackList.rollback(this); // the staged result of the patch
    resetSubtasks();

    // The packed file is fetched under the entry's name, described by its own hash and size. The
    // download weighs 0, and the unpack and check steps carry the progress.
    const DownloadEntry download{m_Entry.section, m_Entry.name, m_Entry.containerHash, m_Entry.containerSize};
    addSubtask(new DownloadFileTaskSpecification(download, m_Network, m_Config, this, 0.0));
    addUnpackSteps(QDir(m_Config->tempDir()).filePath(m_Entry.name));
    startSubtasks();
}

bool FileReplaceTaskSpecification::reportWriteFailure()
{
    // The diagnosis looks at the destination's folder and the bytes to be written. Those bytes are
    // the entry's size, or, for a plain copy, the size of the temp file itself. If the diagnosis
    // gives no text, the method returns false and emits nothing.
    const QString folder = QFileInfo(m_Destination).absolutePath();
    quint64 size = m_Entry.size;
    if (!m_Entry.hasUnpackedName())
        size = quint64(QFileInfo(QDir(m_Config->tempDir()).filePath(m_Entry.name)).size());
    const QString text = FileInstallTaskSpecification::writeFailureText(
        FileInstallTaskSpecification::diagnoseWriteFailure(folder, size), m_Destination);
    if (text.isEmpty())
        return false;
    emit error(text);
    return true;
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (subtasksResult() == TASK_FINISHED) {
        makeSingleFileExecutable(m_Destination);
    } else {
        if (canFallBackToContainer()) {
            fallBackToContainer();
            return;
        }
        // The install step reports its own cause; a write of the new file
        // that failed is judged from the state of its folder.
        if (!installStepFailed() && subtasksResult() == TASK_FAILED)
            reportWriteFailure();
        // The staged file goes at once; what the journal recorded is undone
        // by the journal's owner.
        m_RollbackList.rollback(this);
    }
    // The fallback returns before this call, so the task stays running while the new steps work.
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    // Only paths that vm3release::needsExecutePermission names get the mode from
    // executablePermissions().
    if (!vm3release::needsExecutePermission(path))
        return;
    // A failure here does not fail the replacement.
    QFile::setPermissions(path, executablePermissions());
    qDebug() << "Set executable flag on" << path;
}
