// A real release made by vm3publish and served by nginx, with the server in
// an attacker's hands but the signed product inis untouched: every tampered
// file, oversized body, replayed ini or ini served under another version or
// step fails the update before anything reaches the installation or is
// started. (Bodies that never end are covered against the loopback server,
// which can send them; nginx serves files.)
#include "endtoendtest.h"
#include "sampletrees.h"
#include "signalwait.h"
#include "testfiles.h"
#include "testpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

#include <functional>

using namespace vm3test;

namespace {

// The updater's path inside a bundle's Contents folder. prepareTreesWithNewUpdater alters release
// 2's copy, so step one has an updater of its own to download.
const QString kUpdaterFile = "SharedSupport/update.app/Contents/MacOS/update";

// The one file of the image whose name starts with `prefix` and ends with `suffix`.
QString imageFile(const QString &dir, const QString &prefix, const QString &suffix)
{
    // The wildcard matches prefix, any middle, then suffix. For example, "update." and "_patch_"
    // match "update.<anything>_patch_".
    const QStringList names = QDir(dir).entryList({prefix + "*" + suffix}, QDir::Files);
    // Zero or several matches give an empty string, so callers assert a non-empty result instead
    // of touching a guessed file.
    return names.size() == 1 ? dir + "/" + names[0] : QString();
}

// Declared ahead because Attack::apply takes this fixture by reference while the fixture takes
// Attack as its parameter type.
class TamperedReleaseTest;

struct Attack;
// GoogleTest finds this overload through argument-dependent lookup and uses it to print a
// parameter in failure output; only `what` is printed.
void PrintTo(const Attack &attack, std::ostream *out);

struct Attack {
    const char *what;
    // Changes the image (or the installation) before the updater starts.
    std::function<void(TamperedReleaseTest &)> apply;
    // The test searches the updater log for this text as a substring, so a fragment such as "does
    // not match" is enough.
    QString reason; // the failure's details hold this text
    // Version installed when apply installs nothing; it is also the tree and the recorded version
    // the installation must still match afterwards.
    int installedVersion = 1;
    bool firstStepFails = true; // else the first step hands over, the second fails
};

// The using-declarations make EndToEndTest's protected members public, so the free lambdas in
// kAttacks can call them.
class TamperedReleaseTest : public EndToEndTest, public ::testing::WithParamInterface<Attack>
{
public:
    using EndToEndTest::image;
    using EndToEndTest::prepareTrees;
    using EndToEndTest::publish;
    using EndToEndTest::trees;

    // What an attacker would like to run: it leaves its mark beside the sandbox.
    QByteArray script() const { return "#!/bin/sh\necho owned >> '" + marker().toUtf8() + "'\n"; }
    // The marker lies in m_Dir, outside the installation and the updater's temporary folder, so
    // its mere existence shows that the script ran.
    QString marker() const { return m_Dir.path() + "/owned"; }
    // With the default empty path this yields the release folder itself, with a trailing slash,
    // which the rename to "/3" relies on.
    QString release(const QString &path = {}) const { return image() + "/2/" + path; }

    // Writes the wanted bytes to a scratch file and lets vm3patch make a patch from `from` to
    // them, overwriting the published patch. A failed ASSERT here returns only from this helper;
    // the test body checks HasFatalFailure.
    void makePatch(const QString &from, const QByteArray &to, const QString &patch)
    {
        ASSERT_TRUE(writeBytes(m_Dir.path() + "/attack.bin", to));
        ASSERT_EQ(vm3patch({"make-patch", from, m_Dir.path() + "/attack.bin", patch}), 0);
    }
    // Same scratch file, packed into `container` so the packed form decodes to `content`.
    void makeContainer(const QByteArray &content, const QString &container)
    {
        ASSERT_TRUE(writeBytes(m_Dir.path() + "/attack.bin", content));
        ASSERT_EQ(vm3patch({"make-container", m_Dir.path() + "/attack.bin", container}), 0);
    }

    void prepareTreesWithNewUpdater()
    {
        // Must run before publish, so the release is built from the changed version-2 tree.
        prepareTrees();
        // Version 2 brings its own updater, so step one downloads it.
        QFile updater(contentsDir(trees(2)) + "/" + kUpdaterFile);
        ASSERT_TRUE(updater.open(QIODevice::Append));
        updater.write("\nversion 2\n");
    }

    void installWithRecord(int version)
    {
        // Sets up an installation at `version` and records that version in its state file, so the
        // updater believes it.
        ASSERT_TRUE(m_Sandbox.install(trees(version)));
        QSettings state(m_Sandbox.contents() + "/SharedSupport/update.ini", QSettings::IniFormat);
        state.setValue("installed/version", version);
        state.setValue("installed/statement", true);
    }

private:
    // Merged channels put the tool's whole output into the failure message. A timeout after 120000
    // ms or a crash gives -1, which fails the caller's ASSERT_EQ against 0.
    static int vm3patch(const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(binaryDir() + "/patching/vm3patch", arguments);
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        if (process.exitCode() != 0)
            ADD_FAILURE() << process.readAll().toStdString();
        return process.exitCode();
    }
};

void PrintTo(const Attack &attack, std::ostream *out)
{
    *out << attack.what;
}

// A commands list that makes tool.sh a required postinstall command.
const char kCommands[] = "postinstall required tool.sh\n";

void publishWithCommand(TamperedReleaseTest &t, const QStringList &extra = {})
{
    // A sibling folder of the image, so neither the script nor the list is served unless publish
    // copies them in.
    const QString dir = t.image() + "-commands";
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(writeBytes(dir + "/tool.sh", "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(writeBytes(dir + "/commands", kCommands));
    t.publish(QStringList{"--commands", dir + "/commands"} + extra);
}

// Each entry becomes one test instance, named Attack0, Attack1 and so on by its index.
const Attack kAttacks[] = {
    {"the updater's patch and packed file make a shell script",
     [](TamperedReleaseTest &t) {
         t.publish();
         const QString dir = t.release("client/SharedSupport/update.app/Contents/MacOS");
         const QString patch = imageFile(dir, "update.", "_patch_");
         ASSERT_FALSE(patch.isEmpty());
         // Both routes to the updater, the patch from version 1's updater and the packed file, are
         // made to yield the script. Step one must reject whichever it fetches.
         t.makePatch(contentsDir(t.trees(1)) + "/" + kUpdaterFile, t.script(), patch);
         t.makeContainer(t.script(), dir + "/update._lzma2_");
     },
     "does not match"},
    {"a new client file's packed form holds something else",
     [](TamperedReleaseTest &t) {
         t.publish();
         // Only the client's files are fetched in step two, so step one succeeds and hands over
         // (firstStepFails is false).
         t.makeContainer(t.script(), t.release("client/Resources/translations/client_fr.qm._lzma2_"));
     },
     "client_fr.qm._lzma2_ does not match", 1, false},
    {"a client patch and its packed file make something else",
     [](TamperedReleaseTest &t) {
         t.publish();
         const QString patch = imageFile(t.release("client/MacOS"), "vm3client_mac.", "_patch_");
         ASSERT_FALSE(patch.isEmpty());
         t.makePatch(contentsDir(t.trees(1)) + "/MacOS/vm3client_mac", t.script(), patch);
         t.makeContainer(t.script(), t.release("client/MacOS/vm3client_mac._lzma2_"));
     },
     "vm3client_mac._lzma2_ does not match", 1, false},
    {"the install command is another script",
     [](TamperedReleaseTest &t) {
         publishWithCommand(t);
         // The file is replaced after publishing, so its bytes no longer match what the signed ini
         // lists.
         ASSERT_TRUE(writeBytes(t.release("client/SharedSupport/vm3-commands/2/tool.sh"), t.script()));
     },
     "Unable to download client/SharedSupport/vm3-commands/2/tool.sh", 1, false},
    {"a client file is far larger than its signed size",
     [](TamperedReleaseTest &t) {
         t.publish();
         QFile file(t.release("client/Resources/translations/client_fr.qm._lzma2_"));
         // 256 << 20 bytes is 256 MiB. The final check that under 64 MiB stays in the temporary
         // folder shows the download is cut at the signed size.
         ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.resize(qint64(256) << 20));
     },
     "is larger than the", 1, false},
    {"an older release, genuinely signed, replayed to an installation of version 2",
     [](TamperedReleaseTest &t) {
         t.prepareTrees();
         t.publish({}, 1, "3.0.0", 2);
         // Installing here makes the installation exist, so the test body skips its own install of
         // version 1.
         t.installWithRecord(2);
     },
     "Version 1 is older than the installed version 2", 2},
    {"release 2 served as release 3",
     [](TamperedReleaseTest &t) {
         t.publish({"--channel", "stable=3:3.2.0"});
         // The channel asks for version 3, and the release folder is renamed so that version 2's
         // files are served under /3/.
         ASSERT_TRUE(QDir().rename(t.release(), t.image() + "/3"));
     },
     "The product ini describes version 2, not the requested version 3"},
    {"the updater step's ini served as the client step's",
     [](TamperedReleaseTest &t) {
         t.publish();
         // The ini, its packed form and its signature are copied together, so the signature still
         // verifies and only the step check can refuse the ini.
         for (const QString suffix : {"", "._lzma2_", ".sig"}) {
             QFile::remove(t.release("vm3_client_macosx.ini" + suffix));
             ASSERT_TRUE(
                 QFile::copy(t.release("update_macosx.ini" + suffix), t.release("vm3_client_macosx.ini" + suffix)));
         }
     },
     "The product ini is meant for the updater step, not the client step", 1, false},
};

TEST_P(TamperedReleaseTest, FailsBeforeTheInstallationChangesOrAnythingOfTheAttackerRuns)
{
    const Attack &attack = GetParam();
    prepareTreesWithNewUpdater();
    // An ASSERT inside apply ends only the lambda, so HasFatalFailure stops the test before
    // anything is served.
    attack.apply(*this);
    if (HasFatalFailure())
        return;
    // The server starts after tampering, so it serves the altered files.
    serve();
    // An attack that installed its own version keeps it; otherwise the default version is
    // installed here.
    if (!QFileInfo::exists(m_Sandbox.installTree())) {
        ASSERT_TRUE(m_Sandbox.install(trees(attack.installedVersion)));
    }
    startInstalledUpdater();

    // The failure is shown: an error box, or the box of the cancelled update.
    ASSERT_TRUE(waitForLog("Message box \"")) << failureContext().toStdString();
    const QString log = m_Sandbox.updaterLog();
    EXPECT_TRUE(log.contains(attack.reason)) << log.toStdString();
    // "onStartNewUpdater" appears only when step one hands over, so it must be logged exactly when
    // firstStepFails is false.
    EXPECT_EQ(log.contains("onStartNewUpdater"), !attack.firstStepFails) << log.toStdString();
    if (attack.firstStepFails) {
        // Nothing is handed over.
        EXPECT_EQ(handOverFiles(), QStringList());
    }
    // kNotInTrees leaves out paths that the installation may hold beyond the sample trees.
    const QStringList differences = treeDifferences(trees(attack.installedVersion), m_Sandbox.installTree(),
                                                    kNotInTrees);
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString();
    QSettings state(m_Sandbox.contents() + "/SharedSupport/update.ini", QSettings::IniFormat);
    // With the key absent, the default equals the expected version, so an untouched state file
    // counts as unchanged.
    EXPECT_EQ(state.value("installed/version", attack.installedVersion).toInt(), attack.installedVersion);
    EXPECT_TRUE(m_Sandbox.clientStarts().isEmpty());
    EXPECT_FALSE(QFile::exists(marker())) << "the attacker's script ran";
    // However much the server sent, no more than the signed sizes stayed.
    qint64 kept = 0;
    // Hidden files and subfolders count too, so a partial download cannot escape the sum.
    for (QDirIterator it(m_Sandbox.tempDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        kept += QFileInfo(it.next()).size();
    // 64 << 20 bytes is 64 MiB, far below the 256 MiB the oversized file offers.
    EXPECT_LT(kept, qint64(64) << 20);
}

INSTANTIATE_TEST_SUITE_P(Attacks, TamperedReleaseTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack> &info) {
                             // The descriptions contain spaces, which GoogleTest does not accept
                             // in names, so the index is used instead.
                             return "Attack" + std::to_string(info.index);
                         });

} // namespace
