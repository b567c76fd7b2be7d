// Compiling the update lists from a product ini against an installation:
// patch choice by the installed file's SHA-512, packed and plain lines,
// invalid lines, deletions, install commands, the updater step's copies,
// reuse of earlier downloads, and the INI reader's decoding and order.
#include "makedownloadreplacelistfunc.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "releasenames.h"
#include "sha512.h"
#include "signingtools.h"
#include "taskprobe.h"
#include "testconfiguration.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

// Gives the hex SHA-512 of content, the form the ini's hash fields take; it builds both the ini
// lines and the expected entries.
QString h(const QByteArray &content)
{
    return Sha512::hexOf(content);
}

// A file or patch line: fields joined with "::".
QString line(const QStringList &fields)
{
    // A plain file line has two fields, hash and size. A packed or patch line has five: its own
    // hash and size, a content hash and size, and the target name. For a packed line that content
    // is the unpacked file; for a patch line the third field is the base file's hash.
    return fields.join("::");
}

// Each test gets its own installation and temporary folder. compile rebuilds the configuration on
// every call but never clears m_Lists, so a test that compiles twice sees the same lists object.
class ListCompilationTest : public ::testing::Test
{
protected:
    QString install(const QString &name) const { return m_Install.path() + "/" + name; }
    QString temp(const QString &name) const { return m_Temp.path() + "/" + name; }

    void installFile(const QString &relative, const QByteArray &content)
    {
        ASSERT_TRUE(writeBytes(install(relative), content));
    }

    // Writes the product ini of the step and runs the compilation.
    qint32 compile(int clientUpdate, const QByteArray &ini, TaskProbe **probeOut = nullptr)
    {
        // clientUpdate 1 selects the client step and 0 the updater step, as the "Compiling … for
        // client/updater" messages in the tests show. The version is 9 throughout.
        m_Config = makeConfiguration(clientUpdate, 9, m_Temp.path(), m_Install.path(), "http://127.0.0.1:1/");
        // The ini is written under the step's product ini name in the temporary folder, so a
        // second compile for the same step overwrites the first ini.
        EXPECT_TRUE(writeBytes(temp(vm3release::productIniName(vm3test::stepOf(clientUpdate))), ini));
        // 0.05 is the task's share of progress; the progress test expects the last report to equal
        // it.
        auto *task = new MakeDownloadReplaceListTaskSpecification(m_Config.get(), &m_Lists, &m_Owner, 0.05);
        auto *probe = new TaskProbe(task);
        probe->setParent(&m_Owner);
        if (probeOut)
            *probeOut = probe;
        return probe->run();
    }

    QTemporaryDir m_Install;
    QTemporaryDir m_Temp;
    std::unique_ptr<Configuration> m_Config;
    UpdateLists m_Lists;
    QObject m_Owner;
};

} // namespace

TEST_F(ListCompilationTest, ChoosesPatchesByTheInstalledFileAndQueuesWhatIsMissingOrChanged)
{
    // Library v1 is installed, so patch b, whose base hash is library v1, is chosen over patch a,
    // whose base is v0.
    installFile("Velmorine.dylib", "library v1");
    installFile("lib/Other.dylib", "other, current");
    // This content matches neither the packed file's result nor the patch's base (p v1), so
    // plugins/p.so gets its packed file.
    installFile("plugins/p.so", "neither old nor new");
    installFile("SharedSupport/helper.bin", "helper v1");
    // reuse.dylib already lies in the temporary folder with the hash the ini names, so it is not
    // downloaded again but still replaced. stale.dylib's content differs, so it is fetched again.
    ASSERT_TRUE(writeBytes(temp("reuse.dylib"), "downloaded already"));
    ASSERT_TRUE(writeBytes(temp("stale.dylib"), "an interrupted download"));
    // Something unreadable where a file is expected counts as changed.
    ASSERT_TRUE(QDir().mkpath(install("unreadable.dat")));

    const QString v2 = h("library v2");
    QString ini;
    ini += "[client]\n";
    ini += "Velmorine.dylib._lzma2_=" + line({h("container"), "100", v2, "200", "Velmorine.dylib"}) + "\n";
    // Two patches for the same file: the one whose base is installed is chosen.
    ini += "Velmorine.dylib.a_patch_=" + line({h("patch a"), "10", h("library v0"), "5", "Velmorine.dylib"}) + "\n";
    // The base hash is given in capitals and still matches the installed v1, so hash comparison
    // ignores case.
    ini += "Velmorine.dylib.b_patch_=" + line({h("patch b"), "11", h("library v1").toUpper(), "6", "Velmorine.dylib"}) +
           "\n";
    // A backslash in the key stands for "/". The installed content matches, so lib/Other.dylib
    // appears in neither list.
    ini += "lib\\Other.dylib=" + line({h("other, current"), "14"}) + "\n";
    ini += "plugins\\p.so._lzma2_=" + line({h("p container"), "7", h("p v2"), "8", "plugins/p.so"}) + "\n";
    ini += "plugins\\p.so.x_patch_=" + line({h("p patch"), "3", h("p v1"), "4", "plugins/p.so"}) + "\n";
    // Absent from the installation: the container, even though a patch exists.
    ini += "new.dylib._lzma2_=" + line({h("new container"), "9", h("new"), "3", "new.dylib"}) + "\n";
    ini += "new.dylib.y_patch_=" + line({h("new patch"), "2", h("anything"), "1", "new.dylib"}) + "\n";
    // A three-field line is neither a file line nor a packed line. It is the one invalid line
    // here: it yields the single warning and no entry.
    ini += "bad.dylib=" + line({h("x"), "1", "extra"}) + "\n";
    ini += "reuse.dylib=" + line({h("downloaded already"), "18"}) + "\n";
    ini += "stale.dylib=" + line({h("the complete download"), "21"}) + "\n";
    // The installed path is a folder, so even the hash of empty content with size 0 counts as
    // changed and is listed.
    ini += "unreadable.dat=" + line({h(""), "0"}) + "\n";
    // A patch for a file of another section is never used.
    ini += "helper.bin.z_patch_=" + line({h("helper patch"), "4", h("helper v1"), "9", "helper.bin"}) + "\n";
    ini += "[common_client]\n";
    // common_client is a section of its own, and its entries carry that section name. Its
    // helper.bin lies under SharedSupport in the installation.
    ini += "helper.bin._lzma2_=" + line({h("helper container"), "12", h("helper v2"), "9", "helper.bin"}) + "\n";

    TaskProbe *probe = nullptr;
    ASSERT_EQ(compile(1, ini.toUtf8(), &probe), TaskSpecification::TASK_FINISHED);

    // The expected order is by name within each section, not the ini's order: "Velmorine…" sorts
    // before "new…" and "plugins…".
    const QList<DownloadEntry> downloads{
        // The patch names the packed file, fetched instead if the patch cannot be.
        {"client", "Velmorine.dylib.b_patch_", h("patch b"), 11, "Velmorine.dylib._lzma2_", h("container"), 100},
        {"client", "new.dylib._lzma2_", h("new container"), 9},
        {"client", "plugins/p.so._lzma2_", h("p container"), 7},
        {"client", "stale.dylib", h("the complete download"), 21},
        {"client", "unreadable.dat", h(""), 0},
        {"common_client", "helper.bin._lzma2_", h("helper container"), 12},
    };
    EXPECT_EQ(m_Lists.downloadList, downloads);
    // Fields are section, name, unpacked hash, unpacked size, target, patch name, packed hash and
    // packed size. A plain file leaves the last six empty, and reuse.dylib is replaced without
    // being downloaded.
    const QList<ReplaceEntry> replacements{
        // The packed file's own line stays with the patched entry for the fallback.
        {"client", "Velmorine.dylib._lzma2_", v2, 200, "Velmorine.dylib", "Velmorine.dylib.b_patch_", h("container"),
         100},
        {"client", "new.dylib._lzma2_", h("new"), 3, "new.dylib", "", "", 0},
        {"client", "plugins/p.so._lzma2_", h("p v2"), 8, "plugins/p.so", "", "", 0},
        {"client", "reuse.dylib", "", 0, "", "", "", 0},
        {"client", "stale.dylib", "", 0, "", "", "", 0},
        {"client", "unreadable.dat", "", 0, "", "", "", 0},
        {"common_client", "helper.bin._lzma2_", h("helper v2"), 9, "helper.bin", "", "", 0},
    };
    EXPECT_EQ(m_Lists.replaceList, replacements);
    // Only one warning appears, for bad.dylib. The heading names the client step.
    EXPECT_EQ(probe->messages, QStringList({"Compiling download and replace list for client",
                                            "Warning: product ini contains invalid line in section client"}));
    EXPECT_TRUE(m_Lists.deleteList.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(temp("Velmorine.dylib"))) << "the client step copies nothing";
}

TEST_F(ListCompilationTest, DeletionsAndInstallCommands)
{
    installFile("old.txt", "x");
    installFile("olddir/inner/f", "x");
    installFile("ten.txt", "x");
    installFile("eleven.txt", "x");
    installFile("with space.txt", "x");
    installFile("zero.txt", "x");
    // 1 deletes a file and 2 a folder, while with%20space.txt is percent-decoded. gone.txt is not
    // installed and is not listed. Command values hold platforms, then arguments, then optional or
    // mandatory, each part "::"-separated within itself.
    const QByteArray ini = "[delete]\n"
                           "old.txt=1\n"
                           "olddir=2\n"
                           "gone.txt=1\n"
                           "ten.txt=10\n"
                           "eleven.txt=11\n"
                           "with%20space.txt=3\n"
                           "zero.txt=not a number\n"
                           "[postinstall]\n"
                           "fixperms=win32::mac, __VM3_DIR__/Contents::-v::x__VM3_DIR__y__VM3_DIR__, optional\n"
                           "[preinstall]\n"
                           "twice=mac::MAC\n"
                           "winonly=win64::linux64::linux32::win32::beos, a\n"
                           "required=mac, a::b, mandatory\n"
                           "empty=\n";
    TaskProbe *probe = nullptr;
    ASSERT_EQ(compile(1, ini, &probe), TaskSpecification::TASK_FINISHED);
    const QString dir = m_Install.path();
    // The expected entries are sorted by name, and olddir is the one folder deletion.
    EXPECT_EQ(m_Lists.deleteList, QList<DeleteEntry>({{"eleven.txt", false},
                                                      {"old.txt", false},
                                                      {"olddir", true},
                                                      {"with space.txt", false},
                                                      {"zero.txt", false}}));
    // __VM3_DIR__ becomes the installation path wherever it occurs in an argument, even twice in
    // one. "optional" gives required false.
    EXPECT_EQ(m_Lists.postInstallList,
              QList<InstallCommand>({{"fixperms", {dir + "/Contents", "-v", "x" + dir + "y" + dir}, false, {}}}));
    // twice names mac twice ("mac::MAC") and so yields two commands. A command whose platforms
    // lack mac, or whose value is empty, yields none. Without a third part a command is required.
    EXPECT_EQ(
        m_Lists.preInstallList,
        QList<InstallCommand>({{"required", {"a", "b"}, true, {}}, {"twice", {}, true, {}}, {"twice", {}, true, {}}}));
    EXPECT_TRUE(m_Lists.downloadList.isEmpty());
    EXPECT_TRUE(m_Lists.replaceList.isEmpty());
    // Skipped commands and odd delete values are not counted as invalid lines, so no warning
    // appears.
    EXPECT_EQ(probe->messages, QStringList{"Compiling download and replace list for client"});
}

TEST_F(ListCompilationTest, UpdaterStepCopiesUnchangedFilesInsteadOfListingThem)
{
    // The common_client key Resources\icon.png maps to this SharedSupport path.
    installFile("SharedSupport/Resources/icon.png", "icon");
    installFile("MacOS/update", "updater v1");
    installFile("same.txt", "same");
    ASSERT_TRUE(writeBytes(temp("same.txt"), "already staged"));
    const QByteArray ini = ("[client]\n"
                            "MacOS\\update._lzma2_=" +
                            line({h("c"), "5", h("updater v2"), "10", "MacOS/update"}) +
                            "\n"
                            "same.txt=" +
                            line({h("same"), "4"}) +
                            "\n"
                            "[common_client]\n"
                            "Resources\\icon.png=" +
                            line({h("icon"), "4"}) + "\n")
                               .toUtf8();
    TaskProbe *probe = nullptr;
    // In the updater step, unchanged files are copied into the temporary folder rather than
    // listed; only the changed updater binary is downloaded and replaced.
    ASSERT_EQ(compile(0, ini, &probe), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readBytes(temp("SharedSupport/Resources/icon.png")), "icon");
    EXPECT_EQ(readBytes(temp("same.txt")), "same") << "a stale copy is replaced";
    EXPECT_EQ(m_Lists.replaceList, QList<ReplaceEntry>({{"client", "MacOS/update._lzma2_", h("updater v2"), 10,
                                                         "MacOS/update", "", "", 0}}));
    EXPECT_EQ(m_Lists.downloadList, QList<DownloadEntry>({{"client", "MacOS/update._lzma2_", h("c"), 5}}));
    EXPECT_EQ(probe->messages.first(), "Compiling download and replace list for updater");
    // Every file of the new updater, copied or still to come, with its final hash.
    EXPECT_EQ(m_Lists.stagedList, QList<StagedFile>({{"MacOS/update", h("updater v2")},
                                                     {"same.txt", h("same")},
                                                     {"SharedSupport/Resources/icon.png", h("icon")}}));
}

TEST_F(ListCompilationTest, ACurrentCopyInTheTemporaryDirectoryIsKept)
{
    installFile("same.txt", "same");
    ASSERT_TRUE(writeBytes(temp("same.txt"), "same"));
    // This records the timestamp, so the check below shows that a matching copy in the temporary
    // folder is not rewritten.
    const QDateTime before = QFileInfo(temp("same.txt")).lastModified();
    ASSERT_EQ(compile(0, ("[u]\nsame.txt=" + line({h("same"), "4"}) + "\n").toUtf8()),
              TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(QFileInfo(temp("same.txt")).lastModified(), before);
}

// A run that fell back from a patch to the packed file and ended before the
// replacement left the packed file, checked, in the temporary directory; the
// next run uses it instead of asking for the patch again. A packed file that
// does not match is not trusted.
TEST_F(ListCompilationTest, APackedFileFetchedInsteadOfItsPatchByAnEarlierRunIsUsed)
{
    for (const bool intact : {true, false}) {
        SCOPED_TRACE(intact ? "packed file intact" : "packed file changed");
        // Each round starts from empty lists, since compile leaves m_Lists as it is.
        m_Lists = UpdateLists();
        installFile("lib.dylib", "library v1");
        // The packed file in the temporary folder either has the hash h("container") named by the
        // ini or content that does not match it.
        ASSERT_TRUE(writeBytes(temp("lib.dylib._lzma2_"), intact ? "container" : "container, changed"));
        QString ini = "[client]\n";
        ini += "lib.dylib._lzma2_=" + line({h("container"), "9", h("library v2"), "10", "lib.dylib"}) + "\n";
        ini += "lib.dylib.a_patch_=" + line({h("patch"), "5", h("library v1"), "10", "lib.dylib"}) + "\n";
        ASSERT_EQ(compile(1, ini.toUtf8()), TaskSpecification::TASK_FINISHED);

        const ReplaceEntry packed{"client", "lib.dylib._lzma2_", h("library v2"), 10, "lib.dylib", "", h("container"),
                                  9};
        const DownloadEntry patch{"client", "lib.dylib.a_patch_", h("patch"), 5, "lib.dylib._lzma2_", h("container"),
                                  9};
        // An intact packed file is used at once: nothing is downloaded, and the replacement has no
        // patch name. A changed one is ignored, so the patch is asked for again with the packed
        // file as its fallback.
        if (intact) {
            EXPECT_TRUE(m_Lists.downloadList.isEmpty());
            EXPECT_EQ(m_Lists.replaceList, QList<ReplaceEntry>{packed});
        } else {
            EXPECT_EQ(m_Lists.downloadList, QList<DownloadEntry>{patch});
            ReplaceEntry patched = packed;
            patched.patchName = "lib.dylib.a_patch_";
            EXPECT_EQ(m_Lists.replaceList, QList<ReplaceEntry>{patched});
        }
    }
}

// The publisher's release statement is an INI comment: the compilation does
// not see it.
TEST_F(ListCompilationTest, TheReleaseStatementLineIsNoEntry)
{
    // The line starting with ";" is an INI comment, so it produces neither an entry nor a warning.
    const QByteArray ini = ("; vm3-release version=9 step=client published=2026-12-12T10:00:00Z\n"
                            "[client]\na.txt=" +
                            line({h("a"), "1"}) + "\n")
                               .toUtf8();
    TaskProbe *probe = nullptr;
    ASSERT_EQ(compile(1, ini, &probe), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(probe->messages, QStringList{"Compiling download and replace list for client"});
    EXPECT_EQ(m_Lists.downloadList, QList<DownloadEntry>({{"client", "a.txt", h("a"), 1}}));
    EXPECT_EQ(m_Lists.replaceList.size(), 1);
    EXPECT_TRUE(m_Lists.deleteList.isEmpty() && m_Lists.preInstallList.isEmpty() && m_Lists.postInstallList.isEmpty());
}

// A command runs from the temporary directory; it gets the SHA-512s the ini
// names for a file at that place, whatever line names it.
TEST_F(ListCompilationTest, CommandsCarryTheHashesOfTheirFiles)
{
    // Commands are matched to files by place. tools\.\run.sh gets the hash of tools\run.sh, and
    // helper._lzma2_ gets the packed file's own hash.
    const QByteArray ini = ("[client]\n"
                            "tools\\run.sh=" +
                            line({h("run"), "3"}) +
                            "\n"
                            "helper._lzma2_=" +
                            line({h("packed helper"), "3", h("helper"), "6", "bin/helper"}) +
                            "\n"
                            "[postinstall]\n"
                            "tools\\run.sh=mac\n"
                            "helper._lzma2_=mac\n"
                            "unlisted=mac, , optional\n"
                            "[preinstall]\n"
                            "tools\\.\\run.sh=mac\n"
                            "bin\\helper=mac\n")
                               .toUtf8();
    ASSERT_EQ(compile(1, ini), TaskSpecification::TASK_FINISHED);
    // "unlisted=mac, , optional" gives one empty argument, is optional and has no hash because no
    // line names it.
    EXPECT_EQ(m_Lists.postInstallList, QList<InstallCommand>({{"helper._lzma2_", {}, true, {h("packed helper")}},
                                                              {"tools/run.sh", {}, true, {h("run")}},
                                                              {"unlisted", {""}, false, {}}}));
    // In the client step an unpacked file goes to the installation, not here.
    EXPECT_EQ(m_Lists.preInstallList,
              QList<InstallCommand>({{"bin/helper", {}, true, {}}, {"tools/./run.sh", {}, true, {h("run")}}}));
    // Recompiling for the updater step writes that step's ini. The check on entry 0 expects this
    // compile to replace the earlier lists.
    ASSERT_EQ(compile(0, ini), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(m_Lists.preInstallList[0], (InstallCommand{"bin/helper", {}, true, {h("helper")}}))
        << "the updater step stages it in the temporary directory";
}

TEST_F(ListCompilationTest, BrokenOrEmptyInisFailTheCompilationAndKeepTheListsUntouched)
{
    // This sentinel entry shows that a failing compile leaves the lists as they were.
    m_Lists.deleteList << DeleteEntry{"from before", false};
    struct Case {
        const char *what;
        QByteArray ini;
        QString message;
    };
    // A patch line with four or six fields fails the whole compilation, unlike the three-field
    // file line earlier, which only warned. An ini with no keys fails with its own message.
    const Case cases[] = {
        {"patch line with 4 fields",
         ("[client]\na.dylib=" + line({h("a"), "1"}) + "\na.dylib.p_patch_=" + line({h("p"), "1", h("b"), "1"}) + "\n")
             .toUtf8(),
         "Warning: product ini contains invalid line in section client"},
        {"patch line with 6 fields", "[sec]\nx_patch_=a::b::c::d::e::f\n",
         "Warning: product ini contains invalid line in section sec"},
        {"empty file", "", "No files in product ini"},
        {"sections without keys", "[client]\n[delete]\n", "No files in product ini"},
    };
    for (const Case &c : cases) {
        TaskProbe *probe = nullptr;
        ASSERT_EQ(compile(1, c.ini, &probe), TaskSpecification::TASK_FAILED) << c.what;
        EXPECT_EQ(probe->messages.last(), c.message) << c.what;
        EXPECT_EQ(m_Lists.deleteList.size(), 1) << c.what;
    }
    // With the client ini removed, the function is run directly on fresh lists. With nothing to
    // read, it returns false.
    QFile::remove(temp(vm3release::productIniName(UpdateStep::Client)));
    UpdateLists lists;
    MakeDownloadReplaceListFunc missing(m_Config.get(), &lists);
    EXPECT_FALSE(missing.run());
}

TEST_F(ListCompilationTest, ProgressCountsDeleteAndFileKeysOverAllKeys)
{
    installFile("a", "a");
    // 7 keys in all; 1 delete key and 3 file keys advance the count.
    const QByteArray ini = ("[delete]\na=1\n"
                            "[files]\nf1=" +
                            line({h("1"), "1"}) + "\nf2=" + line({h("2"), "1"}) + "\nf3=" + line({h("3"), "1"}) +
                            "\nf3.q_patch_=" + line({h("q"), "1", h("b"), "1", "f3"}) +
                            "\n[postinstall]\nc=mac\n[preinstall]\nd=mac\n")
                               .toUtf8();
    TaskProbe *probe = nullptr;
    ASSERT_EQ(compile(1, ini, &probe), TaskSpecification::TASK_FINISHED);
    QVector<qreal> expected;
    // After each of the four counted keys, the progress is 0.05 × handled / 7; for example, the
    // fourth report is 0.05 × 4 / 7 ≈ 0.0286.
    for (int handled = 1; handled <= 4; ++handled)
        expected << 0.05 * handled / 7;
    // The conclusion reports the full share, 0.05.
    expected << 0.05; // the conclusion
    ASSERT_EQ(probe->progress.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_DOUBLE_EQ(probe->progress[i], expected[i]) << i;
}

// Names of files, deletions and commands must stay inside the installation or
// the temporary directory; names that do not are invalid lines, skipped with
// the warning, whatever kind of line carries them.
TEST_F(ListCompilationTest, NamesThatLeaveTheInstallationOrTheTemporaryDirectoryAreInvalidLines)
{
    // The file outside both folders is checked at the end to show that no case touched it.
    QTemporaryDir outside;
    ASSERT_TRUE(writeBytes(outside.path() + "/victim.txt", "not ours"));
    ASSERT_TRUE(writeBytes(install("inside/kept.txt"), "ours"));
    // Links inside the installation: one to a folder of its own, one out of it.
    ASSERT_TRUE(QFile::link(install("inside"), install("linkin")));
    ASSERT_TRUE(QFile::link(outside.path(), install("linkout")));
    // This link leads out of the temporary folder, for names resolved there, such as commands and
    // keys.
    ASSERT_TRUE(QFile::link(outside.path(), temp("templinkout")));
    installFile("lib.dylib", "lib v1");
    // This gives a relative path such as "../…/victim.txt" that climbs out of the installation to
    // the outside file.
    const QString escape = QDir(m_Install.path()).relativeFilePath(outside.path() + "/victim.txt");

    enum Kind { FileKey, UnpackedName, PatchKey, DeletePath, CommandName };
    struct Case {
        Kind kind;
        QString name; // as the INI reader hands it over, before any escaping
        bool valid;
    };
    // "a/../b.txt" still resolves inside and is valid. "a/..", "." and "inside/.." resolve to a
    // folder itself rather than a file below it, and are refused.
    const QList<Case> cases{
        {FileKey, "a/b.txt", true},
        {FileKey, "a/../b.txt", true},
        {FileKey, "../b.txt", false},
        {FileKey, "a/../../b.txt", false},
        {FileKey, "templinkout/x", false},
        {FileKey, "linkout/x", false},
        {FileKey, "linkin/x", true},
        {UnpackedName, "a/b.txt", true},
        {UnpackedName, "./a/./b.txt", true},
        {UnpackedName, "/etc/passwd", false},
        {UnpackedName, outside.path() + "/victim.txt", false},
        {UnpackedName, escape, false},
        {UnpackedName, "a/..", false},
        {UnpackedName, ".", false},
        {UnpackedName, "linkout/victim.txt", false},
        {UnpackedName, "linkin/kept.txt", true},
        {PatchKey, "p_patch_", true},
        {PatchKey, "../p_patch_", false},
        {DeletePath, "inside/kept.txt", true},
        {DeletePath, "linkin", true}, // the link itself lies inside
        {DeletePath, escape, false},
        {DeletePath, "linkout/victim.txt", false},
        {DeletePath, "inside/..", false},
        {CommandName, "run.sh", true},
        {CommandName, "../run.sh", false},
        {CommandName, "templinkout/run.sh", false},
    };
    // In an INI key a backslash stands for "/" and percent escapes for other
    // characters; values are taken as they are.
    const auto asKey = [](QString name) { return name.replace("%", "%25").replace(" ", "%20").replace("/", "\\"); };
    // Each PatchKey case has this valid packed line, so the packed file remains if the patch line
    // is dropped.
    const QString container = line({h("c"), "1", h("lib v2"), "6", "lib.dylib"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " kind " + std::to_string(c.kind));
        QString ini;
        switch (c.kind) {
        case FileKey:
            ini = "[client]\n" + asKey(c.name) + "=" + line({h("f"), "1"}) + "\n";
            break;
        case UnpackedName:
            // The unpacked name is the fifth field, a value, so it goes in unescaped.
            ini = "[client]\nx._lzma2_=" + line({h("c"), "1", h("f"), "1", c.name}) + "\n";
            break;
        case PatchKey:
            ini = "[client]\nlib.dylib._lzma2_=" + container + "\n" + asKey(c.name) + "=" +
                  line({h("p"), "1", h("lib v1"), "6", "lib.dylib"}) + "\n";
            break;
        case DeletePath:
            ini = "[delete]\n" + asKey(c.name) + "=2\n";
            break;
        case CommandName:
            ini = "[postinstall]\n" + asKey(c.name) + "=mac\n";
            break;
        }
        TaskProbe *probe = nullptr;
        ASSERT_EQ(compile(1, ini.toUtf8(), &probe), TaskSpecification::TASK_FINISHED);
        // The warning names the section the case's line sits in.
        const bool warned = probe->messages.contains("Warning: product ini contains invalid line in section " +
                                                     QString(c.kind == DeletePath    ? "delete"
                                                             : c.kind == CommandName ? "postinstall"
                                                                                     : "client"));
        // The warning must appear exactly when the name is invalid.
        EXPECT_NE(warned, c.valid);
        switch (c.kind) {
        case FileKey:
        case UnpackedName:
            EXPECT_EQ(m_Lists.replaceList.size(), c.valid ? 1 : 0);
            EXPECT_EQ(m_Lists.downloadList.size(), c.valid ? 1 : 0);
            break;
        case PatchKey:
            // An invalid patch line is skipped: the container is fetched instead.
            ASSERT_EQ(m_Lists.downloadList.size(), 1);
            // A valid patch key is what gets downloaded; an invalid one leaves the packed file in
            // its place.
            EXPECT_EQ(m_Lists.downloadList[0].name, c.valid ? c.name : "lib.dylib._lzma2_");
            break;
        case DeletePath:
            EXPECT_EQ(m_Lists.deleteList.size(), c.valid ? 1 : 0);
            break;
        case CommandName:
            EXPECT_EQ(m_Lists.postInstallList.size(), c.valid ? 1 : 0);
            break;
        }
    }
    // No case, valid or not, changed the file outside.
    EXPECT_EQ(readBytes(outside.path() + "/victim.txt"), "not ours");
}
