/*
 * Tests ASyncTaskSpecification and SlowFileOpSpecification by giving them a TracedFunc worker
 * whose behaviour is scripted through a shared WorkerTrace. The specification makes the worker in
 * createFunc and runs it off the GUI thread. The worker's signals and its runResult come back to
 * the task through queued connections. Tests step in time with the worker through the trace's
 * semaphore and with the task through its resultsDelivered counter, which rises only after the
 * specification's own runResult slot has run. Together the tests cover signal order and thread,
 * progress scaled by weight, failure on false, cancellation, ignored late results, worker deletion
 * and the rollback records of file operations.
 */
#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "rollback.h"
#include "slowfileopfunc.h"
#include "slowfileopspecification.h"
#include "testtasks.h"

#include "signalwait.h"

#include <QAtomicPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <memory>

using vm3test::waitForCount;
using vm3test::waitUntil;

namespace {

// What a worker did, shared between the test and the pool thread. The test
// keeps it alive until the worker has been deleted.
struct WorkerTrace {
    // The worker stores its thread with release order; tests read it with acquire to learn that
    // run has begun.
    QAtomicPointer<QThread> runThread;
    // Raised in TracedFunc's destructor; workerGone waits for exactly one deletion.
    QAtomicInt deleted;
    QSemaphore gate; // released by the test when the worker may return
    // When true, run blocks on the gate until the test releases it, which holds the worker in the
    // middle of its run.
    bool waitForGate = false;
    bool result = true;
    qreal progress = -1; // emitted before returning when >= 0
    // Each is emitted only when non-empty.
    QString message, error;
};

class TracedFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    TracedFunc(WorkerTrace *trace, const QString &source, const QString &target)
        : SlowFileOpFunc(source, target), m_Trace(trace)
    {}
    ~TracedFunc() override { m_Trace->deleted.ref(); }
    bool run() override
    {
        // Stored before blocking, so a test can see that the worker started while it still waits
        // at the gate.
        m_Trace->runThread.storeRelease(QThread::currentThread());
        // Signals follow the gate in a fixed order (message, error, progress), the order the first
        // test expects.
        if (m_Trace->waitForGate)
            m_Trace->gate.acquire();
        if (!m_Trace->message.isEmpty())
            emit message(m_Trace->message);
        if (!m_Trace->error.isEmpty())
            emit error(m_Trace->error);
        if (m_Trace->progress >= 0)
            emit progress(m_Trace->progress);
        return m_Trace->result;
    }

private:
    WorkerTrace *m_Trace;
};

// An asynchronous task around TracedFunc that tells the test when the
// worker's result has been delivered to the GUI thread.
class TracedTask : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    TracedTask(WorkerTrace *trace, qreal weight) : ASyncTaskSpecification(nullptr, weight), m_Trace(trace) {}
    // Exposes the protected setFailed, so a test can conclude the task while its worker still
    // runs.
    void failNow() { setFailed(); }
    int resultsDelivered = 0;

protected:
    ASyncFunc *createFunc() override { return new TracedFunc(m_Trace, "src", "dst"); }
    // Both connections are queued to the same receiver, so their events arrive in connection
    // order: once resultsDelivered rises, the task has already handled the result.
    void connectFunc(ASyncFunc *func) override
    {
        ASyncTaskSpecification::connectFunc(func);
        // Connected after the task's own slot, so it is delivered after it.
        connect(
            func, &ASyncFunc::runResult, this, [this] { ++resultsDelivered; }, Qt::QueuedConnection);
    }

private:
    WorkerTrace *m_Trace;
};

class TracedFileOp : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    // Failure text "copying failed", paths /in/a to /out/a and weight 1.0 are fixed; the rollback
    // list may be null.
    TracedFileOp(WorkerTrace *trace, RollbackDataList *list)
        : SlowFileOpSpecification("copying failed", list, "/in/a", "/out/a", nullptr, 1.0), m_Trace(trace)
    {}
    void failNow() { setFailed(); }
    int resultsDelivered = 0;

protected:
    ASyncFunc *createFunc() override { return new TracedFunc(m_Trace, m_SourcePath, m_TargetPath); }
    void connectFunc(ASyncFunc *func) override
    {
        SlowFileOpSpecification::connectFunc(func);
        connect(
            func, &ASyncFunc::runResult, this, [this] { ++resultsDelivered; }, Qt::QueuedConnection);
    }

private:
    WorkerTrace *m_Trace;
};

bool workerGone(WorkerTrace &trace)
{
    // Waiting for exactly 1 also catches a worker deleted twice.
    return waitUntil([&] { return trace.deleted.loadAcquire() == 1; });
}

} // namespace

TEST(ASyncTask, WorkerRunsOnThePoolAndReportsThroughTheGuiThread)
{
    WorkerTrace trace;
    trace.message = "checking";
    trace.error = "bad signature";
    trace.progress = 0.5;
    TracedTask task(&trace, 0.4);
    QStringList order;
    QThread *gui = QThread::currentThread();
    bool allInGuiThread = true;
    // Records each signal in order and notes whether every slot ran in the GUI thread.
    auto note = [&](const QString &what) {
        order << what;
        allInGuiThread = allInGuiThread && QThread::currentThread() == gui;
    };
    QObject::connect(&task, &TaskSpecification::message, [&](const QString &m) { note("message " + m); });
    QObject::connect(&task, &TaskSpecification::error, [&](const QString &e) { note("error " + e); });
    QObject::connect(&task, &TaskSpecification::updateProgress, [&](qreal p) { note(QString("progress %1").arg(p)); });
    QObject::connect(&task, &TaskSpecification::finished, [&] { note("finished"); });

    // execute returns at once with the task running; the worker's result arrives later through the
    // event loop.
    task.execute();
    EXPECT_EQ(task.state(), TaskSpecification::TASK_RUNNING);
    ASSERT_TRUE(waitUntil([&] { return task.resultsDelivered == 1; }));

    // Progress is scaled by the task's weight: the worker's 0.5 arrives as 0.2 (0.5 × 0.4), and
    // finishing reports the full weight, 0.4.
    EXPECT_EQ(order,
              QStringList({"message checking", "error bad signature", "progress 0.2", "progress 0.4", "finished"}));
    EXPECT_TRUE(allInGuiThread);
    EXPECT_NE(trace.runThread.loadAcquire(), gui);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(workerGone(trace)) << "the worker is deleted after its run";
}

TEST(ASyncTask, FalseFromTheWorkerFailsTheTask)
{
    WorkerTrace trace;
    trace.result = false;
    TracedTask task(&trace, 1.0);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    ASSERT_TRUE(waitForCount(canceled, 1));
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FAILED);
    // A failed task reports no progress, whatever its weight.
    EXPECT_DOUBLE_EQ(task.progress(), 0.0);
    EXPECT_TRUE(workerGone(trace));
}

TEST(ASyncTask, CancelDoesNotInterruptTheWorker)
{
    WorkerTrace trace;
    trace.waitForGate = true;
    TracedTask task(&trace, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    task.cancel();
    // The slot is invoked by name. Like cancel, it only marks a request: the worker stays blocked,
    // and once released, the task finishes normally.
    QMetaObject::invokeMethod(&task, "onOtherTaskCancelled", Q_ARG(TaskSpecification *, nullptr));
    EXPECT_TRUE(task.isCancelRequested());
    EXPECT_EQ(task.state(), TaskSpecification::TASK_RUNNING);
    trace.gate.release();
    ASSERT_TRUE(waitForCount(finished, 1));
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(workerGone(trace));
}

TEST(ASyncTask, AResultAfterTheTaskConcludedIsIgnored)
{
    WorkerTrace trace;
    trace.waitForGate = true;
    trace.progress = 0.9;
    trace.message = "late text";
    TracedTask task(&trace, 0.5);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    task.execute();
    // Failing the task emits canceled at once, before the worker has returned.
    task.failNow();
    ASSERT_EQ(canceled.count(), 1);

    trace.gate.release();
    ASSERT_TRUE(waitUntil([&] { return task.resultsDelivered == 1; }));
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(canceled.count(), 1);
    // The worker's 0.9 and "late text" arrive after the task has concluded and are dropped.
    EXPECT_EQ(progress.count(), 0) << "a concluded task's progress does not move";
    EXPECT_TRUE(workerGone(trace));
}

TEST(ASyncTask, DeletingTheTaskWhileTheWorkerRunsIsSafe)
{
    WorkerTrace trace;
    trace.waitForGate = true;
    trace.progress = 0.5;
    auto *task = new TracedTask(&trace, 1.0);
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return trace.runThread.loadAcquire() != nullptr; }));
    // The task goes while its worker is blocked in run. The worker must still be deleted, and the
    // queued results must not reach the freed task.
    delete task;
    trace.gate.release();
    ASSERT_TRUE(workerGone(trace));
    // Waiting for the pool and then processing events flushes whatever the worker queued; the test
    // passes if nothing touches the deleted task.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents(); // nothing may be delivered to the deleted task
}

TEST(ASyncTask, SeveralRunAtOnceUnderAComposedTask)
{
    const int count = 6;
    WorkerTrace traces[count];
    TestComposedTask composed(3);
    for (int i = 0; i < count; ++i) {
        traces[i].progress = 0.5;
        // Each weight is 1/6, so the six finished weights add up to the composed task's 1.0.
        // Parenting makes the composed task free them.
        auto *task = new TracedTask(&traces[i], 1.0 / count);
        task->setParent(&composed);
        composed.plan(task);
    }
    QSignalSpy finished(&composed, &TaskSpecification::finished);
    composed.execute();
    ASSERT_TRUE(waitForCount(finished, 1));
    EXPECT_DOUBLE_EQ(composed.progress(), 1.0);
    for (WorkerTrace &trace : traces)
        EXPECT_TRUE(workerGone(trace));
}

TEST(SlowFileOp, RecordsTheCreatedFileOnlyOnSuccessAndWithAList)
{
    const struct {
        const char *what;
        bool ok;
        bool withList;
        int records;
        QStringList messages;
        qint32 state;
    } cases[] = {
        {"success with list", true, true, 1, {}, TaskSpecification::TASK_FINISHED},
        {"success without list", true, false, 0, {}, TaskSpecification::TASK_FINISHED},
        {"failure with list", false, true, 0, {"copying failed"}, TaskSpecification::TASK_FAILED},
        {"failure without list", false, false, 0, {"copying failed"}, TaskSpecification::TASK_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WorkerTrace trace;
        trace.result = c.ok;
        RollbackDataList list;
        // The list starts with one entry, so a size of 1 + records shows that entries are only
        // appended.
        list.append(RollbackData(RollbackData::DIR_CREATE, "/out"));
        // A null list means the file operation records nothing even on success.
        TracedFileOp task(&trace, c.withList ? &list : nullptr);
        QStringList messages;
        QObject::connect(&task, &TaskSpecification::message, [&](const QString &m) { messages << m; });
        task.execute();
        ASSERT_TRUE(waitUntil([&] { return task.resultsDelivered == 1; }));
        EXPECT_EQ(task.state(), c.state);
        EXPECT_EQ(messages, c.messages);
        ASSERT_EQ(list.size(), 1 + c.records);
        if (c.records) {
            EXPECT_EQ(list.last(), RollbackData(RollbackData::FILE_CREATE, "/out/a"));
        }
        EXPECT_TRUE(workerGone(trace));
    }
}

TEST(SlowFileOp, ALateSuccessIsStillRecordedForUndoButReportsNothing)
{
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "late success" : "late failure");
        WorkerTrace trace;
        trace.waitForGate = true;
        trace.result = ok;
        RollbackDataList list;
        TracedFileOp task(&trace, &list);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        // The task concludes before the worker returns. A successful late result still appends
        // FILE_CREATE, but neither message is emitted.
        task.failNow();
        trace.gate.release();
        ASSERT_TRUE(waitUntil([&] { return task.resultsDelivered == 1; }));
        // The file exists on disk whatever became of the task: undo must know it.
        EXPECT_EQ(list.size(), ok ? 1 : 0);
        EXPECT_EQ(messages.count(), 0);
        EXPECT_EQ(task.state(), TaskSpecification::TASK_FAILED);
        EXPECT_TRUE(workerGone(trace));
    }
}

TEST(SlowFileOp, BothFormsKeepTheirPaths)
{
    struct Probe : SlowFileOpFunc {
        using SlowFileOpFunc::SlowFileOpFunc;
        bool run() override { return true; }
        // The local subclass exposes the protected paths; the two-path constructor leaves the
        // middle path empty.
        QStringList paths() const { return {m_SourcePath, m_MiddlePath, m_TargetPath}; }
    };
    EXPECT_EQ(Probe("a", "b").paths(), QStringList({"a", "", "b"}));
    EXPECT_EQ(Probe("a", "p", "b").paths(), QStringList({"a", "p", "b"}));

    WorkerTrace trace;
    TracedFileOp twoPaths(&trace, nullptr);
    EXPECT_EQ(twoPaths.sourcePath(), "/in/a");
    EXPECT_TRUE(twoPaths.middlePath().isEmpty());
    EXPECT_EQ(twoPaths.targetPath(), "/out/a");
    struct ThreePaths : SlowFileOpSpecification {
        // Arguments run: failure text, rollback list, source, middle, target, then weight last.
        // createFunc returns null because this task is never executed.
        ThreePaths() : SlowFileOpSpecification("f", nullptr, "s", "m", "t", nullptr, 0.5) {}
        ASyncFunc *createFunc() override { return nullptr; }
    } threePaths;
    EXPECT_EQ(QStringList({threePaths.sourcePath(), threePaths.middlePath(), threePaths.targetPath()}),
              QStringList({"s", "m", "t"}));
    EXPECT_EQ(threePaths.failureMessage(), "f");
    EXPECT_DOUBLE_EQ(threePaths.weight(), 0.5);
}

#include "asynctask_test.moc"
