/*
 * Runs a task between the begin and the end of its journal, as the main task of an update would.
 */
#include "journalowner.h"

#include "taskprobe.h"

#include <gtest/gtest.h>

namespace vm3test {

qint32 JournalOwner::run(TaskSpecification *task, QStringList *messages, QStringList *errors)
{
    TaskProbe probe(task);
    if (!m_Journal.begin()) {
        ADD_FAILURE() << "journal not begun: " << m_Journal.errorString().toStdString();
        // TASK_IDLE marks a run that never started.
        return TaskSpecification::TASK_IDLE;
    }
    const qint32 state = probe.run();
    // Records are read after the task ends but before commit or rollback, so they show what the
    // run itself wrote.
    records = ReplaceJournal::readRecords(ReplaceJournal::journalPath(m_Journal.installDir()));
    if (state == TaskSpecification::TASK_FINISHED) {
        EXPECT_TRUE(m_Journal.commit()) << m_Journal.errorString().toStdString();
    } else {
        m_Journal.rollback(task);
    }
    if (messages)
        *messages = probe.messages;
    if (errors)
        *errors = probe.errors;
    return state;
}

} // namespace vm3test
