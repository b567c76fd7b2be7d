/*
 * Turns each entry of the deletion list into one FileDeleteTaskSpecification and runs them as
 * subtasks of this composed task.
 */
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"

#include <QDir>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(const QList<DeleteEntry> *entries,
                                                                 Configuration *config, QObject *parent, qreal weight,
                                                                 ReplaceJournal *journal)
    : ComposedTaskSpecification(1, parent, weight), m_Entries(entries), m_Config(config), m_Journal(journal)
{}

void FileDeleteListTaskSpecification::execute()
{
    emit message(tr("Starting deleting files"));
    const QDir installDir(m_Config->installDir());
    // Each subtask gets an equal share of the whole, so 4 entries give 0.25 each; an empty list
    // avoids dividing by zero and starts no subtasks.
    const qreal weight = m_Entries->isEmpty() ? 0.0 : 1.0 / m_Entries->size();
    // Entry paths are taken relative to the install directory, and the list is read only now, not
    // when the task was built.
    for (const DeleteEntry &entry : *m_Entries)
        addSubtask(new FileDeleteTaskSpecification(
            FileDeleteTaskSpecification::Failure::Ignore, installDir.filePath(entry.path),
            entry.recursive ? FileDeleteTaskSpecification::Recursion::Recursive
                            : FileDeleteTaskSpecification::Recursion::NotRecursive,
            this, weight, m_Journal));
    startSubtasks();
}
