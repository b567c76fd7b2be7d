/*
 * Tests the rollback list, which undoes recorded directory creations, file creations and renames,
 * newest entry first. Each step that fails is reported as a warning message to a target object,
 * and rollback returns false if any step failed. Helpers create files in a temporary directory,
 * collect message texts from a signal spy and capture the Qt log, so both messages and file system
 * results can be compared.
 */
#include "rollback.h"
#include "testtasks.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

void touch(const QString &path)
{
    QFile file(path);
    // ASSERT_TRUE inside a helper returns only from the helper, not from the calling test.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

QStringList messagesOf(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &args : spy)
        texts << args.at(0).toString();
    return texts;
}

// A global, because the Qt message handler is a plain function with no context to write into.
QStringList capturedLog;
void captureLog(QtMsgType, const QMessageLogContext &, const QString &text)
{
    capturedLog << text;
}

// An object that is not a task but has a message slot, used to show that RollbackData::message
// reaches it too.
class SlotTarget : public QObject
{
    Q_OBJECT
public slots:
    void message(const QString &text) { received << text; }

public:
    QStringList received;
};

} // namespace

TEST(Rollback, MixedListIsUndoneNewestFirstAndWarnsAboutEveryFailure)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString root = tmp.path();
    ASSERT_TRUE(QDir(root).mkpath("a/b"));
    ASSERT_TRUE(QDir(root).mkpath("keep"));
    touch(root + "/keep/extra"); // keeps "keep" from being removed
    touch(root + "/a/b/moved");  // was root/orig before the update
    touch(root + "/a/b/new");

    RollbackDataList list;
    // Oldest entry, so it is undone last; neither path exists, so the rename back fails.
    list.append(RollbackData(RollbackData::FILE_RENAME, root + "/x", root + "/missing"));
    list.append(RollbackData(RollbackData::DIR_CREATE, root + "/a"));
    list.append(RollbackData(RollbackData::DIR_CREATE, root + "/a/b"));
    list.append(RollbackData(RollbackData::FILE_RENAME, root + "/orig", root + "/a/b/moved"));
    list.append(RollbackData(RollbackData::FILE_CREATE, root + "/a/b/new"));
    list.append(RollbackData(RollbackData::FILE_CREATE, root + "/a/gone"));
    list.append(RollbackData(RollbackData::DIR_CREATE, root + "/keep"));

    ScriptedTask target("target", nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    // Traced from newest: "keep" is not empty and stays, "a/gone" is missing, "a/b/new" is
    // removed, "moved" returns to "orig", then "a/b" and "a" are now empty and removed, and the
    // "x" rename fails. Three failures give false.
    EXPECT_FALSE(list.rollback(&target));

    // The list is emptied even though some steps failed.
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(messagesOf(messages), QStringList({
                                        "warning: rollback create dir " + root + "/keep failed",
                                        "warning: rollback create file " + root + "/a/gone failed",
                                        "warning: rollback rename " + root + "/x to " + root + "/missing failed",
                                    }));
    // Newest first: the files left a/b before it and a were removed.
    EXPECT_FALSE(QFileInfo::exists(root + "/a"));
    EXPECT_TRUE(QFileInfo::exists(root + "/orig"));
    EXPECT_TRUE(QFileInfo::exists(root + "/keep/extra")) << "undo never deletes content of a directory";
}

TEST(Rollback, NestedDirectoriesAndAFileAreUndoneDeepestFirst)
{
    QTemporaryDir tmp;
    const QString root = tmp.path();
    ASSERT_TRUE(QDir(root).mkpath("a/b/c"));
    touch(root + "/a/b/c/f");
    RollbackDataList list;
    list.append(RollbackData(RollbackData::DIR_CREATE, root + "/a/b"));
    list.append(RollbackData(RollbackData::DIR_CREATE, root + "/a/b/c"));
    list.append(RollbackData(RollbackData::FILE_CREATE, root + "/a/b/c/f"));
    ScriptedTask target("target", nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    // Undone newest first: f, then c, then b; "a" was never recorded and stays.
    EXPECT_TRUE(list.rollback(&target));
    EXPECT_EQ(messages.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(root + "/a/b"));
    EXPECT_TRUE(QFileInfo::exists(root + "/a"));
}

TEST(Rollback, EmptyListSucceedsSilently)
{
    RollbackDataList list;
    ScriptedTask target("target", nullptr);
    QSignalSpy messages(&target, &TaskSpecification::message);
    EXPECT_TRUE(list.rollback(&target));
    EXPECT_EQ(messages.count(), 0);
}

TEST(Rollback, AppendingAListKeepsItsOrder)
{
    RollbackDataList first, second;
    first.append(RollbackData(RollbackData::DIR_CREATE, "/d"));
    second.append(RollbackData(RollbackData::FILE_CREATE, "/d/1"));
    second.append(RollbackData(RollbackData::FILE_RENAME, "/d/old", "/d/2"));
    // The entries of second are appended after the entry of first, in their own order.
    first += second;
    ASSERT_EQ(first.size(), 3);
    EXPECT_EQ(first.at(1).path, "/d/1");
    EXPECT_EQ(first.at(2).previousPath, "/d/old");
    EXPECT_EQ(first.at(2).op, RollbackData::FILE_RENAME);
    EXPECT_TRUE(first.at(1).previousPath.isEmpty());
}

TEST(Rollback, MessagesReachAnyTargetWithAMessageMethod)
{
    SlotTarget slotTarget;
    RollbackData::message(&slotTarget, "to a slot");
    EXPECT_EQ(slotTarget.received, QStringList({"to a slot"}));

    // Without a target nothing happens; without the method only the log hears of it.
    capturedLog.clear();
    // Qt log output is redirected to captureLog, and the previous handler is restored before the
    // checks so that failures print normally.
    QtMessageHandler previous = qInstallMessageHandler(captureLog);
    RollbackData::message(nullptr, "nobody");
    QObject plain;
    RollbackData::message(&plain, "nobody either");
    qInstallMessageHandler(previous);
    // The null target produces nothing; the plain QObject produces this single warning.
    EXPECT_EQ(capturedLog, QStringList({"Warning: message signal was not found in RollbackData::message"}));
}

// A record built with the constructor of the other kind is a programming
// error: it stops the program, naming the broken condition. Only builds with
// assertions enabled can show it.
TEST(Rollback, ConstructorOfTheWrongKindStopsTheProgram)
{
#ifdef QT_NO_DEBUG
    GTEST_SKIP() << "assertions are compiled out in this build";
#else
    // "threadsafe" makes the death test run the test binary again from the start instead of
    // forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern matches the assertion text, which includes the failed condition in quotes.
    EXPECT_DEATH(RollbackData(RollbackData::FILE_CREATE, "/before", "/after"), "\"op==FILE_RENAME\"");
    EXPECT_DEATH(RollbackData(RollbackData::FILE_RENAME, "/path"), "\"op!=FILE_RENAME\"");
#endif
}

#include "rollback_test.moc"
