// Directory creation with per-level undo records, copy that never
// overwrites, deletion (file, empty-directory chain, tree, missing path),
// rename and the deletion list.
#include "dircreatetaskspecification.h"
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "journalowner.h"
#include "replacejournal.h"
#include "rollback.h"
#include "signingtools.h"
#include "taskprobe.h"
#include "testconfiguration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

using Failure = FileDeleteTaskSpecification::Failure;
using Recursion = FileDeleteTaskSpecification::Recursion;

// Maps the table's boolean to the task's failure policy.
Failure failure(bool reportFailure)
{
    return reportFailure ? Failure::Report : Failure::Ignore;
}

// What a task that concludes inside execute() reports: its state right
// after execute() and its messages.
struct Outcome {
    qint32 state;
    QStringList messages;
};

Outcome executeNow(TaskSpecification *task)
{
    // The probe is attached before execute(), so messages emitted during execute() are captured.
    // Reading state() right after makes this valid only for tasks that conclude synchronously.
    TaskProbe probe(task);
    task->execute();
    return {task->state(), probe.messages};
}

class FileOpsTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }
    // The update's journal over the scratch directory, as the deletions get
    // it; begun on first use. Committing it removes what was moved aside.
    ReplaceJournal *journal()
    {
        // The journal begins lazily, so tests that never delete never open it. EXPECT is used
        // because this helper returns a pointer and cannot use ASSERT.
        if (!m_Journal.isOpen()) {
            EXPECT_TRUE(m_Journal.begin()) << m_Journal.errorString().toStdString();
        }
        return &m_Journal;
    }

    QTemporaryDir m_Dir;
    QObject m_Owner;
    RollbackDataList m_Rollback;
    // Declared after m_Dir, so the directory already exists when the journal takes its path;
    // reordering these members would break that.
    ReplaceJournal m_Journal{m_Dir.path()};
};

RollbackData dirCreated(const QString &path)
{
    return RollbackData(RollbackData::DIR_CREATE, path);
}

} // namespace

TEST_F(FileOpsTest, DirCreateMakesEveryMissingLevelAndRecordsEachOutermostFirst)
{
    // Because a already exists, only b, c and d are created, and they are recorded outermost
    // first, so a rollback run in reverse removes the deepest level first.
    ASSERT_TRUE(QDir().mkdir(path("a")));
    const Outcome created = executeNow(new DirCreateTaskSpecification(path("a/b/c/d"), &m_Rollback, &m_Owner, 0.1));
    EXPECT_EQ(created.state, TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(QFileInfo(path("a/b/c/d")).isDir());
    EXPECT_EQ(m_Rollback, RollbackDataList()
                              << dirCreated(path("a/b")) << dirCreated(path("a/b/c")) << dirCreated(path("a/b/c/d")));
    EXPECT_TRUE(created.messages.isEmpty());

    // Existing directory: nothing to do, nothing recorded.
    RollbackDataList none;
    // An existing directory finishes without recording anything, so a rollback would not remove a
    // directory the task did not make.
    EXPECT_EQ(executeNow(new DirCreateTaskSpecification(path("a/b"), &none, &m_Owner, 0.1)).state,
              TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(FileOpsTest, DirCreateFailuresNameTheLevelThatFailed)
{
    // x/y is a regular file, so no directory can be created at it or below it.
    ASSERT_TRUE(writeBytes(path("x/y"), "a file"));
    struct Case {
        const char *what;
        QString path;
        QString message;
        int recorded;
    };
    // 300 characters exceeds the usual 255-byte name limit, so creating this level fails after ok
    // has been made.
    const QString longName(300, 'n'); // longer than any file-system name
    // Relative paths are rejected before anything is created. The last case records one level, ok,
    // before the long name fails.
    const Case cases[] = {
        {"a file in the way", path("x/y/z"),
         QString("Could not create dir '%1' because it already exists and is not a dir").arg(path("x/y")), 0},
        {"the path itself is a file", path("x/y"),
         QString("Could not create dir '%1' because it already exists and is not a dir").arg(path("x/y")), 0},
        {"single relative name", "dir", "Could not create dir dir", 0},
        {"relative path below a missing name", "rel/sub", "Could not create dir rel/sub", 0},
        {"name too long", path("ok/" + longName), QString("unable to create dir %1").arg(path("ok/" + longName)), 1},
    };
    // Each case gets its own record list, so the counts do not accumulate.
    for (const Case &c : cases) {
        RollbackDataList records;
        const Outcome outcome = executeNow(new DirCreateTaskSpecification(c.path, &records, &m_Owner, 0.1));
        EXPECT_EQ(outcome.state, TaskSpecification::TASK_FAILED) << c.what;
        EXPECT_EQ(outcome.messages, QStringList{c.message}) << c.what;
        EXPECT_EQ(records.size(), c.recorded) << c.what << ": levels created before the failure stay recorded";
    }
    // The relative cases must leave the working directory untouched.
    EXPECT_FALSE(QFileInfo::exists("dir"));
    EXPECT_FALSE(QFileInfo::exists("rel"));
}

TEST_F(FileOpsTest, CopyKeepsPermissionsRecordsTheCopyAndNeverOverwrites)
{
    ASSERT_TRUE(writeBytes(path("src"), "payload"));
    // The owner execute bit is set so the copy can be checked for carrying permissions along.
    QFile::setPermissions(path("src"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup);
    ASSERT_EQ(runTask(new FileCopyTaskSpecification(&m_Rollback, path("src"), path("dst"), &m_Owner, 1.0)),
              TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readBytes(path("dst")), "payload");
    EXPECT_TRUE(QFileInfo(path("dst")).permissions() & QFile::ExeOwner);
    EXPECT_EQ(m_Rollback, RollbackDataList() << RollbackData(RollbackData::FILE_CREATE, path("dst")));

    // Copying onto an existing file fails, leaves its content untouched and adds no rollback
    // record, so the list stays at one.
    ASSERT_TRUE(writeBytes(path("existing"), "keep me"));
    QStringList messages;
    ASSERT_EQ(
        runTask(new FileCopyTaskSpecification(&m_Rollback, path("src"), path("existing"), &m_Owner, 1.0), &messages),
        TaskSpecification::TASK_FAILED);
    EXPECT_EQ(messages, QStringList{QString("Could not copy '%1' to '%2'").arg(path("src"), path("existing"))});
    EXPECT_EQ(readBytes(path("existing")), "keep me");
    EXPECT_EQ(m_Rollback.size(), 1);

    // A missing source fails even with no rollback list, and no destination is created.
    ASSERT_EQ(runTask(new FileCopyTaskSpecification(nullptr, path("none"), path("dst2"), &m_Owner, 1.0)),
              TaskSpecification::TASK_FAILED);
    EXPECT_FALSE(QFileInfo::exists(path("dst2")));
}

TEST_F(FileOpsTest, DeleteFileOrMissingPathFollowsReportFailure)
{
    ASSERT_TRUE(writeBytes(path("f"), "x"));
    struct Case {
        const char *what;
        QString path;
        bool reportFailure;
        qint32 state;
        QStringList messages;
    };
    // The cases run in order on the same path: the first deletes f, so the next two see it
    // missing, differing only in failure policy.
    const Case cases[] = {
        {"file", path("f"), true, TaskSpecification::TASK_FINISHED, {QString("Deleted file '%1'").arg(path("f"))}},
        {"missing, tolerated", path("f"), false, TaskSpecification::TASK_FINISHED, {}},
        {"missing, reported",
         path("f"),
         true,
         TaskSpecification::TASK_FAILED,
         {QString("Could not delete '%1'").arg(path("f"))}},
    };
    for (const Case &c : cases) {
        // All deletions share one journal, begun on first use.
        const Outcome outcome = executeNow(new FileDeleteTaskSpecification(
            failure(c.reportFailure), c.path, Recursion::NotRecursive, &m_Owner, 1.0, journal()));
        EXPECT_EQ(outcome.state, c.state) << c.what;
        EXPECT_EQ(outcome.messages, c.messages) << c.what;
    }
}

TEST_F(FileOpsTest, DeleteEmptyDirectoryTakesEnclosingEmptyOnesAlong)
{
    // a/keep keeps a non-empty, so deleting c climbs to remove b and stops at a.
    ASSERT_TRUE(QDir().mkpath(path("a/b/c")));
    ASSERT_TRUE(writeBytes(path("a/keep"), "x"));
    const Outcome emptied = executeNow(new FileDeleteTaskSpecification(
        Failure::Report, path("a/b/c"), Recursion::NotRecursive, &m_Owner, 1.0, journal()));
    EXPECT_EQ(emptied.state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(emptied.messages, QStringList{QString("Deleted directory '%1'").arg(path("a/b/c"))});
    EXPECT_FALSE(QFileInfo::exists(path("a/b")));
    EXPECT_TRUE(QFileInfo::exists(path("a/keep")));

    // Not empty and not recursive: nothing is removed.
    for (bool reportFailure : {false, true}) {
        // Without recursion, a non-empty directory fails. The policy only decides whether that
        // failure is reported, and a/keep survives both times.
        const Outcome full = executeNow(new FileDeleteTaskSpecification(
            failure(reportFailure), path("a"), Recursion::NotRecursive, &m_Owner, 1.0, journal()));
        EXPECT_EQ(full.state, reportFailure ? TaskSpecification::TASK_FAILED : TaskSpecification::TASK_FINISHED);
        EXPECT_EQ(full.messages,
                  reportFailure ? QStringList{QString("Could not delete '%1'").arg(path("a"))} : QStringList());
        EXPECT_TRUE(QFileInfo::exists(path("a/keep")));
    }
}

TEST_F(FileOpsTest, RecursiveDeleteRemovesTheTreeButNeverFollowsALink)
{
    ASSERT_TRUE(writeBytes(path("tree/x/y/file"), "x"));
    ASSERT_TRUE(writeBytes(path("outside/precious"), "keep"));
    // Two links point outside the tree: one inside it and one at top level, to check that deletion
    // never reaches outside/precious.
    ASSERT_TRUE(QFile::link(path("outside"), path("tree/link")));
    ASSERT_TRUE(QFile::link(path("outside"), path("toplink")));

    // A recursive delete on a link removes only the link and reports it as a file.
    const Outcome link = executeNow(new FileDeleteTaskSpecification(Failure::Report, path("toplink"),
                                                                    Recursion::Recursive, &m_Owner, 1.0, journal()));
    EXPECT_EQ(link.state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(link.messages, QStringList{QString("Deleted file '%1'").arg(path("toplink"))});

    const Outcome tree = executeNow(
        new FileDeleteTaskSpecification(Failure::Report, path("tree"), Recursion::Recursive, &m_Owner, 1.0, journal()));
    EXPECT_EQ(tree.state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(tree.messages, QStringList{QString("Recursively deleted directory '%1'").arg(path("tree"))});
    EXPECT_FALSE(QFileInfo::exists(path("tree")));
    // What was moved aside goes for good with the commit.
    ASSERT_TRUE(m_Journal.commit()) << m_Journal.errorString().toStdString();
    EXPECT_EQ(QDir(m_Dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"outside"});
    EXPECT_EQ(readBytes(path("outside/precious")), "keep");
}

TEST_F(FileOpsTest, DeletionListDeletesInOrderBelowTheInstallationAndToleratesFailures)
{
    const QString install = path("install");
    ASSERT_TRUE(writeBytes(install + "/old.txt", "x"));
    ASSERT_TRUE(writeBytes(install + "/plugins/gone/a.so", "x"));
    ASSERT_TRUE(QDir().mkpath(install + "/empty/leaf"));
    ASSERT_TRUE(writeBytes(install + "/kept/file", "x"));
    ASSERT_TRUE(writeBytes(path("elsewhere"), "x"));
    const auto config = makeConfiguration(1, 5, path("temp"), install, "http://127.0.0.1:1/");

    // Relative names resolve under the installation directory, and the absolute path is used as
    // given. kept is non-empty without the recursive flag, and missing.txt does not exist; both
    // fail silently and produce no message.
    const QList<DeleteEntry> entries{{"old.txt", false}, {"plugins/gone", true}, {"empty/leaf", false},
                                     {"kept", false},    {"missing.txt", false}, {path("elsewhere"), false}};
    QStringList messages;
    JournalOwner journal(install);
    ASSERT_EQ(journal.run(new FileDeleteListTaskSpecification(&entries, config.get(), &m_Owner, 1.0, journal.journal()),
                          &messages),
              TaskSpecification::TASK_FINISHED);
    // The messages follow the list order, one per successful deletion after the start line.
    EXPECT_EQ(messages, QStringList({"Starting deleting files", QString("Deleted file '%1/old.txt'").arg(install),
                                     QString("Recursively deleted directory '%1/plugins/gone'").arg(install),
                                     QString("Deleted directory '%1/empty/leaf'").arg(install),
                                     QString("Deleted file '%1'").arg(path("elsewhere"))}));
    EXPECT_FALSE(QFileInfo::exists(install + "/empty")) << "the emptied enclosing folder goes too";
    // Recursive deletion does not climb, so the emptied plugins folder stays, unlike empty after
    // empty/leaf.
    EXPECT_TRUE(QFileInfo::exists(install + "/plugins"));
    EXPECT_TRUE(QFileInfo::exists(install + "/kept/file")) << "a non-empty folder without the recursive flag stays";

    const QList<DeleteEntry> none;
    JournalOwner second(install);
    // The empty list still logs the start line. The check shows messages holds only this run's
    // line even though the list is reused.
    ASSERT_EQ(second.run(new FileDeleteListTaskSpecification(&none, config.get(), &m_Owner, 1.0, second.journal()),
                         &messages),
              TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(messages, QStringList{"Starting deleting files"});
}
