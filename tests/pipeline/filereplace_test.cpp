// Putting new files into the installation with undo on failure.
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "journalowner.h"
#include "replacejournal.h"
#include "replacementfixture.h"
#include "signingtools.h"
#include "taskprobe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <functional>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

using P = QFileDevice;

// Checks the three execute bits one by one rather than comparing a whole mode, so the test only
// asserts that nobody can run the file.
bool isExecutableByAnyone(const QString &path)
{
    return QFileInfo(path).permissions() & (P::ExeOwner | P::ExeGroup | P::ExeOther);
}

// The pattern is anchored at the start, so a message that merely mentions a warning further in is
// not counted; an empty result means every undo step went through quietly.
QStringList warnings(const QStringList &messages)
{
    return messages.filter(QRegularExpression("^warning"));
}

// The folders a run recorded in the journal before creating them, in order.
QStringList createdFolders(const QList<ReplaceJournal::Record> &records)
{
    // Only MKDIR records are kept, so the INSTALL records between them do not disturb the order
    // being checked.
    QStringList folders;
    for (const ReplaceJournal::Record &record : records)
        if (record.type == ReplaceJournal::MKDIR)
            folders << record.path;
    return folders;
}

// Each test starts from a fresh sandbox, an empty entry list and its own journal; the entries must
// be filled before makeTask or replaceAll is called, since the task is given a pointer to
// m_Entries.
class FileReplaceTest : public ::testing::Test
{
protected:
    // Turns a target path relative to the installation into the absolute path the checks read.
    QString installed(const QString &target) const { return m_Box.installDir() + "/" + target; }

    FileReplaceListTaskSpecification *makeTask()
    {
        // The 0.4 passed here is the value progress() reports once the list task ends, as the
        // empty-list and folder tests check.
        return new FileReplaceListTaskSpecification(&m_Entries, m_Box.config(), &m_Owner, 0.4, m_Journal.journal(),
                                                    &m_Network);
    }
    qint32 replaceAll(QStringList *messages, FileReplaceListTaskSpecification **taskOut = nullptr)
    {
        // The raw pointer is handed out so a test can inspect subtasks and progress after the run
        // has ended.
        auto *task = makeTask();
        if (taskOut)
            *taskOut = task;
        return m_Journal.run(task, messages);
    }

    ReplacementSandbox m_Box{1};
    QList<ReplaceEntry> m_Entries;
    QObject m_Owner;
    QNetworkAccessManager m_Network;
    // Declared after m_Box so the sandbox exists, and its installation folder is known, when the
    // journal owner is built from it.
    JournalOwner m_Journal{m_Box.installDir()};
};

} // namespace

TEST_F(FileReplaceTest, CopiesUnpacksAndPatchesWithPermissionsWhereTheNameCallsForThem)
{
    const QByteArray oldClient = sampleContent("client", "old", 3000);
    const QByteArray newClient = sampleContent("client", "new", 3300);
    // The client starts out as 644, so the 755 expected later comes from the name rule and not
    // from the file it replaces.
    ASSERT_TRUE(m_Box.install("MacOS/vm3client_mac", oldClient, kMode644));
    // Starts as 755 so the check on MacOS/helper shows that a replaced file keeps its earlier
    // mode.
    ASSERT_TRUE(m_Box.install("MacOS/helper", "old helper", kMode755));

    // One entry for each way a file can arrive (plain copy, container, gzip, patch). The entry in
    // the common_client section is installed below SharedSupport, as the check of update further
    // down shows.
    m_Entries << m_Box.plainFile("res", "Resources/notes.txt", "plain notes")
              << m_Box.container("libs", "Frameworks/libx.dylib", sampleContent("libx", "new"))
              << m_Box.gzipFile("libs", "Frameworks/libQt5Core.5.dylib", sampleContent("core", "new"))
              << m_Box.patch("bin", "MacOS/vm3client_mac", oldClient, newClient)
              << m_Box.gzipFile("bin", "MacOS/helper", "new helper")
              << m_Box.container("common_client", "update.app/Contents/MacOS/update", "updater program");

    QStringList messages;
    FileReplaceListTaskSpecification *task = nullptr;
    // The messages are printed on failure so the step that broke can be seen.
    ASSERT_EQ(replaceAll(&messages, &task), TaskSpecification::TASK_FINISHED) << messages.join("\n").toStdString();

    EXPECT_EQ(readBytes(installed("Resources/notes.txt")), "plain notes");
    EXPECT_EQ(readBytes(installed("Frameworks/libx.dylib")), sampleContent("libx", "new"));
    EXPECT_EQ(readBytes(installed("Frameworks/libQt5Core.5.dylib")), sampleContent("core", "new"));
    EXPECT_EQ(readBytes(installed("MacOS/vm3client_mac")), newClient);
    EXPECT_EQ(readBytes(installed("MacOS/helper")), "new helper");
    EXPECT_EQ(readBytes(installed("SharedSupport/update.app/Contents/MacOS/update")), "updater program");

    // Named programs and libraries (names ending in ".dylib", versioned ones
    // too) become runnable, for everyone but writable by the owner only.
    EXPECT_EQ(QFileInfo(installed("Frameworks/libx.dylib")).permissions(), kMode755);
    EXPECT_EQ(QFileInfo(installed("MacOS/vm3client_mac")).permissions(), kMode755);
    EXPECT_EQ(QFileInfo(installed("SharedSupport/update.app/Contents/MacOS/update")).permissions(), kMode755);
    EXPECT_EQ(QFileInfo(installed("Frameworks/libQt5Core.5.dylib")).permissions(), kMode755);
    // notes.txt matches no program or library name, so it must carry no execute bit at all.
    EXPECT_FALSE(isExecutableByAnyone(installed("Resources/notes.txt")));
    // A replaced file keeps the permissions of the file it replaces.
    EXPECT_EQ(QFileInfo(installed("MacOS/helper")).permissions(), kMode755);

    EXPECT_EQ(messages.mid(0, 1), QStringList{"Starting file updates"});
    EXPECT_TRUE(messages.contains("add/replace Resources/notes.txt"));
    // The copy message names the packed patch file, suffix included; patching is reported after
    // it.
    EXPECT_TRUE(messages.contains("add/replace MacOS/vm3client_mac._lzma2_"));
    EXPECT_TRUE(messages.contains("Patching MacOS/vm3client_mac"));
    EXPECT_FALSE(messages.contains("rolling back file updates"));
    // The patched file's earlier version is left in the temporary folder under an _old suffix.
    EXPECT_EQ(readBytes(m_Box.tempDir() + "/MacOS/vm3client_mac_old"), oldClient) << "the old version stays";

    // The journal holds the folders first, in sorted order and outermost
    // first, then each file's install.
    const QList<ReplaceJournal::Record> &records = m_Journal.records;
    // MacOS already existed, so it is not created. The four levels of the update.app path each get
    // a record, parents before children, which is what lets later files land in them.
    EXPECT_EQ(createdFolders(records),
              QStringList({"Frameworks", "Resources", "SharedSupport", "SharedSupport/update.app",
                           "SharedSupport/update.app/Contents", "SharedSupport/update.app/Contents/MacOS"}));
    QStringList installs;
    for (const ReplaceJournal::Record &record : records)
        if (record.type == ReplaceJournal::INSTALL)
            installs << record.path;
    // The patch counts as a single install of the patched target, so the six entries give six
    // INSTALL records.
    EXPECT_EQ(installs.size(), 6) << "one install per file";
    EXPECT_TRUE(installs.contains("MacOS/vm3client_mac"));
}

TEST_F(FileReplaceTest, AnEmptyListFinishesAtOnceWithoutSubtasks)
{
    QStringList messages;
    FileReplaceListTaskSpecification *task = nullptr;
    // With no entries there is nothing to create or replace, yet the run still reports its start
    // line and finishes.
    EXPECT_EQ(replaceAll(&messages, &task), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(messages, QStringList{"Starting file updates"});
    EXPECT_TRUE(task->subtasks().isEmpty());
    // Even without subtasks, progress ends at the task's own weight.
    EXPECT_DOUBLE_EQ(task->progress(), 0.4);
}

TEST_F(FileReplaceTest, OneTaskPerMissingFolderInSortedOrderAndWeightsThatAddUpToOne)
{
    // Because "present" already exists, it needs no folder task.
    ASSERT_TRUE(QDir().mkpath(installed("present")));
    m_Entries << m_Box.plainFile("s", "zeta/a", "1") << m_Box.plainFile("s", "alpha/b", "2")
              << m_Box.plainFile("s", "zeta/c", "3") << m_Box.plainFile("s", "present/d", "4");
    FileReplaceListTaskSpecification *task = nullptr;
    ASSERT_EQ(replaceAll(nullptr, &task), TaskSpecification::TASK_FINISHED);

    const QList<TaskSpecification *> &subtasks = task->subtasks();
    // zeta/a and zeta/c share one missing folder, so two folder tasks (alpha, zeta) and four file
    // tasks are made.
    ASSERT_EQ(subtasks.size(), 2 + 4);
    // Folder tasks come before every file task, so each file's folder exists when its copy runs.
    EXPECT_STREQ(subtasks[0]->metaObject()->className(), "DirCreateTaskSpecification");
    EXPECT_STREQ(subtasks[1]->metaObject()->className(), "DirCreateTaskSpecification");
    EXPECT_EQ(createdFolders(m_Journal.records), QStringList({"alpha", "zeta"}));
    qreal sum = 0;
    for (TaskSpecification *subtask : subtasks)
        sum += subtask->weight();
    // Each folder task weighs 0.05, and the four files share the rest: 0.9 / 4 = 0.225 each, and 2
    // × 0.05 + 4 × 0.225 = 1.0.
    EXPECT_DOUBLE_EQ(subtasks[0]->weight(), 0.05);
    EXPECT_DOUBLE_EQ(subtasks[2]->weight(), 0.9 / 4);
    EXPECT_NEAR(sum, 1.0, 1e-9);
    EXPECT_NEAR(task->progress(), 0.4, 1e-9);
}

TEST_F(FileReplaceTest, WhenEveryFolderExistsEachFileWeighsItsShareOfTheWhole)
{
    m_Entries << m_Box.plainFile("s", "a", "1") << m_Box.plainFile("s", "b", "2");
    FileReplaceListTaskSpecification *task = nullptr;
    ASSERT_EQ(replaceAll(nullptr, &task), TaskSpecification::TASK_FINISHED);
    ASSERT_EQ(task->subtasks().size(), 2);
    // With no folder to create there is no folder share, so two files weigh 1 / 2 = 0.5 each.
    EXPECT_DOUBLE_EQ(task->subtasks()[0]->weight(), 0.5);
}

// One file fails at some step; the files replaced and the folders created
// before are undone, and the installation is the one from before the update.
TEST_F(FileReplaceTest, AFailingFileLeavesTheInstallationAsItWas)
{
    struct Case {
        const char *name;
        // Builds, inside the case's own sandbox, the one entry that fails at the step the case
        // names.
        std::function<ReplaceEntry(ReplacementSandbox &)> failing;
        const char *failureText; // start of the message that names the failure
    };
    const QByteArray oldLib = sampleContent("lib", "old", 2000);
    const std::vector<Case> cases = {
        {"bad hash after unpack",
         [](ReplacementSandbox &box) {
             ReplaceEntry entry = box.container("libs", "Frameworks/liby.dylib", "what arrived");
             // The hash of other content, so the check after unpacking rejects what arrived.
             entry.hash = sha512Hex("what was published");
             return entry;
         },
         "Signature check failed for "},
        {"patch that is not a patch",
         [&](ReplacementSandbox &box) {
             ReplaceEntry entry = box.patch("libs", "Frameworks/liby.dylib", oldLib, sampleContent("lib", "new"));
             // The patch file in the temporary folder is overwritten, so applying it fails before
             // any hash check.
             writeBytes(box.tempDir() + "/" + entry.patchName, "not an ensemble patch");
             return entry;
         },
         "Could not patch "},
        {"patch whose result has the wrong hash",
         [&](ReplacementSandbox &box) {
             ReplaceEntry entry = box.patch("libs", "Frameworks/liby.dylib", oldLib, sampleContent("lib", "new"));
             // The patch applies, but its result no longer matches the expected hash.
             entry.hash = sha512Hex("another build");
             return entry;
         },
         "Signature check failed for "},
        {"gzip download missing",
         [](ReplacementSandbox &box) {
             ReplaceEntry entry = box.gzipFile("libs", "Frameworks/liby.dylib", "new");
             // The downloaded file is deleted, so unzipping it has nothing to read.
             QFile::remove(box.tempDir() + "/" + entry.name);
             return entry;
         },
         "Could not unzip "},
        {"plain download missing",
         [](ReplacementSandbox &box) {
             ReplaceEntry entry = box.plainFile("libs", "Frameworks/liby.dylib", "new");
             QFile::remove(box.tempDir() + "/" + entry.name);
             return entry;
         },
         "Could not copy "},
    };
    // Each case gets its own sandbox, journal, owner and network manager, so nothing one case
    // leaves behind reaches the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReplacementSandbox box(1);
        ASSERT_TRUE(box.install("Frameworks/libx.dylib", "installed libx", kMode644));
        ASSERT_TRUE(box.install("Frameworks/liby.dylib", oldLib, kMode755));
        ASSERT_TRUE(box.install("MacOS/vm3client_mac", "installed client", kMode755));
        // A snapshot of the whole tree, taken before any entry is built, for comparison after the
        // rollback.
        const TreeState before = treeState(box.installDir());

        QList<ReplaceEntry> entries;
        // The failing entry comes third, after a replaced library and a file in a new folder
        // Resources/new, so there is earlier work to undo.
        entries << box.container("libs", "Frameworks/libx.dylib", "new libx")
                << box.plainFile("res", "Resources/new/notes.txt", "new notes") << c.failing(box)
                << box.gzipFile("bin", "MacOS/vm3client_mac", "new client");
        QStringList messages;
        QObject owner;
        QNetworkAccessManager network;
        JournalOwner journal(box.installDir());
        EXPECT_EQ(journal.run(new FileReplaceListTaskSpecification(&entries, box.config(), &owner, 0.4,
                                                                   journal.journal(), &network),
                              &messages),
                  TaskSpecification::TASK_FAILED);

        const TreeState after = treeState(box.installDir());
        EXPECT_TRUE(after == before) << "before:\n" << describe(before) << "after:\n" << describe(after);
        // Exactly one failure message, so the failure is reported once, by the step that failed.
        EXPECT_EQ(messages.filter(c.failureText).size(), 1) << messages.join("\n").toStdString();
        // No warnings means every undo step of the rollback succeeded.
        EXPECT_EQ(warnings(messages), QStringList());
    }
}

TEST_F(FileReplaceTest, AFailingFileUndoesItsOwnStepsAtOnce)
{
    ASSERT_TRUE(m_Box.install("lib/liby.dylib", "installed", kMode644));
    ReplaceEntry entry = m_Box.container("libs", "lib/liby.dylib", "arrived");
    entry.hash = sha512Hex("published");

    ReplaceJournal journal(m_Box.installDir()); // the update's, begun by its owner
    ASSERT_TRUE(journal.begin()) << journal.errorString().toStdString();
    QStringList messages;
    // A single file task, without the list around it, so only its own undo can account for the
    // state checked below.
    EXPECT_EQ(runTask(new FileReplaceTaskSpecification(entry, m_Box.config(), &m_Owner, 1.0, &journal, &m_Network),
                      &messages),
              TaskSpecification::TASK_FAILED);
    // Both content and mode must be back before any journal rollback has run.
    EXPECT_EQ(readBytes(installed("lib/liby.dylib")), "installed");
    EXPECT_EQ(QFileInfo(installed("lib/liby.dylib")).permissions(), kMode644);
    // Hidden entries are listed too, so a leftover temporary or backup file with a dot name would
    // also fail the check.
    EXPECT_EQ(QDir(installed("lib")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"liby.dylib"})
        << "nothing of the failed file stays, before the journal is rolled back";
    EXPECT_EQ(warnings(messages), QStringList());
}

TEST_F(FileReplaceTest, AForeignFileInAFolderTheListCreatedKeepsThatFolderAndUndoGoesOn)
{
    // Undo takes the later folder first, so its failure comes before the other.
    m_Entries << m_Box.plainFile("s", "zdir/a.txt", "a") << m_Box.plainFile("s", "adir/b.txt", "b");
    // Third in the list, so both folders already exist and a.txt is in zdir when this entry fails
    // its hash check.
    ReplaceEntry bad = m_Box.container("s", "zdir/c.bin", "arrived");
    bad.hash = sha512Hex("published");
    m_Entries << bad;

    auto *task = makeTask();
    // Someone else puts a file into the new folder while the update runs.
    QObject::connect(task, &TaskSpecification::message, [this](const QString &text) {
        if (text == "add/replace zdir/c.bin._lzma2_")
            writeBytes(installed("zdir/foreign.txt"), "not ours");
    });
    QStringList messages;
    EXPECT_EQ(m_Journal.run(task, &messages), TaskSpecification::TASK_FAILED);
    // Exactly one warning: removing zdir fails because the foreign file is still in it, while the
    // other undo steps succeed.
    EXPECT_EQ(warnings(messages),
              QStringList{QString("warning: rollback create dir %1 failed").arg(installed("zdir"))});
    // Undo removes only what the run recorded, so the foreign file stays.
    EXPECT_EQ(readBytes(installed("zdir/foreign.txt")), "not ours");
    EXPECT_FALSE(QFile::exists(installed("zdir/a.txt")));
    EXPECT_FALSE(QFileInfo::exists(installed("adir"))) << "undo goes on past the failed step";
}

TEST_F(FileReplaceTest, ABackupLeftByAnInterruptedRunDoesNotStopTheReplacement)
{
    ASSERT_TRUE(m_Box.install("lib/liby.dylib", "installed", kMode644));
    // A backup name left in the temporary folder, as an interrupted run would leave it.
    ASSERT_TRUE(writeBytes(m_Box.tempDir() + "/lib/liby.dylib_backup", "stale"));
    m_Entries << m_Box.container("libs", "lib/liby.dylib", "arrived");
    QStringList messages;
    EXPECT_EQ(replaceAll(&messages), TaskSpecification::TASK_FINISHED) << messages.join("\n").toStdString();
    // The stale backup was in the way, yet the new content arrived.
    EXPECT_EQ(readBytes(installed("lib/liby.dylib")), "arrived");
}

TEST_F(FileReplaceTest, CancellationUndoesEverythingRecorded)
{
    ASSERT_TRUE(m_Box.install("lib/liby.dylib", "installed", kMode644));
    const TreeState before = treeState(m_Box.installDir());
    // The cancel comes on the second entry, after newdir and a.txt already exist, so both must be
    // undone.
    m_Entries << m_Box.plainFile("s", "newdir/a.txt", "a") << m_Box.container("libs", "lib/liby.dylib", "arrived")
              << m_Box.plainFile("s", "newdir/b.txt", "b");
    auto *task = makeTask();
    // Cancelling from within the message handler stops the list task between its steps.
    QObject::connect(task, &TaskSpecification::message, [task](const QString &text) {
        if (text == "add/replace lib/liby.dylib._lzma2_")
            task->cancel();
    });
    QStringList messages;
    EXPECT_EQ(m_Journal.run(task, &messages), TaskSpecification::TASK_CANCELED);
    const TreeState after = treeState(m_Box.installDir());
    // The journal's records are undone on cancel just as on failure, so the tree matches its
    // earlier snapshot.
    EXPECT_TRUE(after == before) << "before:\n" << describe(before) << "after:\n" << describe(after);
}
