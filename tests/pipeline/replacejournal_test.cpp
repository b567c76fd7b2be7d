// The installation's undo journal: records torn or damaged at the end are
// ignored, an update abandoned after any step is rolled back to the tree it
// started from, a committed one is completed, and a journal held by a running
// updater is left alone; a journal that is not the installation's own is
// refused.
#include "replacejournal.h"
#include "replacementfixture.h"
#include "signingtools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace vm3test;

namespace {

class ReplaceJournalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        ASSERT_TRUE(writeBytes(path("bin/program"), "old program"));
        ASSERT_TRUE(QFile::setPermissions(path("bin/program"), kMode644));
        ASSERT_TRUE(writeBytes(path("doc/readme"), "old readme"));
        ASSERT_TRUE(writeBytes(path("doc/gone"), "deleted by the update"));
        ASSERT_TRUE(writeBytes(path("olddir/inner/f"), "deleted folder"));
        m_Before = treeState(m_Dir.path());
    }

    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }

    // A staged new file for name, as the replacement writes it.
    QString stage(ReplaceJournal &journal, const QString &name, const QByteArray &content)
    {
        const QString staged = journal.stagingPathFor(path(name));
        EXPECT_FALSE(staged.isEmpty());
        EXPECT_TRUE(writeBytes(staged, content));
        return staged;
    }

    // The steps of one update; stops after `steps` of them (-1: all).
    void runSteps(ReplaceJournal &journal, int steps)
    {
        const std::vector<std::function<bool()>> all = {
            [&] {
                return journal.recordCreatedDirs({path("newdir"), path("newdir/sub")});
            },
            [&] { return QDir().mkpath(path("newdir/sub")); },
            [&] {
                return journal.install(stage(journal, "bin/program", "new program"), path("bin/program"), kMode755);
            },
            [&] {
                return journal.install(stage(journal, "newdir/sub/added", "added"), path("newdir/sub/added"), kMode644);
            },
            [&] { return journal.install(stage(journal, "doc/readme", "new readme"), path("doc/readme"), kMode644); },
            [&] { return journal.remove(path("doc/gone")); },
            [&] { return journal.remove(path("olddir")); },
        };
        for (size_t i = 0; i < all.size() && (steps < 0 || int(i) < steps); ++i)
            ASSERT_TRUE(all[i]()) << "step " << i << ": " << journal.errorString().toStdString();
    }

    QTemporaryDir m_Dir;
    TreeState m_Before;
};

} // namespace

TEST_F(ReplaceJournalTest, AnUpdateAbandonedAfterAnyStepIsRolledBackAtTheNextStart)
{
    for (int steps = 0; steps <= 7; ++steps) {
        SCOPED_TRACE("steps done: " + std::to_string(steps));
        {
            ReplaceJournal journal(m_Dir.path());
            ASSERT_TRUE(journal.begin());
            runSteps(journal, steps);
            if (steps == 7) {
                EXPECT_EQ(readBytes(path("bin/program")), "new program");
                EXPECT_EQ(QFileInfo(path("bin/program")).permissions(), kMode755);
                EXPECT_FALSE(QFileInfo::exists(path("olddir")));
            }
        } // abandoned, as by a crash: the journal stays in the installation
        ASSERT_TRUE(QFile::exists(ReplaceJournal::journalPath(m_Dir.path())));
        EXPECT_TRUE(ReplaceJournal::recover(m_Dir.path()));
        const TreeState after = treeState(m_Dir.path());
        EXPECT_TRUE(after == m_Before) << "before:\n" << describe(m_Before) << "after:\n" << describe(after);
    }
}

TEST_F(ReplaceJournalTest, ACommittedUpdateKeepsTheNewFilesAndLeavesNothingBehind)
{
    ReplaceJournal journal(m_Dir.path());
    ASSERT_TRUE(journal.begin());
    runSteps(journal, -1);
    ASSERT_TRUE(journal.commit());
    const TreeState after = treeState(m_Dir.path());
    EXPECT_EQ(readBytes(path("doc/readme")), "new readme");
    EXPECT_EQ(readBytes(path("newdir/sub/added")), "added");
    EXPECT_FALSE(QFileInfo::exists(path("doc/gone")));
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        EXPECT_FALSE(it.key().contains(".vm3update")) << it.key().toStdString();
    EXPECT_FALSE(ReplaceJournal::recover(m_Dir.path())) << "nothing left to recover";
}

TEST_F(ReplaceJournalTest, RollbackInTheRunningUpdateRestoresTheTree)
{
    ReplaceJournal journal(m_Dir.path());
    ASSERT_TRUE(journal.begin());
    runSteps(journal, -1);
    EXPECT_TRUE(journal.rollback(nullptr));
    EXPECT_TRUE(treeState(m_Dir.path()) == m_Before) << describe(treeState(m_Dir.path()));
}

// Power lost while the last record was written: whatever part of it reached
// the disk, the records before it are read and the torn one is not.
TEST_F(ReplaceJournalTest, ATornOrDamagedLastRecordIsIgnored)
{
    QByteArray whole;
    int recordsBeforeLast = 0;
    {
        ReplaceJournal journal(m_Dir.path());
        ASSERT_TRUE(journal.begin());
        runSteps(journal, 3);
        recordsBeforeLast = ReplaceJournal::readRecords(ReplaceJournal::journalPath(m_Dir.path())).size();
        ASSERT_TRUE(journal.remove(path("doc/gone")));
        whole = readBytes(ReplaceJournal::journalPath(m_Dir.path()));
    }
    const QString file = m_Dir.path() + "/copy.journal";
    ASSERT_EQ(ReplaceJournal::readRecords(ReplaceJournal::journalPath(m_Dir.path())).size(), recordsBeforeLast + 1);
    // Every cut inside the last record, and a flipped byte in it.
    int lastStart = whole.size();
    for (int cut = whole.size() - 1; cut > 0; --cut) {
        ASSERT_TRUE(writeBytes(file, whole.left(cut)));
        const int n = ReplaceJournal::readRecords(file).size();
        if (n < recordsBeforeLast)
            break;
        EXPECT_EQ(n, recordsBeforeLast) << "cut at " << cut;
        lastStart = cut;
    }
    EXPECT_LT(lastStart, whole.size());
    QByteArray damaged = whole;
    damaged[whole.size() - 2] = char(damaged[whole.size() - 2] ^ 0x40);
    ASSERT_TRUE(writeBytes(file, damaged));
    EXPECT_EQ(ReplaceJournal::readRecords(file).size(), recordsBeforeLast);
    ASSERT_TRUE(writeBytes(file, "VM3JRNL1\xff\xff\xff\x7f garbage"));
    EXPECT_TRUE(ReplaceJournal::readRecords(file).isEmpty());
    QFile::remove(file);

    // Recovery with the torn record undoes what the records before it describe.
    ASSERT_TRUE(writeBytes(ReplaceJournal::journalPath(m_Dir.path()), whole.left(lastStart + 5)));
    ASSERT_TRUE(QFile::rename(path("doc/gone.vm3update-old"), path("doc/gone")));
    EXPECT_TRUE(ReplaceJournal::recover(m_Dir.path()));
    EXPECT_TRUE(treeState(m_Dir.path()) == m_Before) << describe(treeState(m_Dir.path()));
}

TEST_F(ReplaceJournalTest, AJournalHeldByARunningUpdaterIsNotRolledBack)
{
    ReplaceJournal journal(m_Dir.path());
    ASSERT_TRUE(journal.begin());
    runSteps(journal, -1);
    EXPECT_FALSE(ReplaceJournal::recover(m_Dir.path()));
    EXPECT_EQ(readBytes(path("bin/program")), "new program");
    ReplaceJournal second(m_Dir.path());
    EXPECT_FALSE(second.begin()) << "a second updater cannot start its own";
    EXPECT_TRUE(journal.commit());
}

// A journal is trusted only as the installation's own: one naming a path
// outside it, one reached through a link, one of another owner. Recovery
// then touches nothing; a link is not followed when a new journal begins.
TEST_F(ReplaceJournalTest, RecoveryActsOnlyOnTheInstallationsOwnJournalAndPaths)
{
    using Record = ReplaceJournal::Record;
    QTemporaryDir home;
    const QString victim = home.path() + "/victim";
    ASSERT_TRUE(writeBytes(victim + "/notes.txt", "mine"));
    ASSERT_TRUE(writeBytes(victim + "/notes.txt.vm3update-old", "the attacker's"));
    ASSERT_TRUE(QFile::link(victim, path("doc/outside")));
    const QString journalFile = ReplaceJournal::journalPath(m_Dir.path());
    const TreeState victimBefore = treeState(victim);
    struct Case {
        const char *what;
        QList<Record> records;
    };
    const QString absoluteNotes = victim + "/notes.txt";
    const Case cases[] = {
        {"climbing out",
         {{ReplaceJournal::BEGIN, {}, {}, {}},
          {ReplaceJournal::INSTALL, "../victim/notes.txt", {}, "../victim/notes.txt.vm3update-old"}}},
        {"absolute", {{ReplaceJournal::STAGE, absoluteNotes, {}, {}}}},
        {"through a link", {{ReplaceJournal::STAGE, "doc/outside/notes.txt", {}, {}}}},
        {"a removal undone from outside", {{ReplaceJournal::REMOVE, "doc/readme", {}, "../victim/notes.txt"}}},
        {"the installation itself", {{ReplaceJournal::MKDIR, ".", {}, {}}}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(writeBytes(journalFile, ReplaceJournal::encode(c.records)));
        ASSERT_EQ(ReplaceJournal::readRecords(journalFile).size(), c.records.size()) << c.what;
        EXPECT_FALSE(ReplaceJournal::recover(m_Dir.path())) << c.what;
        EXPECT_TRUE(treeState(victim) == victimBefore) << c.what << describe(treeState(victim));
        EXPECT_TRUE(QFile::exists(journalFile)) << c.what << ": a refused journal is left as it is";
    }
    QFile::remove(journalFile);

    // A journal that would undo a real update, but reached through a link or
    // owned by someone else, is refused the same way.
    const QByteArray rollBackTheProgram = ReplaceJournal::encode(
        {{ReplaceJournal::BEGIN, {}, {}, {}}, {ReplaceJournal::STAGE, "bin/program", {}, {}}});
    ASSERT_TRUE(writeBytes(home.path() + "/planted.journal", rollBackTheProgram));
    ASSERT_TRUE(QFile::link(home.path() + "/planted.journal", journalFile));
    EXPECT_FALSE(ReplaceJournal::recover(m_Dir.path())) << "a linked journal";
    {
        ReplaceJournal journal(m_Dir.path());
        EXPECT_FALSE(journal.begin()) << "begin() does not write through a link";
        EXPECT_EQ(readBytes(home.path() + "/planted.journal"), rollBackTheProgram);
    }
    ASSERT_TRUE(QFile::remove(journalFile));

    ASSERT_TRUE(writeBytes(journalFile, rollBackTheProgram));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(journalFile).constData(), 65534, 65534), 0);
        EXPECT_FALSE(ReplaceJournal::recover(m_Dir.path())) << "another user's journal";
        ReplaceJournal journal(m_Dir.path());
        EXPECT_FALSE(journal.begin()) << "another user's file is not taken over";
        EXPECT_EQ(readBytes(journalFile), rollBackTheProgram);
        ASSERT_EQ(::chown(QFile::encodeName(journalFile).constData(), 0, 0), 0);
    }
    ASSERT_TRUE(
        ::link(QFile::encodeName(journalFile).constData(), QFile::encodeName(victim + "/hardlinked").constData()) == 0);
    EXPECT_FALSE(ReplaceJournal::recover(m_Dir.path())) << "a journal with a second name";
    ASSERT_TRUE(QFile::remove(victim + "/hardlinked"));

    QFile::remove(path("doc/outside"));
    const TreeState installation = treeState(m_Dir.path(), QStringLiteral(".vm3update.journal"));
    EXPECT_TRUE(installation == m_Before) << describe(installation);
    EXPECT_TRUE(treeState(victim) == victimBefore);
    EXPECT_TRUE(ReplaceJournal::recover(m_Dir.path())) << "the owner's own journal is recovered";
    EXPECT_FALSE(QFile::exists(path("bin/program"))) << "its STAGE record named the program";
}
