/*
 * Tests a file operation task that does its work inside execute() and concludes before returning.
 * It also checks that thousands of them under a composed parent run one after another without
 * nested execute() calls. CountingFastOp tracks execute() depth in a shared Nesting record and
 * replaces the operation with one that records a DIR_CREATE rollback entry and returns a scripted
 * result.
 */
#include "fastfileoptaskspecification.h"
#include "rollback.h"
#include "testtasks.h"

#include "signalwait.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <algorithm>

using vm3test::waitForCount;

namespace {

// Counts how deeply execute() calls are nested: a composed parent that
// started the next subtask from inside the previous one's conclusion would
// nest them.
struct Nesting {
    int current = 0;
    int deepest = 0;
    int executed = 0;
};

// Every instance shares one Nesting record, so depth and counts cover a whole batch.
class CountingFastOp : public FastFileOpTaskSpecification
{
public:
    CountingFastOp(Nesting *nesting, bool ok, RollbackDataList *list, QObject *parent)
        : FastFileOpTaskSpecification(QString("dir%1").arg(nesting->executed), list, parent, 0.001), m_Nesting(nesting),
          m_Ok(ok)
    {}
    void execute() override
    {
        ++m_Nesting->current;
        // deepest stays 1 only if no execute() ever ran inside another.
        m_Nesting->deepest = std::max(m_Nesting->deepest, m_Nesting->current);
        FastFileOpTaskSpecification::execute();
        --m_Nesting->current;
    }
    // Stays -1 until doOp runs, so a test can tell that doOp was never called.
    qint32 stateInsideDoOp = -1;

protected:
    bool doOp() override
    {
        stateInsideDoOp = m_State;
        ++m_Nesting->executed;
        // Recorded whether or not the operation succeeds, so the rollback list grows by one for
        // each executed op.
        addRollback(RollbackData(RollbackData::DIR_CREATE, m_Path));
        return m_Ok;
    }

private:
    Nesting *m_Nesting;
    bool m_Ok;
};

} // namespace

TEST(FastFileOp, ConcludesBeforeExecuteReturns)
{
    const struct {
        const char *what;
        bool ok;
        bool withList;
        qint32 state;
    } cases[] = {
        {"success with list", true, true, TaskSpecification::TASK_FINISHED},
        {"failure with list", false, true, TaskSpecification::TASK_FAILED},
        {"success without list", true, false, TaskSpecification::TASK_FINISHED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Nesting nesting;
        RollbackDataList list;
        CountingFastOp op(&nesting, c.ok, c.withList ? &list : nullptr, nullptr);
        QSignalSpy finished(&op, &TaskSpecification::finished);
        QSignalSpy canceled(&op, &TaskSpecification::canceled);
        op.execute();
        // doOp sees the task already running, and its conclusion is visible as soon as execute()
        // returns, with no event loop run.
        EXPECT_EQ(op.stateInsideDoOp, TaskSpecification::TASK_RUNNING);
        EXPECT_EQ(op.state(), c.state);
        EXPECT_EQ(finished.count(), c.ok ? 1 : 0);
        // A failed operation is reported through canceled, with state TASK_FAILED.
        EXPECT_EQ(canceled.count(), c.ok ? 0 : 1);
        // Without a list, addRollback has nowhere to record the entry.
        EXPECT_EQ(list.size(), c.withList ? 1 : 0);
    }
}

TEST(FastFileOp, ThousandsInAComposedTaskRunWithoutNesting)
{
    const int count = 5000;
    const struct {
        const char *what;
        int maxParallel;
        int failAt; // -1: none fails
        qint32 state;
        int executed;
    } cases[] = {
        {"one at a time", 1, -1, TaskSpecification::TASK_FINISHED, count},
        {"four at a time", 4, -1, TaskSpecification::TASK_FINISHED, count},
        {"one fails midway", 2, 2500, TaskSpecification::TASK_FAILED, 2501},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Nesting nesting;
        RollbackDataList list;
        TestComposedTask composed(c.maxParallel);
        for (int i = 0; i < count; ++i)
            composed.plan(new CountingFastOp(&nesting, i != c.failAt, &list, &composed));
        // A run that fails concludes through canceled, so the spy watches that signal instead.
        QSignalSpy concluded(&composed, c.failAt < 0 ? &TaskSpecification::finished : &TaskSpecification::canceled);
        composed.execute();
        ASSERT_TRUE(waitForCount(concluded, 1));
        QCoreApplication::processEvents();
        EXPECT_EQ(nesting.deepest, 1);
        // For the failing case, 2501 means ops 0 through 2500 ran and none after the failing one.
        EXPECT_EQ(nesting.executed, c.executed);
        EXPECT_EQ(list.size(), c.executed);
        EXPECT_EQ(composed.state(), c.state);
        EXPECT_EQ(concluded.count(), 1);
        EXPECT_EQ(composed.subtasksDoneCount, 1);
    }
}
