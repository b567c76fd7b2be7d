#pragma once
// Puts one new file in place: copy, unpack or patch into the installation,
// then verify the result's SHA-512. An installed file that gets replaced is
// first moved to a backup in the temporary directory, so undo brings it back.
// On success the file's undo records move to the list-wide list; on failure
// they are undone at once.
#include "composedtaskspecification.h"
#include "rollback.h"
#include "updatelists.h"

#include <QFileDevice>
#include <QStringList>

class Configuration;

class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileReplaceTaskSpecification(const ReplaceEntry &entry, RollbackDataList *listRollback, Configuration *config,
                                 QObject *parent, qreal weight);

    void execute() override;

    // Files named like this (without folder) or with this complete suffix
    // get the execute permission once replaced.
    static const QStringList executableFileNames;
    static const QStringList executableSuffixes;
    static bool needsExecutePermission(const QString &path);
    // Mode 0755: everyone may read and run, only the owner may write, so no
    // other user of the machine can change an installed program.
    static QFileDevice::Permissions executablePermissions();

protected:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    void makeSingleFileExecutable(const QString &path);

    ReplaceEntry m_Entry;
    RollbackDataList *m_ListRollback; // not owned: the list-wide undo
    RollbackDataList m_RollbackList;  // this file's undo
    Configuration *m_Config;          // not owned
    QString m_Destination;
    QString m_BackupPath; // where the installed file is moved aside, if it exists
};
