#pragma once
// The part the main task plays in an update, for a replacement or deletion
// list run on its own: the update's journal is begun before the task runs
// and, once the task has ended, committed when it finished or rolled back
// otherwise, with the task as the one who hears the rollback's warnings.
#include "replacejournal.h"
#include "taskspecification.h"

#include <QList>
#include <QStringList>

namespace vm3test {

class JournalOwner
{
public:
    explicit JournalOwner(const QString &installDir) : m_Journal(installDir) {}

    // For the task's constructor.
    ReplaceJournal *journal() { return &m_Journal; }

    // Begins the journal, runs task to its end and ends the journal; returns
    // the task's state and, where asked, what it reported (the rollback's
    // warnings included).
    qint32 run(TaskSpecification *task, QStringList *messages = nullptr, QStringList *errors = nullptr);

    // The journal's records as the run left them, read before its end.
    QList<ReplaceJournal::Record> records;

private:
    ReplaceJournal m_Journal;
};

} // namespace vm3test
