/*
 * Prepares and runs the file replacement: finds the target folders that do not exist, records
 * every missing level in the journal, then adds one directory subtask per missing folder followed
 * by one replace subtask per entry.
 */
#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"
#include "replacejournal.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(const QList<ReplaceEntry> *replaceList,
                                                                   Configuration *config, QObject *parent, qreal weight,
                                                                   ReplaceJournal *journal,
                                                                   QNetworkAccessManager *network)
    : ComposedTaskSpecification(2, parent, weight), m_ReplaceList(replaceList), m_Config(config), m_Journal(journal),
      m_Network(network)
{}

namespace {

// The folder and those of its parents that do not exist, outermost first.
QStringList missingLevels(const QString &folder)
{
    QStringList levels;
    // Walks up while the level is absent; a dangling symlink counts as present, so it is never
    // recorded as a folder to create.
    for (QString level = folder; !QFileInfo(level).exists() && !QFileInfo(level).isSymLink();) {
        levels.prepend(level);
        const QString parent = QFileInfo(level).path();
        // At the file system root the parent is the level itself, which ends the walk.
        if (parent == level)
            break;
        level = parent;
    }
    return levels;
}

} // namespace

void FileReplaceListTaskSpecification::execute()
{
    emit message(tr("Starting file updates"));

    const QDir installDir(m_Config->installDir());
    QSet<QString> seen;
    QStringList missingFolders;
    for (const ReplaceEntry &entry : *m_ReplaceList) {
        const QString folder = QDir::cleanPath(QFileInfo(installDir.filePath(entry.targetPath(QString()))).path());
        if (seen.contains(folder))
            continue;
        seen.insert(folder);
        if (!QFileInfo(folder).isDir())
            missingFolders.append(folder);
    }
    // Sorted so that a parent folder comes before its subfolders and the level list stays
    // outermost first.
    std::sort(missingFolders.begin(), missingFolders.end());
    // Every folder level is in the journal before it is created.
    QStringList levels;
    for (const QString &folder : missingFolders)
        for (const QString &level : missingLevels(folder))
            if (!levels.contains(level))
                levels << level;
    // If recording fails nothing has been created yet, and the task fails before any subtask
    // exists.
    if (!m_Journal->recordCreatedDirs(levels)) {
        m_State = TASK_RUNNING;
        emit message(m_Journal->errorString());
        setFailed();
        return;
    }
    // Directory tasks conclude inside their execute(), so every folder exists
    // before the first file is written. Their undo is the journal's.
    for (const QString &folder : missingFolders)
        addSubtask(new DirCreateTaskSpecification(folder, nullptr, this, 0.1 / missingFolders.size()));

    // Folder subtasks share 0.1 of the weight and files 0.9; with no missing folder the files take
    // it all. Example: 3 folders and 10 files give 0.1/3 and 0.09 each.
    const qreal fileWeight = (missingFolders.isEmpty() ? 1.0 : 0.9) / qMax(1, m_ReplaceList->size());
    for (const ReplaceEntry &entry : *m_ReplaceList)
        addSubtask(new FileReplaceTaskSpecification(entry, m_Config, this, fileWeight, m_Journal, m_Network));
    startSubtasks();
}
