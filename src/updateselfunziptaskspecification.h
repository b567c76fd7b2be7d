#pragma once
// Stages a complete new updater in the temporary directory, laid out like the
// installation, for the second step of an updater update; writes nothing
// into the installation and undoes nothing.
#include "composedtaskspecification.h"
#include "updatelists.h"

#include <QList>

class Configuration;

class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // stagedFiles: every file of the new updater with the product ini's
    // SHA-512; the staged tree is handed over only when all of them match.
    UpdateSelfUnzipTaskSpecification(const QList<ReplaceEntry> *replaceList, const QList<StagedFile> *stagedFiles,
                                     Configuration *config, QObject *parent, qreal weight);

    void execute() override;

protected:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    bool copyTranslations(const QString &stagedBase);
    void placePlainFile(const ReplaceEntry &entry);
    bool verifyStagedFiles();
    void rememberStatementForSecondStep(const QString &stagedBase);

    const QList<ReplaceEntry> *m_ReplaceList; // not owned
    const QList<StagedFile> *m_StagedFiles;   // not owned
    Configuration *m_Config;                  // not owned
};
