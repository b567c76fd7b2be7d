#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(const QList<ReplaceEntry> *replaceList,
                                                                   Configuration *config, QObject *parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(2, parent, weight)
    , m_ReplaceList(replaceList)
    , m_Config(config)
{
}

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
    std::sort(missingFolders.begin(), missingFolders.end());
    // Directory tasks conclude inside their execute(), so every folder exists
    // before the first file is written.
    for (const QString &folder : missingFolders)
        addSubtask(new DirCreateTaskSpecification(folder, &m_RollbackList, this, 0.1 / missingFolders.size()));

    const qreal fileWeight = (missingFolders.isEmpty() ? 1.0 : 0.9) / qMax(1, m_ReplaceList->size());
    for (const ReplaceEntry &entry : *m_ReplaceList)
        addSubtask(new FileReplaceTaskSpecification(entry, &m_RollbackList, m_Config, this, fileWeight));
    startSubtasks();
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (subtasksResult() != TASK_FINISHED) {
        emit message(tr("rolling back file updates"));
        m_RollbackList.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}
