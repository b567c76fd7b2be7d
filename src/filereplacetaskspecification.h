#pragma once
// Puts one new file in place: copy, unpack or patch to a staging name beside
// the installed file, verify the result's SHA-512, then rename it over the
// installed file through the update's journal (which keeps the old one until
// the update commits), so the installed path is never missing or half
// written. A patch that fails, or whose result does not match, falls back to
// downloading the file's packed form. The file's own undo list only takes
// back its staged file, at once, when a step fails (or before the fallback);
// what was renamed into the installation is the journal's to undo.
#include "composedtaskspecification.h"
#include "rollback.h"
#include "updatelists.h"

#include <QFileDevice>
#include <QStringList>

class Configuration;
class QNetworkAccessManager;
class ReplaceJournal;

class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // journal: the update's, already begun; the task records into it and
    // leaves its commit or rollback to the journal's owner (the main task).
    // The network serves the fallback from a failed patch.
    FileReplaceTaskSpecification(const ReplaceEntry &entry, Configuration *config, QObject *parent, qreal weight,
                                 ReplaceJournal *journal, QNetworkAccessManager *network);

    void execute() override;

    // Mode 0755, for the files vm3release::needsExecutePermission names:
    // everyone may read and run, only the owner may write, so no other user
    // of the machine can change an installed program.
    static QFileDevice::Permissions executablePermissions();

protected:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    void addUnpackSteps(const QString &source);
    void addCheckAndInstallSteps();
    // The step that failed; the steps run one after the other, so there is at most one.
    TaskSpecification *failedStep() const;
    bool installStepFailed() const;
    bool canFallBackToContainer() const;
    void fallBackToContainer();
    bool reportWriteFailure();
    void makeSingleFileExecutable(const QString &path);

    ReplaceEntry m_Entry;
    RollbackDataList m_RollbackList;  // this file's staged file
    Configuration *m_Config;          // not owned
    ReplaceJournal *m_Journal;        // not owned, begun
    QNetworkAccessManager *m_Network; // not owned
    QString m_Destination;
    QString m_StagedPath;
    bool m_FellBack = false;
};
