#pragma once
// Deletes the paths of the deletion list one after the other; a path that
// cannot be deleted is not an error. With the journal of the file
// replacement, the deletions join it, and the list ends the update's
// journalled part: it commits the journal when every deletion is done and
// rolls everything back (files and deletions) when it fails or is cancelled.
#include "composedtaskspecification.h"
#include "updatelists.h"

class Configuration;
class ReplaceJournal;

class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileDeleteListTaskSpecification(const QList<DeleteEntry> *entries, Configuration *config, QObject *parent,
                                    qreal weight, ReplaceJournal *journal = nullptr);

    void execute() override;

protected:
    void subtasksDone() override;

private:
    const QList<DeleteEntry> *m_Entries; // not owned
    Configuration *m_Config;             // not owned
    ReplaceJournal *m_Journal;           // not owned, may be null
};
