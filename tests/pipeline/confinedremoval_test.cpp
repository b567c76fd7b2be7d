// Removal stays below the folder it was given: a link planted at the top,
// deep inside, or swapped in for a folder while the walk is under way is
// never entered, and what it points to is left exactly as it was.
#include "confinedremoval.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

// documents stands for data outside the removal target, and tree is the target; every test starts
// with both.
class ConfinedRemovalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(writeBytes(path("documents/letter.txt"), "precious"));
        ASSERT_TRUE(writeBytes(path("documents/deep/er/notes.txt"), "precious too"));
        ASSERT_TRUE(writeBytes(path("tree/a/b/c/file"), "x"));
        ASSERT_TRUE(writeBytes(path("tree/top.txt"), "x"));
    }

    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }

    // The files keep their content, and documents is still a real folder rather than a link.
    void expectDocumentsUntouched(const char *what) const
    {
        EXPECT_EQ(readBytes(path("documents/letter.txt")), "precious") << what;
        EXPECT_EQ(readBytes(path("documents/deep/er/notes.txt")), "precious too") << what;
        EXPECT_TRUE(QFileInfo(path("documents")).isDir() && !QFileInfo(path("documents")).isSymLink()) << what;
    }

    QTemporaryDir m_Dir;
};

bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

} // namespace

TEST_F(ConfinedRemovalTest, AFolderThatIsALinkIsNeverEntered)
{
    ASSERT_TRUE(QFile::link(path("documents"), path("session")));
    // In both modes, removeContents returns false for a target that is itself a link and leaves
    // what the link points to alone.
    for (ConfinedRemoval::Links links : {ConfinedRemoval::Links::Keep, ConfinedRemoval::Links::Remove}) {
        EXPECT_FALSE(ConfinedRemoval::removeContents(path("session"), links));
        expectDocumentsUntouched("removeContents through a link");
    }
    // A link given to removeTree goes as a link.
    EXPECT_TRUE(ConfinedRemoval::removeTree(path("session")));
    // exists follows the link, so isLink is checked as well, to catch a link left behind.
    EXPECT_FALSE(QFileInfo::exists(path("session")) || isLink(path("session")));
    expectDocumentsUntouched("removeTree of a link");
}

TEST_F(ConfinedRemovalTest, LinksDeepInsideAreKeptOrRemovedAsLinksNeverFollowed)
{
    ASSERT_TRUE(QFile::link(path("documents"), path("tree/a/b/docs")));
    ASSERT_TRUE(QFile::link(path("documents/letter.txt"), path("tree/a/letter")));
    ASSERT_TRUE(QFile::link(path("nowhere"), path("tree/a/b/c/dangling")));

    // When keeping links, the plain files go but the three links stay, so tree cannot be emptied
    // and the call returns false.
    EXPECT_FALSE(ConfinedRemoval::removeContents(path("tree"), ConfinedRemoval::Links::Keep));
    expectDocumentsUntouched("keeping links");
    EXPECT_TRUE(isLink(path("tree/a/b/docs")));
    EXPECT_TRUE(isLink(path("tree/a/letter")));
    EXPECT_TRUE(isLink(path("tree/a/b/c/dangling")));
    EXPECT_FALSE(QFileInfo::exists(path("tree/a/b/c/file")));
    EXPECT_FALSE(QFileInfo::exists(path("tree/top.txt")));

    // When removing links, the link entries themselves are deleted, which empties tree, and the
    // call returns true.
    EXPECT_TRUE(ConfinedRemoval::removeContents(path("tree"), ConfinedRemoval::Links::Remove));
    // The filter takes in hidden and system entries, so no leftover escapes the check.
    EXPECT_TRUE(QDir(path("tree")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    expectDocumentsUntouched("removing links");
}

TEST_F(ConfinedRemovalTest, AFolderSwappedForALinkDuringTheWalkIsNotEntered)
{
    // Just before the walk opens tree/a/b, someone moves it away and puts a
    // link to the documents in its place.
    struct Case {
        const char *what;
        bool removeTree;
        bool removed;
    };
    // removeTree ends with tree gone. removeContents keeping links leaves the planted link, so
    // tree stays and the result is false.
    for (const Case &c : {Case{"removeTree", true, true}, Case{"removeContents keeping links", false, false}}) {
        // The file is rewritten on each pass because the end of the previous pass removed the
        // moved folder.
        ASSERT_TRUE(writeBytes(path("tree/a/b/c/file"), "x"));
        int swaps = 0;
        // The walk calls swap with each folder just before opening it. Only tree/a/b is swapped,
        // and swaps checks that this happened exactly once.
        const auto swap = [&](const QString &folder) {
            if (folder != path("tree/a/b"))
                return;
            ++swaps;
            ASSERT_TRUE(QDir().rename(folder, path("moved")));
            ASSERT_TRUE(QFile::link(path("documents"), folder));
        };
        const bool result = c.removeTree
                                ? ConfinedRemoval::removeTree(path("tree"), swap)
                                : ConfinedRemoval::removeContents(path("tree"), ConfinedRemoval::Links::Keep, swap);
        EXPECT_EQ(swaps, 1) << c.what;
        EXPECT_EQ(result, c.removed) << c.what;
        expectDocumentsUntouched(c.what);
        EXPECT_EQ(QFileInfo::exists(path("tree")), !c.removed) << c.what;
        // The moved folder no longer lies under tree, so its file must survive.
        EXPECT_EQ(readBytes(path("moved/c/file")), "x") << c.what << ": what was moved out is out of reach";
        ASSERT_TRUE(QDir(path("moved")).removeRecursively());
        // This clears the planted link for the next pass. After removeTree it is already gone and
        // the call does nothing.
        QFile::remove(path("tree/a/b"));
    }
}

TEST_F(ConfinedRemovalTest, MissingPathsCountAsRemoved)
{
    // A missing path, even one under a missing folder, counts as removed.
    EXPECT_TRUE(ConfinedRemoval::removeTree(path("absent")));
    EXPECT_TRUE(ConfinedRemoval::removeTree(path("absent/deeper")));
    EXPECT_TRUE(ConfinedRemoval::removeContents(path("absent"), ConfinedRemoval::Links::Keep));
    // removeTree also accepts a plain file and removes it.
    EXPECT_TRUE(ConfinedRemoval::removeTree(path("tree/top.txt")));
    EXPECT_FALSE(QFileInfo::exists(path("tree/top.txt")));
}
