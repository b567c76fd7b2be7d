#pragma once
// Deletes the paths of the deletion list one after the other; a path that
// cannot be deleted is not an error. The deletions join the journal of the
// file replacement (each path is moved aside to a backup), so that they are
// undone with it; the journal's owner, the main task, commits it once this
// list has finished (maintaskspecification.h).
#include "composedtaskspecification.h"
#include "updatelists.h"

class Configuration;
class ReplaceJournal;

class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileDeleteListTaskSpecification(const QList<DeleteEntry> *entries, Configuration *config, QObject *parent,
                                    qreal weight, ReplaceJournal *journal);

    void execute() override;

private:
    const QList<DeleteEntry> *m_Entries; // not owned
    Configuration *m_Config;             // not owned
    ReplaceJournal *m_Journal;           // not owned, begun
};
