// The working area: made private, never taken over from someone else, and
// what is planted in place of it or of its files is refused.
#include "sandbox.h"
#include "testfiles.h"
#include "workingarea.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using vm3test::readBytes;
using vm3test::Sandbox;

namespace {

QByteArray native(const QString &path)
{
    // Turns a path into the file-system encoding that the POSIX calls below expect.
    return QFile::encodeName(path);
}

mode_t modeOf(const QString &path)
{
    struct stat st {};
    // lstat reports a link itself, not what it points to; the mask keeps the permission, setuid,
    // setgid and sticky bits, and a missing path gives 0.
    return ::lstat(native(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Another user of the machine, as root can stand for one.
bool giveToNobody(const QString &path)
{
    // Only root may hand a file to another uid, so without root this returns false; lchown changes
    // a link itself.
    return ::geteuid() == 0 && ::lchown(native(path).constData(), 65534, 65534) == 0;
}

TEST(WorkingArea, IsMadePrivateBelowTheTemporaryFolder)
{
    Sandbox sandbox;
    const QString area = WorkingArea::path();
    EXPECT_EQ(area, sandbox.workingArea());
    EXPECT_EQ(modeOf(area), mode_t(0700));
    // A second call has to find the folder the first one made and return the same path.
    EXPECT_EQ(WorkingArea::path(), area) << "found again";
}

// What another user can leave at the area's name in the shared folder: the
// area then lives in the user's cache folder, the planted thing stays.
TEST(WorkingArea, PlantedInPlaceOfTheAreaMovesItToTheCacheFolder)
{
    const struct {
        const char *what;
        std::function<bool(const Sandbox &, const QString &)> plant;
    } cases[] = {
        {"a folder open to all",
         [](const Sandbox &, const QString &at) {
             return QDir().mkdir(at) && ::chmod(native(at).constData(), 0777) == 0;
         }},
        {"a folder readable by others",
         [](const Sandbox &, const QString &at) {
             return QDir().mkdir(at) && ::chmod(native(at).constData(), 0755) == 0;
         }},
        {"a link to a private folder of ours",
         [](const Sandbox &box, const QString &at) {
             return QDir().mkdir(box.root() + "/mine") && QFile::link(box.root() + "/mine", at);
         }},
        {"a file", [](const Sandbox &, const QString &at) { return !Sandbox::writeFile(at, "x").isEmpty(); }},
        {"a private folder of another user",
         [](const Sandbox &, const QString &at) {
             return QDir().mkdir(at) && ::chmod(native(at).constData(), 0700) == 0 && giveToNobody(at);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        // A failed plant is accepted only when not running as root, since only the other-user case
        // needs root.
        if (!c.plant(sandbox, sandbox.workingArea())) {
            EXPECT_NE(::geteuid(), 0u) << "only another user's folder needs root";
            continue;
        }
        // Recorded so the test can show that the planted object keeps its mode after the area
        // moves elsewhere.
        const mode_t planted = modeOf(sandbox.workingArea());
        QString problem;
        const QString area = WorkingArea::path(&problem);
        EXPECT_EQ(area, sandbox.homeDir() + "/.cache/velmorine-update") << problem.toStdString();
        EXPECT_EQ(modeOf(area), mode_t(0700));
        // The planted object is neither changed nor removed.
        EXPECT_EQ(modeOf(sandbox.workingArea()), planted);
    }
}

TEST(WorkingArea, BothPlacesTakenIsAClearFailure)
{
    Sandbox sandbox;
    // A link at the shared name and a plain file at the cache name leave no usable place, so
    // path() returns empty.
    ASSERT_TRUE(QFile::link(sandbox.root(), sandbox.workingArea()));
    Sandbox::writeFile(sandbox.homeDir() + "/.cache/velmorine-update", "x");
    QString problem;
    EXPECT_EQ(WorkingArea::path(&problem), QString());
    EXPECT_TRUE(problem.contains(sandbox.workingArea() + " is a link")) << problem.toStdString();
    EXPECT_TRUE(problem.contains("velmorine-update is not a folder")) << problem.toStdString();
}

TEST(WorkingArea, NewFilesAreMadeNeverReused)
{
    Sandbox sandbox;
    const QString precious = Sandbox::writeFile(sandbox.homeDir() + "/.profile", "export PATH\n");
    const QString link = sandbox.tempDir() + "/link";
    ASSERT_TRUE(QFile::link(precious, link));
    const QString dangling = sandbox.tempDir() + "/dangling";
    ASSERT_TRUE(QFile::link(sandbox.homeDir() + "/made-through-a-link", dangling));
    for (const QString &path : {link, dangling, precious}) {
        // An existing file, a link to one, and a link to a missing path are all refused with -1;
        // nothing is created through the dangling link.
        EXPECT_EQ(WorkingArea::createNewFile(path, 0600), -1) << path.toStdString();
    }
    EXPECT_EQ(readBytes(precious), "export PATH\n");
    EXPECT_FALSE(QFileInfo::exists(sandbox.homeDir() + "/made-through-a-link"));

    const int fd = WorkingArea::createNewFile(sandbox.tempDir() + "/new", 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A fresh path is created with exactly the requested mode.
    EXPECT_EQ(modeOf(sandbox.tempDir() + "/new"), mode_t(0600));
}

} // namespace
