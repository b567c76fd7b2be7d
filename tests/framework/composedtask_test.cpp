/*
 * Tests a composed task that starts its planned subtasks from the event loop, keeps at most a
 * given number running, and concludes exactly once as finished, failed or cancelled. Tree builds
 * such a task with ScriptedTask children that append their starts to a shared journal, so each
 * test finishes, fails or cancels children by hand and then reads back the order of starts.
 * waitUntil and waitForCount run the event loop until a condition or signal count is reached, and
 * drainEvents delivers queued work before states are checked. Other cases cover failure broadcasts
 * to running siblings, hooks between subtasks, weighted progress, download figures summed over
 * nested trees, forwarding of texts and deferred deletion of subtasks.
 */
#include "testtasks.h"

#include "signalwait.h"

#include <QPointer>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using vm3test::waitForCount;
using vm3test::waitUntil;

namespace {

// Delivers everything already posted (queued starts included) without waiting.
void drainEvents()
{
    // Several passes are made so that events posted while earlier ones are handled are delivered
    // too, such as a conclusion that queues the next start.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

struct Tree {
    // Each child appends "start <name>" here when it starts, so the size of the list is the number
    // of starts so far.
    TaskJournal journal;
    // Owned by the Tree and passed to each child as its QObject parent.
    std::unique_ptr<TestComposedTask> composed;
    // Non-owning pointers in plan order, so tasks[i] is the child named "Ti".
    QList<ScriptedTask *> tasks;

    // ownWeight scales the children's weighted sum: with weights {0.1, 0.05, 0.4} and ownWeight
    // 0.5, one finished 0.1 child gives 0.05.
    Tree(int maxParallel, const QList<qreal> &weights, qreal ownWeight = 1.0)
        : composed(new TestComposedTask(maxParallel, nullptr, ownWeight))
    {
        for (int i = 0; i < weights.size(); ++i) {
            auto *task = new ScriptedTask(QString("T%1").arg(i), &journal, composed.get(), weights[i]);
            tasks << task;
            // Only queues the child; nothing starts until execute() and a pass of the event loop.
            composed->plan(task);
        }
    }
    // Returns the result of waitUntil, so tests wrap it in ASSERT_TRUE to stop instead of reading
    // a journal that is too short.
    bool startedCount(int n)
    {
        return waitUntil([&] { return journal.entries.size() >= n; });
    }
};

} // namespace

TEST(ComposedTask, RunsFiveSubtasksTwoAtATimeFromTheEventLoopAndConcludesOnce)
{
    Tree tree(2, {0.2, 0.2, 0.2, 0.2, 0.2});
    auto &tasks = tree.tasks;
    QSignalSpy finished(tree.composed.get(), &TaskSpecification::finished);
    QSignalSpy canceled(tree.composed.get(), &TaskSpecification::canceled);

    // execute() only switches the composed task to running; the first two starts are queued, which
    // is why the journal is still empty on the next lines.
    tree.composed->execute();
    EXPECT_EQ(tree.composed->state(), TaskSpecification::TASK_RUNNING);
    EXPECT_TRUE(tree.journal.entries.isEmpty()) << "subtasks must be started from the event loop";

    ASSERT_TRUE(tree.startedCount(2));
    drainEvents();
    EXPECT_EQ(tree.journal.entries, QStringList({"start T0", "start T1"}));

    // Each success queues exactly one further start; none happens inside the
    // conclusion of the previous subtask.
    tasks[1]->finish();
    EXPECT_EQ(tree.journal.entries.size(), 2);
    ASSERT_TRUE(tree.startedCount(3));
    tasks[0]->finish();
    ASSERT_TRUE(tree.startedCount(4));
    drainEvents();
    EXPECT_EQ(tree.journal.entries, QStringList({"start T0", "start T1", "start T2", "start T3"}));
    // T2 and T3 now fill both parallel slots.
    EXPECT_EQ(tree.composed->runningCount(), 2);

    tasks[3]->finish();
    ASSERT_TRUE(tree.startedCount(5));
    tasks[2]->finish();
    tasks[4]->finish();
    // All five children have succeeded, but the composed task stays running until the event loop
    // delivers its own conclusion.
    EXPECT_EQ(tree.composed->state(), TaskSpecification::TASK_RUNNING) << "conclusion comes from the event loop";
    ASSERT_TRUE(waitForCount(finished, 1));
    drainEvents();

    EXPECT_EQ(tree.journal.entries.last(), "start T4");
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.first().at(0).value<TaskSpecification *>(), tree.composed.get());
    EXPECT_EQ(canceled.count(), 0);
    // subtasksDone ran exactly once, even though five children concluded.
    EXPECT_EQ(tree.composed->subtasksDoneCount, 1);
    EXPECT_EQ(tree.composed->state(), TaskSpecification::TASK_FINISHED);
    // Five weights of 0.2 add up to 1.0, scaled by the default own weight of 1.0.
    EXPECT_DOUBLE_EQ(tree.composed->progress(), 1.0);
    for (ScriptedTask *task : tasks)
        EXPECT_EQ(task->executeCount, 1) << task->name.toStdString();
}

TEST(ComposedTask, FailureWhileASiblingRunsBroadcastsOnceWaitsForItAndLeavesTheRestIdle)
{
    const struct {
        const char *how;
        std::function<void(ScriptedTask *)> endSibling;
    } siblingEnds[] = {
        {"sibling succeeds", [](ScriptedTask *t) { t->finish(); }},
        {"sibling fails too", [](ScriptedTask *t) { t->fail(); }},
        {"sibling is cancelled", [](ScriptedTask *t) { t->cancelNow(); }},
    };
    // Each way the running sibling ends must still leave the composed task failed, because the
    // failure of T1 came first.
    for (const auto &c : siblingEnds) {
        SCOPED_TRACE(c.how);
        Tree tree(2, {0.25, 0.25, 0.25, 0.25});
        auto &tasks = tree.tasks;
        QSignalSpy broadcast(tree.composed.get(), &TaskSpecification::otherTaskCancelled);
        QSignalSpy canceled(tree.composed.get(), &TaskSpecification::canceled);
        QSignalSpy finished(tree.composed.get(), &TaskSpecification::finished);
        tree.composed->execute();
        ASSERT_TRUE(tree.startedCount(2));

        // The failure emits otherTaskCancelled synchronously with T1 as its argument, and only T0,
        // the running sibling, receives it.
        tasks[1]->fail();
        ASSERT_EQ(broadcast.count(), 1);
        EXPECT_EQ(broadcast.first().at(0).value<TaskSpecification *>(), tasks[1]);
        EXPECT_EQ(tasks[0]->othersCancelled, QList<TaskSpecification *>({tasks[1]}));
        EXPECT_TRUE(tasks[1]->othersCancelled.isEmpty()) << "the failed task is not told about itself";
        EXPECT_TRUE(tasks[2]->othersCancelled.isEmpty()) << "idle tasks do not react";

        drainEvents();
        // T0 is still running, so no conclusion can happen yet, even after the event loop has run.
        EXPECT_EQ(tree.composed->state(), TaskSpecification::TASK_RUNNING) << "must wait for the running sibling";
        EXPECT_EQ(canceled.count(), 0);

        c.endSibling(tasks[0]);
        ASSERT_TRUE(waitForCount(canceled, 1));
        drainEvents();

        EXPECT_EQ(tree.composed->state(), TaskSpecification::TASK_FAILED);
        EXPECT_EQ(canceled.count(), 1);
        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(broadcast.count(), 1);
        // One conclusion only, although T1 and T0 both concluded.
        EXPECT_EQ(tree.composed->subtasksDoneCount, 1);
        // T2 and T3 were queued but never started, because the failure blocks further starts.
        for (int i : {2, 3}) {
            EXPECT_EQ(tasks[i]->executeCount, 0);
            EXPECT_EQ(tasks[i]->state(), TaskSpecification::TASK_IDLE);
        }
    }
}

TEST(ComposedTask, BroadcastIsPassedDownToTheSubtasksOfARunningComposedSibling)
{
    TaskJournal journal;
    TestComposedTask outer(2);
    // The inner composed task holds half of the outer weight and runs one child at a time.
    auto *inner = new TestComposedTask(1, &outer, 0.5);
    auto *deep = new ScriptedTask("deep", &journal, inner);
    inner->plan(deep);
    auto *failing = new ScriptedTask("failing", &journal, &outer, 0.5);
    outer.plan(inner);
    outer.plan(failing);
    QSignalSpy outerCanceled(&outer, &TaskSpecification::canceled);

    outer.execute();
    // Two entries means both "deep" inside inner and "failing" are running.
    ASSERT_TRUE(waitUntil([&] { return journal.entries.size() == 2; }));
    failing->fail();
    // The broadcast from the outer task passes through inner to its running child.
    EXPECT_EQ(deep->othersCancelled, QList<TaskSpecification *>({failing}));

    deep->finish();
    ASSERT_TRUE(waitForCount(outerCanceled, 1));
    // Inner itself succeeded because its only child finished, but the outer task still concludes
    // as failed.
    EXPECT_EQ(inner->state(), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(outer.state(), TaskSpecification::TASK_FAILED);
}

TEST(ComposedTask, CancelBeforeExecuteConcludesCancelledWithoutRunningAnything)
{
    Tree tree(2, {0.3, 0.3, 0.4});
    QSignalSpy canceled(tree.composed.get(), &TaskSpecification::canceled);
    // The composed task is idle, so the request is recorded but no child is told.
    tree.composed->cancel();
    for (ScriptedTask *task : tree.tasks)
        EXPECT_EQ(task->cancelCount, 0) << "cancel() is passed down only while running";

    // execute() after the cancel concludes as cancelled from the event loop and starts no child.
    tree.composed->execute();
    ASSERT_TRUE(waitForCount(canceled, 1));
    drainEvents();
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(tree.composed->state(), TaskSpecification::TASK_CANCELED);
    EXPECT_TRUE(tree.journal.entries.isEmpty());
    for (ScriptedTask *task : tree.tasks)
        EXPECT_EQ(task->state(), TaskSpecification::TASK_IDLE);
}

TEST(ComposedTask, CancelWhileRunningReachesEverySubtaskAndStopsFurtherStarts)
{
    Tree tree(1, {0.3, 0.3, 0.4});
    QSignalSpy canceled(tree.composed.get(), &TaskSpecification::canceled);
    tree.composed->execute();
    ASSERT_TRUE(tree.startedCount(1));

    // With one slot only T0 is running, yet every child, idle ones included, gets exactly one
    // cancel call.
    tree.composed->cancel();
    for (ScriptedTask *task : tree.tasks)
        EXPECT_EQ(task->cancelCount, 1) << task->name.toStdString();

    // The running subtask ignores the request and ends by its own logic.
    tree.tasks[0]->finish();
    ASSERT_TRUE(waitForCount(canceled, 1));
    drainEvents();
    EXPECT_EQ(tree.composed->state(), TaskSpecification::TASK_CANCELED);
    // T1 and T2 never start once cancel has been requested.
    EXPECT_EQ(tree.journal.entries, QStringList({"start T0"}));
    EXPECT_EQ(canceled.count(), 1);

    // Once concluded, cancel() no longer reaches the subtasks.
    tree.composed->cancel();
    EXPECT_EQ(tree.tasks[0]->cancelCount, 1);
}

// A subtask that concludes inside cancel(), as an aborted download does,
// including one that was never started.
class ConcludesOnCancel : public ScriptedTask
{
public:
    using ScriptedTask::ScriptedTask;
    void cancel() override
    {
        ScriptedTask::cancel();
        // Concluding here happens inside the parent's cancel(), while the parent is still going
        // through its children.
        setCanceled();
    }
};

TEST(ComposedTask, SubtasksConcludingInsideCancelAreCountedOnce)
{
    TaskJournal journal;
    TestComposedTask composed(1);
    auto *running = new ConcludesOnCancel("running", &journal, &composed);
    auto *waiting = new ConcludesOnCancel("waiting", &journal, &composed);
    auto *plain = new ScriptedTask("plain", &journal, &composed);
    composed.plan(running);
    composed.plan(waiting);
    composed.plan(plain);
    QSignalSpy canceled(&composed, &TaskSpecification::canceled);
    composed.execute();
    ASSERT_TRUE(waitUntil([&] { return !journal.entries.isEmpty(); }));

    composed.cancel();
    ASSERT_TRUE(waitForCount(canceled, 1));
    drainEvents();
    EXPECT_EQ(canceled.count(), 1);
    // Two children concluded inside cancel() and the composed task concluded later, yet
    // subtasksDone ran only once.
    EXPECT_EQ(composed.subtasksDoneCount, 1);
    EXPECT_EQ(composed.state(), TaskSpecification::TASK_CANCELED);
    EXPECT_EQ(journal.entries, QStringList({"start running"}));
    // Every subtask sits in exactly one of the bookkeeping lists.
    EXPECT_EQ(composed.doneCount(), 2);
    EXPECT_EQ(composed.waitingCount(), 1);
    EXPECT_EQ(composed.runningCount(), 0);

    // A second conclusion signal from a subtask changes nothing.
    running->cancelNow();
    drainEvents();
    EXPECT_EQ(composed.doneCount(), 2);
    EXPECT_EQ(canceled.count(), 1);
}

TEST(ComposedTask, WithoutSubtasksFinishesAtOnceWithItsWeight)
{
    TestComposedTask composed(3, nullptr, 0.3);
    QSignalSpy finished(&composed, &TaskSpecification::finished);
    composed.execute();
    // With nothing to run, the conclusion happens inside execute() itself, before any event is
    // processed.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(composed.state(), TaskSpecification::TASK_FINISHED);
    // Progress equals the own weight 0.3, as if all of its (no) children had finished.
    EXPECT_DOUBLE_EQ(composed.progress(), 0.3);
    drainEvents();
    EXPECT_EQ(finished.count(), 1);
}

// The hooks between subtasks see every start and every success in order;
// one that says no stops the run as a failure without a broadcast, and the
// subtask it held back never starts.
TEST(ComposedTask, HooksBetweenSubtasksSeeEachStepAndCanStopTheRunAsAFailure)
{
    const struct {
        const char *what;
        // Compared with "<when> <name>"; an empty value matches no call, so every hook answers
        // true.
        QString refusedAt; // hook entry that answers false; empty: none
        QStringList hookCalls;
        QList<qint32> states;
        qint32 result;
    } cases[] = {
        {"no refusal",
         {},
         {"starting T0", "finished T0", "starting T1", "finished T1", "starting T2", "finished T2"},
         {TaskSpecification::TASK_FINISHED, TaskSpecification::TASK_FINISHED, TaskSpecification::TASK_FINISHED},
         TaskSpecification::TASK_FINISHED},
        {"start refused",
         "starting T1",
         {"starting T0", "finished T0", "starting T1"},
         {TaskSpecification::TASK_FINISHED, TaskSpecification::TASK_IDLE, TaskSpecification::TASK_IDLE},
         TaskSpecification::TASK_FAILED},
        {"refused after a success",
         "finished T1",
         {"starting T0", "finished T0", "starting T1", "finished T1"},
         {TaskSpecification::TASK_FINISHED, TaskSpecification::TASK_FINISHED, TaskSpecification::TASK_IDLE},
         TaskSpecification::TASK_FAILED},
        {"refused after the last success",
         "finished T2",
         {"starting T0", "finished T0", "starting T1", "finished T1", "starting T2", "finished T2"},
         {TaskSpecification::TASK_FINISHED, TaskSpecification::TASK_FINISHED, TaskSpecification::TASK_FINISHED},
         TaskSpecification::TASK_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree(1, {0.3, 0.3, 0.4});
        QStringList hookCalls;
        // Builds a hook that captures its label by value and the log and current case by
        // reference, records each call, and returns false only for the entry named in refusedAt.
        auto hook = [&](const char *when) {
            return [&, when](TaskSpecification *task) {
                const QString call = QString(when) + " " + static_cast<ScriptedTask *>(task)->name;
                hookCalls << call;
                return call != c.refusedAt;
            };
        };
        tree.composed->starting = hook("starting");
        tree.composed->finishedHook = hook("finished");
        QSignalSpy broadcast(tree.composed.get(), &TaskSpecification::otherTaskCancelled);
        tree.composed->execute();
        // Every subtask that starts is finished by hand.
        for (int i = 0; i < tree.tasks.size(); ++i) {
            drainEvents();
            if (tree.tasks[i]->state() == TaskSpecification::TASK_RUNNING)
                tree.tasks[i]->finish();
        }
        drainEvents();

        EXPECT_EQ(hookCalls, c.hookCalls);
        for (int i = 0; i < tree.tasks.size(); ++i)
            EXPECT_EQ(tree.tasks[i]->state(), c.states[i]) << i;
        EXPECT_EQ(tree.composed->state(), c.result);
        // A refusal still ends in a single conclusion.
        EXPECT_EQ(tree.composed->subtasksDoneCount, 1);
        // A refusal by a hook fails the run without sending otherTaskCancelled.
        EXPECT_EQ(broadcast.count(), 0);
    }
}

TEST(ComposedTask, ProgressIsTheWeightedSumOfTheSubtasks)
{
    Tree tree(3, {0.1, 0.05, 0.4}, 0.5);
    auto &tasks = tree.tasks;
    QSignalSpy progress(tree.composed.get(), &TaskSpecification::updateProgress);
    tree.composed->execute();
    // Three updateProgress emissions during execute(), one for each child that is added.
    EXPECT_EQ(progress.count(), 3) << "adding a subtask reports progress";
    ASSERT_TRUE(tree.startedCount(3));

    tasks[0]->finish();
    // T0 adds its full weight 0.1, scaled by the own weight 0.5, giving 0.05.
    EXPECT_DOUBLE_EQ(progress.last().at(0).toDouble(), 0.1 * 0.5);
    // Half of a 0.4 weight is 0.2, so the composed task reports (0.1 + 0.2) * 0.5 = 0.15.
    tasks[2]->report(0.5);
    EXPECT_DOUBLE_EQ(tasks[2]->progress(), 0.2);
    EXPECT_DOUBLE_EQ(progress.last().at(0).toDouble(), (0.1 + 0.2) * 0.5);
    EXPECT_DOUBLE_EQ(tree.composed->progress(), (0.1 + 0.2) * 0.5);

    tasks[1]->finish();
    tasks[2]->finish();
    // All three weights add up to 0.55, and 0.55 * 0.5 = 0.275 before the composed task has
    // concluded.
    EXPECT_DOUBLE_EQ(tree.composed->progress(), (0.1 + 0.05 + 0.4) * 0.5);
    ASSERT_TRUE(waitUntil([&] { return tree.composed->state() == TaskSpecification::TASK_FINISHED; }));
    // After the conclusion the progress becomes the own weight 0.5, not the 0.275 summed from the
    // children.
    EXPECT_DOUBLE_EQ(tree.composed->progress(), 0.5);
}

TEST(ComposedTask, ProgressExceedsOneWhenSubtaskWeightsAddUpToMore)
{
    Tree tree(2, {0.7, 0.6});
    tree.composed->execute();
    ASSERT_TRUE(tree.startedCount(2));
    tree.tasks[0]->finish();
    tree.tasks[1]->finish();
    // Read right after the finishes, before the event loop concludes the task, so the sum 0.7 +
    // 0.6 shows unclamped.
    EXPECT_DOUBLE_EQ(tree.composed->progress(), 1.3);
}

TEST(ComposedTask, ProgressIsNotLoweredByAFailure)
{
    Tree tree(2, {0.5, 0.5});
    QSignalSpy canceled(tree.composed.get(), &TaskSpecification::canceled);
    tree.composed->execute();
    ASSERT_TRUE(tree.startedCount(2));
    tree.tasks[0]->finish();
    tree.tasks[1]->report(0.5);
    tree.tasks[1]->fail();
    ASSERT_TRUE(waitForCount(canceled, 1));
    // T0 gives 0.5 and half of T1's 0.5 gives 0.25; the failure keeps the total at 0.75.
    EXPECT_DOUBLE_EQ(tree.composed->progress(), 0.75);
}

TEST(ComposedTask, DownloadFiguresAreSummedOverTheTree)
{
    TaskJournal journal;
    TestComposedTask outer(1);
    auto *a = new ScriptedTask("a", &journal, &outer);
    a->setDownloadFigures(10, 100, 5, true);
    auto *unannounced = new ScriptedTask("unannounced", &journal, &outer);
    unannounced->setDownloadFigures(7, 0, 3, false);
    auto *inner = new TestComposedTask(1, &outer);
    auto *c = new ScriptedTask("c", &journal, inner);
    c->setDownloadFigures(20, 50, 0, false);
    auto *d = new ScriptedTask("d", &journal, inner);
    d->setDownloadFigures(0, 0, 4, false);
    // addSubtask attaches the children directly; nothing is executed in this test.
    for (TaskSpecification *t : {static_cast<TaskSpecification *>(a), static_cast<TaskSpecification *>(unannounced),
                                 static_cast<TaskSpecification *>(inner)})
        outer.addSubtask(t);
    inner->addSubtask(c);
    inner->addSubtask(d);

    const struct {
        const char *what;
        ComposedTaskSpecification *task;
        quint64 done, total, speed;
        bool downloading;
    } cases[] = {
        // An unannounced size contributes its speed but no bytes.
        {"whole tree", &outer, 30, 150, 12, true},
        {"inner, nothing downloading", inner, 20, 50, 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = true; // must be reset, not merely raised
        c.task->getDownloadProgress(done, total, speed, downloading);
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(speed, c.speed);
        EXPECT_EQ(downloading, c.downloading);
    }
}

TEST(ComposedTask, SubtasksResultFollowsTheStatesOfTheSubtasks)
{
    using TS = TaskSpecification;
    const struct {
        const char *what;
        QList<qint32> states;
        bool cancelRequested;
        bool otherCancelSent;
        qint32 result;
        qint32 concludesAs;
    } cases[] = {
        {"no subtasks", {}, false, false, TS::TASK_FINISHED, TS::TASK_FINISHED},
        {"all finished", {TS::TASK_FINISHED, TS::TASK_FINISHED}, false, false, TS::TASK_FINISHED, TS::TASK_FINISHED},
        {"all finished despite cancel", {TS::TASK_FINISHED}, true, false, TS::TASK_FINISHED, TS::TASK_FINISHED},
        {"a failure wins over an earlier cancel",
         {TS::TASK_CANCELED, TS::TASK_FAILED},
         false,
         false,
         TS::TASK_FAILED,
         TS::TASK_FAILED},
        {"a failure wins over a later cancel",
         {TS::TASK_FAILED, TS::TASK_CANCELED},
         true,
         true,
         TS::TASK_FAILED,
         TS::TASK_FAILED},
        {"a cancelled one",
         {TS::TASK_FINISHED, TS::TASK_CANCELED, TS::TASK_IDLE},
         false,
         true,
         TS::TASK_CANCELED,
         TS::TASK_CANCELED},
        {"unstarted after cancel",
         {TS::TASK_FINISHED, TS::TASK_IDLE},
         true,
         false,
         TS::TASK_CANCELED,
         TS::TASK_CANCELED},
        {"unstarted after cancel and broadcast", {TS::TASK_IDLE}, true, true, TS::TASK_CANCELED, TS::TASK_CANCELED},
        {"still running after broadcast",
         {TS::TASK_FINISHED, TS::TASK_RUNNING},
         false,
         true,
         TS::TASK_FAILED,
         TS::TASK_FAILED},
        {"unstarted without reason",
         {TS::TASK_FINISHED, TS::TASK_IDLE},
         false,
         false,
         TS::TASK_RUNNING,
         TS::TASK_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestComposedTask composed(1);
        for (qint32 state : c.states) {
            // No journal is needed because these children are never started.
            auto *task = new ScriptedTask("t", nullptr, &composed);
            task->forceState(state);
            composed.addSubtask(task);
        }
        // cancel() on an idle composed task only records the request.
        if (c.cancelRequested)
            composed.cancel();
        composed.setOtherCancelSent(c.otherCancelSent);
        EXPECT_EQ(composed.subtasksResult(), c.result);
        // Called directly to show how the result maps onto a final state; a TASK_RUNNING result,
        // which gives no verdict, ends as TASK_FAILED.
        composed.subtasksDone();
        EXPECT_EQ(composed.state(), c.concludesAs);
    }
}

TEST(ComposedTask, TextsOfSubtasksTravelUpUnchanged)
{
    TaskJournal journal;
    TestComposedTask outer(1);
    auto *inner = new TestComposedTask(1, &outer);
    auto *leaf = new ScriptedTask("leaf", &journal, inner);
    inner->addSubtask(leaf);
    outer.addSubtask(inner);
    QSignalSpy errors(&outer, &TaskSpecification::error);
    QSignalSpy messages(&outer, &TaskSpecification::message);
    // Emitted from the leaf, the texts reach the outer spies through inner with no prefix or
    // change.
    emit leaf->error("disk full");
    emit leaf->message("copying a");
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.first().at(0).toString(), "disk full");
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.first().at(0).toString(), "copying a");
}

TEST(ComposedTask, DestructionSchedulesEverySubtaskForDeletion)
{
    TaskJournal journal;
    auto *composed = new TestComposedTask(1);
    // Owned through the composed task although the QObject parent is elsewhere.
    QObject otherParent;
    // QPointer becomes null once its object is deleted, which lets the test observe the deferred
    // deletion.
    QPointer<ScriptedTask> foreign = new ScriptedTask("foreign", &journal, &otherParent);
    QPointer<ScriptedTask> orphan = new ScriptedTask("orphan", &journal, nullptr);
    composed->addSubtask(foreign);
    composed->addSubtask(orphan);
    // Deleting the composed task schedules deleteLater on each subtask, including "foreign", whose
    // QObject parent would otherwise keep it alive.
    delete composed;
    ASSERT_FALSE(foreign.isNull()) << "deletion is deferred";
    // Delivers the pending DeferredDelete events without running a full event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(foreign.isNull());
    EXPECT_TRUE(orphan.isNull());
}
