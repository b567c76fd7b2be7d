// The bundle launcher: which executable a bundle names, and starting it
// detached with its arguments, through the library and through the updater's
// launcher mode.
#include "bundlelauncher.h"
#include "sandbox.h"
#include "signalwait.h"
#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

using vm3test::Sandbox;

QByteArray plistNaming(const QByteArray &dictBody)
{
    // Wraps a dictionary body in a complete XML property list, so the cases differ only in their
    // keys.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictBody + "</dict>\n</plist>\n";
}

TEST(BundleLauncherPlist, ReadsTheExecutableKeyOfTheTopLevelDictionary)
{
    struct Case {
        const char *what;
        QByteArray plist;
        BundleLauncher::PlistResult result;
        QString name;
    } cases[] = {
        {"named",
         plistNaming("<key>CFBundleName</key><string>Velmorine</string>\n"
                     "<key>CFBundleExecutable</key><string>vm3client_mac</string>\n"),
         BundleLauncher::PlistResult::Named, "vm3client_mac"},
        {"blanks kept", plistNaming("<key>CFBundleExecutable</key><string>Velmorine 3</string>"),
         BundleLauncher::PlistResult::Named, "Velmorine 3"},
        {"key only in a nested dictionary",
         plistNaming("<key>Sub</key><dict><key>CFBundleExecutable</key><string>x</string></dict>"
                     "<key>List</key><array><string>y</string></array>"),
         BundleLauncher::PlistResult::NoKey, ""},
        {"no key", plistNaming("<key>CFBundleName</key><string>Velmorine</string>"), BundleLauncher::PlistResult::NoKey,
         ""},
        {"empty dictionary", plistNaming(""), BundleLauncher::PlistResult::NoKey, ""},
        {"not XML", "CFBundleExecutable = update;", BundleLauncher::PlistResult::Malformed, ""},
        {"binary list", QByteArray("bplist00\xd1\x01\x02", 11), BundleLauncher::PlistResult::Malformed, ""},
        {"truncated after the key", plistNaming("<key>CFBundleExecutable</key><string>update</string>").left(200),
         BundleLauncher::PlistResult::Malformed, ""},
        {"value not a string", plistNaming("<key>CFBundleExecutable</key><integer>7</integer>"),
         BundleLauncher::PlistResult::Malformed, ""},
        {"key without value", plistNaming("<key>CFBundleExecutable</key>"), BundleLauncher::PlistResult::Malformed, ""},
        {"other root", "<dict><key>CFBundleExecutable</key><string>update</string></dict>",
         BundleLauncher::PlistResult::Malformed, ""},
        {"path outside MacOS", plistNaming("<key>CFBundleExecutable</key><string>../../bin/sh</string>"),
         BundleLauncher::PlistResult::Unsafe, ""},
        {"parent folder", plistNaming("<key>CFBundleExecutable</key><string>..</string>"),
         BundleLauncher::PlistResult::Unsafe, ""},
        {"empty name", plistNaming("<key>CFBundleExecutable</key><string></string>"),
         BundleLauncher::PlistResult::Unsafe, ""},
    };
    // Only keys directly in the top-level dictionary count, so a key inside a nested dictionary
    // gives NoKey. Anything that is not a complete XML list gives Malformed: a binary form, a
    // truncated document, a non-string value, a key without a value or another root. A name that
    // is empty, "..", or leads out of the folder gives Unsafe. The name stays empty unless the
    // result is Named.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QString name;
        QString problem;
        EXPECT_EQ(BundleLauncher::readBundleExecutable(c.plist, &name, &problem), c.result);
        EXPECT_EQ(name, c.name);
        // A problem text is set for every result except Named, NoKey included.
        EXPECT_EQ(problem.isEmpty(), c.result == BundleLauncher::PlistResult::Named) << problem.toStdString();
    }
}

class BundleLauncherTest : public ::testing::Test
{
protected:
    // A bundle whose executable is a shell script that records its
    // arguments and working directory in `record`.
    QString makeBundle(const QString &bundleName, const QString &executableName, const QByteArray &plist)
    {
        const QString bundle = sandbox.root() + "/" + bundleName;
        // A null plist leaves the bundle with no Info.plist; any other value, even unreadable
        // bytes, is written as it is.
        if (!plist.isNull())
            Sandbox::writeFile(bundle + "/Contents/Info.plist", plist);
        // The script writes its working directory and each argument on its own line to
        // "record.part", then renames that file to record. A waiter that sees record therefore
        // never reads a half-written file.
        const QString program = Sandbox::writeFile(
            bundle + "/Contents/MacOS/" + executableName,
            "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"" + QFile::encodeName(record) +
                ".part\"\n"
                "mv \"" +
                QFile::encodeName(record) + ".part\" \"" + QFile::encodeName(record) + "\"\n");
        // The owner-only execute bit is what makes the script runnable; one case below removes it
        // to get a failure.
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return bundle;
    }

    QByteArray waitForRecord()
    {
        // A timeout fails the test but still returns, with an empty result.
        EXPECT_TRUE(vm3test::waitUntil([&] { return QFile::exists(record); }));
        QFile file(record);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    Sandbox sandbox;
    // This uses sandbox, so sandbox must stay declared before record; members are set up in the
    // order they are declared.
    QString record = sandbox.root() + "/started";
};

TEST_F(BundleLauncherTest, StartsTheNamedExecutableDetachedWithItsArguments)
{
    const QString bundle = makeBundle("Velmorine 3 Client.app", "vm3client_mac",
                                      plistNaming("<key>CFBundleExecutable</key><string>vm3client_mac</string>"));
    QString error;
    ASSERT_TRUE(BundleLauncher::launch(bundle, {"--shown", "two words"}, &error)) << error.toStdString();
    // The first recorded line is "/", so the detached process starts in the root directory. "two
    // words" arrives as one argument.
    EXPECT_EQ(waitForRecord(), "/\n--shown\ntwo words\n");
}

TEST_F(BundleLauncherTest, WithoutTheKeyTheBundleNameIsTheExecutable)
{
    // With no Info.plist, an empty dictionary or unreadable bytes, the executable is the bundle's
    // name without ".app".
    for (const QByteArray &plist : {QByteArray(), plistNaming(""), QByteArray("garbage")}) {
        SCOPED_TRACE(plist.isNull() ? "no Info.plist" : plist.constData());
        QString error;
        const QString bundle = makeBundle("Demo Client.app", "Demo Client", plist);
        // The bundle path is given with a trailing slash, and the result still has a single slash
        // before "Contents".
        EXPECT_EQ(BundleLauncher::executablePath(bundle + "/", &error), bundle + "/Contents/MacOS/Demo Client")
            << error.toStdString();
    }
}

TEST_F(BundleLauncherTest, BundlesThatCannotStartSayWhy)
{
    // "named" names an executable B that does not exist, "unsafe" names "../C", and "plain" has D
    // without its execute bit, set just below.
    const QString named = makeBundle("A.app", "A", plistNaming("<key>CFBundleExecutable</key><string>B</string>"));
    const QString unsafe = makeBundle("C.app", "C", plistNaming("<key>CFBundleExecutable</key><string>../C</string>"));
    const QString plain = makeBundle("D.app", "D", QByteArray());
    QFile::setPermissions(plain + "/Contents/MacOS/D", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    struct Case {
        QString bundle;
        QString reason;
    } cases[] = {
        {sandbox.root() + "/Missing.app", "is not an application bundle"},
        {named, "has no executable Contents/MacOS/B"},
        {unsafe, "\"../C\" is not a file name"},
        {plain, "has no executable Contents/MacOS/D"},
    };
    // Each failure puts its reason into error. The check on record afterwards shows that none of
    // these launches ran a script.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bundle.toStdString());
        QString error;
        EXPECT_FALSE(BundleLauncher::launch(c.bundle, {}, &error));
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
    }
    EXPECT_FALSE(QFile::exists(record));
}

TEST_F(BundleLauncherTest, UpdaterLauncherModeReportsByExitCode)
{
    const QString updater = vm3test::binaryDir() + "/src/update";
    ASSERT_TRUE(QFile::exists(updater));
    const QString bundle = makeBundle("Velmorine 3 Client.app", "vm3client_mac",
                                      plistNaming("<key>CFBundleExecutable</key><string>vm3client_mac</string>"));
    QProcess process;
    // In launcher mode the updater starts the bundle with the remaining arguments and exits with 0
    // once it has started it.
    process.start(updater, {"--open-bundle", bundle, "a b"});
    ASSERT_TRUE(process.waitForFinished(vm3test::kGenerousWaitMs));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
    EXPECT_EQ(waitForRecord(), "/\na b\n");

    Sandbox::writeFile(sandbox.tempDir() + "/vm3_update_log", "");
    // A bundle that cannot start gives exit code 1, with the reason on standard error.
    process.start(updater, {"--open-bundle", sandbox.root() + "/Missing.app"});
    ASSERT_TRUE(process.waitForFinished(vm3test::kGenerousWaitMs));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("is not an application bundle"));
    // The launcher mode never starts a log, even with the marker present.
    EXPECT_FALSE(QDir(sandbox.tempDir() + "/velmorine_update_log").exists());

    // With no bundle path the exit code is 2, which keeps it apart from the 1 of a failed launch.
    process.start(updater, {"--open-bundle"});
    ASSERT_TRUE(process.waitForFinished(vm3test::kGenerousWaitMs));
    EXPECT_EQ(process.exitCode(), 2);
}

} // namespace
