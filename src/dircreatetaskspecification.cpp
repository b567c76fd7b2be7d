/*
 * Creates a directory by recursing up to the first existing ancestor, then making each missing
 * level on the way back down, so rollback entries are added outermost first.
 */
#include "dircreatetaskspecification.h"

#include "rollback.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString &path, RollbackDataList *rollbackList,
                                                       QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollbackList, parent, weight)
{}

bool DirCreateTaskSpecification::doOp()
{
    return createDir(m_Path);
}

bool DirCreateTaskSpecification::createDir(const QString &path)
{
    const QFileInfo info(path);
    // A dangling symlink is caught by isSymLink even though exists() is false; isDir() is then
    // false, so it is reported rather than replaced.
    if (info.exists() || info.isSymLink()) {
        if (info.isDir())
            return true;
        emit message(tr("Could not create dir '%1' because it already exists and is not a dir").arg(path));
        return false;
    }
    const QString parent = info.path();
    // Stops the recursion where no parent can be made: a bare relative name or a root.
    if (parent == "." || QDir(path).isRoot()) {
        emit message(tr("Could not create dir %1").arg(m_Path));
        return false;
    }
    if (!QFileInfo(parent).isDir() && !createDir(parent))
        return false;
    if (!QDir(parent).mkdir(info.fileName())) {
        emit message(tr("unable to create dir %1").arg(path));
        return false;
    }
    addRollback(RollbackData(RollbackData::DIR_CREATE, path));
    return true;
}
