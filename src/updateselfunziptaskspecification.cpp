#include "updateselfunziptaskspecification.h"

#include "checksigfunc.h"
#include "configuration.h"
#include "extractionstep.h"
#include "filereplacetaskspecification.h"
#include "filetaskspecification_patch.h"
#include "installationpaths.h"
#include "releasenames.h"
#include "releasestatement.h"
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(const QList<ReplaceEntry> *replaceList,
                                                                   const QList<StagedFile> *stagedFiles,
                                                                   Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight), m_ReplaceList(replaceList), m_StagedFiles(stagedFiles),
      m_Config(config)
{}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->tempDir();
    const QString installDir = m_Config->installDir();
    for (const ReplaceEntry &entry : *m_ReplaceList) {
        if (!entry.hasUnpackedName()) {
            placePlainFile(entry); // a plain file needs no extraction
            continue;
        }
        const QString target = entry.targetPath(QString());
        qDebug() << "Extracting updater file" << entry.name << target << entry.hasPatch();

        const QString destination = tempDir + "/" + target;
        const QString folder = QFileInfo(destination).absolutePath();
        if (!QFileInfo(folder).isDir())
            QDir().mkpath(folder);

        if (entry.hasPatch()) {
            const QString oldPath = ExtractionStep::patchBasePath(tempDir, target);
            ExtractionStep::copyPatchBase(installDir + "/" + target, oldPath);
            emit message(tr("Patching %1").arg(target));
            addSubtask(new FileTaskSpecification_patch(nullptr, oldPath, tempDir + "/" + entry.patchName, destination,
                                                       this, 1.0));
        } else {
            addSubtask(ExtractionStep::unpackTask(nullptr, tempDir + "/" + entry.name, destination, this, 1.0));
        }
    }
    startSubtasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString tempDir = m_Config->tempDir();
    for (const ReplaceEntry &entry : *m_ReplaceList) {
        const QString target = entry.targetPath(QString());
        if (vm3release::needsExecutePermission(target)) {
            const QString staged = tempDir + "/" + target;
            // Not writable by others: the staged updater must not be open to
            // changes by other users before it runs.
            QFile::setPermissions(staged, FileReplaceTaskSpecification::executablePermissions());
            qDebug() << "chmod +x" << QFileInfo(staged).fileName();
        }
        // The packed download must not stay inside the staged bundle.
        if (entry.hasUnpackedName() && entry.name.startsWith(QLatin1String("SharedSupport/update.app/")))
            QFile::remove(tempDir + "/" + entry.name);
    }

    // Nothing is handed over unless every staged byte is the publisher's.
    if (subtasksResult() == TASK_FINISHED && !verifyStagedFiles()) {
        setFailed();
        return;
    }

    const QString bundleContents = tempDir + "/SharedSupport/update.app/Contents/";
    for (const QString &folder : {QStringLiteral("Frameworks"), QStringLiteral("Plugins")}) {
        const QString linkTarget = QFileInfo(tempDir + "/" + folder).absoluteFilePath();
        const QString linkName = bundleContents + folder;
        // Fails when the link exists already (a repeated first step); that is fine.
        const bool linked = QFile::link(linkTarget, linkName);
        qDebug() << "Create symlink" << linkTarget << linkName << linked;
    }

    const QString stagedBase = tempDir + "/SharedSupport";
    if (!UpdateIniData::modifyTempIni(stagedBase)) {
        qDebug() << "Failed to write temp update.ini";
        emit error(tr("Failed to write temp update.ini. The updater does not seem to have the required write "
                      "permissions."));
        // The staged updater cannot run without its record: the update has failed.
        setFailed();
        return;
    }
    rememberStatementForSecondStep(stagedBase);
    copyTranslations(stagedBase);
    ComposedTaskSpecification::subtasksDone();
}

// A plain download lands in the temporary directory under its key; where
// its target path differs (the "common_client" section) it is put there.
void UpdateSelfUnzipTaskSpecification::placePlainFile(const ReplaceEntry &entry)
{
    const QString target = entry.targetPath(QString());
    if (target == entry.name)
        return;
    const QString tempDir = m_Config->tempDir();
    const QString destination = tempDir + "/" + target;
    QDir().mkpath(QFileInfo(destination).absolutePath());
    QFile::remove(destination);
    QFile::copy(tempDir + "/" + entry.name, destination);
}

bool UpdateSelfUnzipTaskSpecification::verifyStagedFiles()
{
    bool allMatch = true;
    for (const StagedFile &file : *m_StagedFiles) {
        const QString path = m_Config->tempDir() + "/" + file.path;
        if (CheckSigFunc(path, file.hash).checkSHA512())
            continue;
        qDebug() << "Staged updater file does not match the product ini:" << path;
        // Gone, so that a later run of this version makes it afresh.
        QFile::remove(path);
        emit message(tr("%1 does not match the product ini").arg(file.path));
        allMatch = false;
    }
    if (!allMatch)
        emit error(tr("The new updater does not match its product ini and is not started. Aborting"));
    return allMatch;
}

// The updater ini of this release carried a statement, so the client ini of
// the second step must carry one too: it cannot be swapped for an older one
// from before statements were written.
void UpdateSelfUnzipTaskSpecification::rememberStatementForSecondStep(const QString &stagedBase)
{
    const QString ini = m_Config->tempDir() + "/" + vm3release::productIniName(m_Config->clientUpdate());
    if (ReleaseStatement::read(ini).form() != ReleaseStatement::VALID)
        return;
    const QString stagedIni = stagedBase + "/update.ini";
    InstalledRelease release = UpdateIniData::installedRelease(stagedIni);
    release.statementSeen = true;
    UpdateIniData::recordInstalledRelease(stagedIni, release);
}

bool UpdateSelfUnzipTaskSpecification::copyTranslations(const QString &stagedBase)
{
    const QDir sourceDir(updaterBaseDir() + "/translations");
    const QString targetDir = stagedBase + "/translations";
    if (!QFileInfo(targetDir).isDir())
        QDir().mkdir(targetDir);
    bool ok = true;
    const QStringList files = sourceDir.entryList({QStringLiteral("update_*.qm")}, QDir::Files, QDir::Unsorted);
    for (const QString &file : files) {
        const QString source = sourceDir.path() + "/" + file;
        const QString target = targetDir + "/" + file;
        qDebug() << "Copying qm file" << source << target;
        // A translation that arrived with the update wins.
        if (!QFile::exists(target))
            ok = QFile::copy(source, target) && ok;
    }
    return ok;
}
