// Replacement on a file system that fills up, or in a folder that cannot be
// written, half-way through: the update fails with a message that names the
// cause and the installation is the previous version again. The test mounts
// a small tmpfs (and a read-only bind mount) as root; without the right to
// mount it is skipped.
#include "filereplacelisttaskspecification.h"
#include "journalowner.h"
#include "replacementfixture.h"
#include "signingtools.h"
#include "taskprobe.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QProcess>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    return process.waitForFinished() && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A mount that is undone when the test ends.
class Mount
{
public:
    bool tmpfs(const QString &dir, const QString &size)
    {
        return attach(dir, {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir});
    }
    bool readOnlyBind(const QString &dir)
    {
        return attach(dir, {"--bind", dir, dir}) && run("mount", {"-o", "remount,bind,ro", dir});
    }
    ~Mount()
    {
        for (auto it = m_Points.crbegin(); it != m_Points.crend(); ++it)
            run("umount", {*it});
    }

private:
    bool attach(const QString &dir, const QStringList &arguments)
    {
        if (!run("mount", arguments))
            return false;
        m_Points << dir;
        return true;
    }
    QStringList m_Points;
};

// Content that does not compress, so its size on disk is its length.
QByteArray noise(int size, int seed)
{
    QByteArray out(size, '\0');
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

class DiskTroubleTest : public ::testing::Test
{
protected:
    qint32 replace(QList<ReplaceEntry> &entries)
    {
        JournalOwner journal(m_Box.installDir());
        return journal.run(new FileReplaceListTaskSpecification(&entries, m_Box.config(), &m_Owner, 0.4,
                                                                journal.journal(), &m_Network),
                           &m_Messages, &m_Errors);
    }

    ReplacementSandbox m_Box{1};
    QObject m_Owner;
    QNetworkAccessManager m_Network;
    QStringList m_Messages;
    QStringList m_Errors;
    Mount m_Mount;
};

} // namespace

TEST_F(DiskTroubleTest, ADiskThatFillsUpMidwayFailsWithNoSpaceAndKeepsVersionOne)
{
    if (!m_Mount.tmpfs(m_Box.installDir(), "640k"))
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(m_Box.install(QString("lib/part%1.dylib").arg(i), noise(40000, i)));
    const TreeState before = treeState(m_Box.installDir());

    // Old and new files both stay until the update commits: the third new file does not fit.
    QList<ReplaceEntry> entries;
    for (int i = 0; i < 4; ++i)
        entries << m_Box.container("libs", QString("lib/part%1.dylib").arg(i), noise(200000, 10 + i));
    EXPECT_EQ(replace(entries), TaskSpecification::TASK_FAILED);
    // Two files are written at a time: either or both may meet the full disk.
    EXPECT_FALSE(m_Errors.isEmpty());
    EXPECT_EQ(m_Errors.filter("No space left on device").size(), m_Errors.size()) << m_Errors.join("\n").toStdString();
    const TreeState after = treeState(m_Box.installDir());
    EXPECT_TRUE(after == before) << "before:\n" << describe(before) << "after:\n" << describe(after);
}

TEST_F(DiskTroubleTest, AFolderThatCannotBeWrittenFailsWithPermissionDeniedAndKeepsVersionOne)
{
    if (!m_Mount.tmpfs(m_Box.installDir(), "8m"))
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
    ASSERT_TRUE(m_Box.install("a/first.txt", "first, version 1"));
    ASSERT_TRUE(m_Box.install("locked/second.txt", "second, version 1"));
    ASSERT_TRUE(m_Box.install("z/third.txt", "third, version 1"));
    if (!m_Mount.readOnlyBind(m_Box.installDir() + "/locked"))
        GTEST_SKIP() << "cannot make a read-only bind mount here";
    const TreeState before = treeState(m_Box.installDir());

    QList<ReplaceEntry> entries;
    entries << m_Box.container("s", "a/first.txt", "first, version 2")
            << m_Box.container("s", "locked/second.txt", "second, version 2")
            << m_Box.container("s", "z/third.txt", "third, version 2");
    EXPECT_EQ(replace(entries), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(m_Errors.filter("Permission denied").size(), 1) << m_Errors.join("\n").toStdString();
    const TreeState after = treeState(m_Box.installDir());
    EXPECT_TRUE(after == before) << "before:\n" << describe(before) << "after:\n" << describe(after);
}
