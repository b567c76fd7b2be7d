/*
 * Checks the task base class's behaviour as seen from outside. It covers the order of signals when
 * a task finishes, and how failing and cancelling share one signal but leave different states. It
 * also covers which states make a task react to another task's cancellation, what a bare cancel
 * request does to a leaf, and the signals' metadata and queued delivery. Most tests drive a
 * ScriptedTask: its execute only moves it to running, and its finish, fail, cancelNow and report
 * call the protected setters directly, so each outcome comes from the base class alone. Scenarios
 * that conclude a task first make it running, through execute or forceState.
 */
#include "testtasks.h"

#include "signalwait.h"

#include <QMetaMethod>
#include <QMetaType>
#include <QSignalSpy>
#include <gtest/gtest.h>

TEST(TaskSpecification, FinishingReportsTheFullWeightBeforeFinished)
{
    // Weight 0.25 makes the final progress distinguishable from 1.0: finishing reports the task's
    // whole weight, so the progress signal must carry 0.25.
    ScriptedTask task("t", nullptr, nullptr, 0.25);
    QStringList order;
    QObject::connect(&task, &TaskSpecification::updateProgress,
                     [&](qreal p) { order << QString("progress %1").arg(p); });
    // Comparing the argument to &task checks that finished carries the emitting task itself, not
    // some other pointer.
    QObject::connect(&task, &TaskSpecification::finished,
                     [&](TaskSpecification *t) { order << (t == &task ? "finished self" : "finished other"); });
    task.execute();
    task.finish();
    // Progress is expected before finished, so a listener on finished already sees the final
    // value.
    EXPECT_EQ(order, QStringList({"progress 0.25", "finished self"}));
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FINISHED);
    EXPECT_DOUBLE_EQ(task.progress(), 0.25);
}

TEST(TaskSpecification, FailureAndCancellationShareTheSignalAndDifferInState)
{
    // The same scenario runs once failing and once cancelling, to show that both end through
    // canceled and neither emits finished.
    for (bool fail : {true, false}) {
        ScriptedTask task("t", nullptr, nullptr, 1.0);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        // Half the weight is reported first, so the later check can show that concluding leaves
        // the progress at 0.5.
        task.report(0.5);
        fail ? task.fail() : task.cancelNow();
        ASSERT_EQ(canceled.count(), 1);
        EXPECT_EQ(canceled.first().at(0).value<TaskSpecification *>(), &task);
        EXPECT_EQ(finished.count(), 0);
        // The raw states 3 and 4 are the ones reached after fail and after cancelNow respectively.
        EXPECT_EQ(task.state(), fail ? 3 : 4);
        EXPECT_DOUBLE_EQ(task.progress(), 0.5) << "progress is never lowered";
    }
}

TEST(TaskSpecification, OnlyARunningTaskReactsToAnotherTasksCancellation)
{
    // This task stands for the other, cancelled task; each case builds a fresh task, so one case's
    // state cannot carry into the next.
    ScriptedTask other("other", nullptr);
    const struct {
        const char *what;
        qint32 state;
        bool aboutItself;
        bool reacts;
    } cases[] = {
        {"running, other task", TaskSpecification::TASK_RUNNING, false, true},
        {"running, itself", TaskSpecification::TASK_RUNNING, true, false},
        {"idle", TaskSpecification::TASK_IDLE, false, false},
        {"finished", TaskSpecification::TASK_FINISHED, false, false},
        {"failed", TaskSpecification::TASK_FAILED, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTask task("t", nullptr);
        // forceState writes the state directly without execute or any setter, so idle and
        // concluded states are reached without emitting signals.
        task.forceState(c.state);
        TaskSpecification *cancelled = c.aboutItself ? static_cast<TaskSpecification *>(&task) : &other;
        // The slot is invoked by name through the meta-object, so it must be invokable with a
        // TaskSpecification pointer argument. ScriptedTask's handleOtherTaskCancelled records the
        // pointer, and it is expected to be reached only for a running task whose argument is not
        // itself.
        ASSERT_TRUE(QMetaObject::invokeMethod(&task, "onOtherTaskCancelled", Q_ARG(TaskSpecification *, cancelled)));
        EXPECT_EQ(task.othersCancelled.size(), c.reacts ? 1 : 0);
    }
}

TEST(TaskSpecification, CancelOfAPlainLeafOnlyRaisesTheFlag)
{
    // A minimal subclass overriding neither cancel nor getDownloadProgress, so the base
    // implementations are what get checked.
    struct Plain : TaskSpecification {
        Plain() : TaskSpecification(nullptr, 1.0) {}
        void execute() override { m_State = TASK_RUNNING; }
    } task;
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    // On a plain leaf, cancel only records the request: the state stays running and canceled is
    // not emitted.
    task.cancel();
    EXPECT_TRUE(task.isCancelRequested());
    EXPECT_EQ(task.state(), TaskSpecification::TASK_RUNNING);
    EXPECT_EQ(canceled.count(), 0);

    // The out-values start at 9 and true, so the check fails if the base implementation leaves
    // them untouched; it must overwrite them with zeros and false.
    quint64 done = 9, total = 9, speed = 9;
    bool downloading = true;
    task.getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(done + total + speed, 0u);
    EXPECT_FALSE(downloading);
}

TEST(TaskSpecification, SignalsCarryTheirParameterNamesAndQueueTheTaskPointer)
{
    const QMetaObject &meta = TaskSpecification::staticMetaObject;
    const struct {
        const char *signature;
        QByteArray parameter;
    } signals_[] = {
        {"error(QString)", "errorMessage"},   {"updateProgress(qreal)", "doneFrac"},
        {"message(QString)", "message"},      {"finished(TaskSpecification*)", {}},
        {"canceled(TaskSpecification*)", {}}, {"otherTaskCancelled(TaskSpecification*)", {}},
    };
    // Each signal must exist under its exact normalized signature. The first parameter's name is
    // compared only where the table gives one; the pointer-carrying signals are checked for
    // existence alone.
    for (const auto &s : signals_) {
        SCOPED_TRACE(s.signature);
        const int index = meta.indexOfSignal(s.signature);
        ASSERT_GE(index, 0);
        if (!s.parameter.isEmpty()) {
            EXPECT_EQ(meta.method(index).parameterNames().value(0), s.parameter);
        }
    }

    ScriptedTask task("t", nullptr);
    // The pointer type must be registered with the meta-type system, otherwise a queued connection
    // could not carry the argument.
    EXPECT_NE(QMetaType::type("TaskSpecification*"), int(QMetaType::UnknownType));
    QObject receiver;
    TaskSpecification *received = nullptr;
    QObject::connect(
        &task, &TaskSpecification::finished, &receiver, [&](TaskSpecification *t) { received = t; },
        Qt::QueuedConnection);
    task.execute();
    task.finish();
    // Right after finish the receiver has not yet run, which shows the connection is queued; the
    // next line waits for the pointer to arrive.
    EXPECT_EQ(received, nullptr) << "queued";
    ASSERT_TRUE(vm3test::waitUntil([&] { return received != nullptr; }));
    EXPECT_EQ(received, &task);
}
