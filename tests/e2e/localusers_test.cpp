// Two people on one machine with a shared sticky temporary folder: the
// victim updates their installation, another local user plants what they
// can beforehand. Each row is one attack; every run must go through both
// steps to exactly version 2 (or, where the release served is the attack,
// fail and leave exactly version 1), with no program of the other user run
// as the victim and the victim's own files unchanged. Runs as root (CI does), which
// makes the two throwaway users; skips otherwise.
#include "endtoendtest.h"
#include "localuser.h"
#include "testfiles.h"
#include "testpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include <memory>

#include <sys/stat.h>

using namespace vm3test;

namespace {

// The owner of the entry itself, also of a link.
uid_t ownerOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
}

const QByteArray kProfile = "export PATH=$HOME/bin:$PATH\n";
const QByteArray kNotes = "the victim's own notes\n";

// More than any product ini may unpack to: a bomb's output, had it been
// written, would be at least this large.
constexpr qint64 kLargestFileWritten = 32 * 1024 * 1024;

// Where a row's preparation works, before the installation is given to the
// victim and the other user plants.
struct Machine {
    QString contents; // the installation directory (version 1)
    QString shared;   // the shared temporary folder
    QString image;    // the published release nginx serves
};

// One row: adding an attack is one more entry in kAttacks.
struct LocalAttack {
    const char *name;
    // A shell script the other user runs before the victim's update, with
    // SHARED (the shared temporary folder), EVIDENCE (a folder where any
    // program of theirs that runs as the victim leaves a file), VICTIM_UID,
    // VICTIM_HOME and INSTALLATION (the installation directory) set.
    const char *plant;
    // The victim's own state or the release before the run (as root); null:
    // a fresh installation of version 1 and the release as published.
    void (*prepare)(const Machine &machine) = nullptr;
    // The shared temporary folder's name below the machine.
    const char *sharedName = "tmp";
    // true: the update goes through both steps to exactly version 2; false:
    // it fails and the installation stays exactly version 1.
    bool updates = true;
    // A text the victim's update log must show (the refusal), or null.
    const char *logShows = nullptr;
    // What the other user planted in the installation, which the victim's
    // updater rightly leaves alone (relative to the installation directory).
    const char *plantedInInstallation = nullptr;
};

class LocalUsersTest : public EndToEndTest, public ::testing::WithParamInterface<LocalAttack>
{
protected:
    void SetUp() override
    {
        const QString reason = LocalUser::unavailableReason();
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        EndToEndTest::SetUp();
        if (IsSkipped())
            return;
        m_Victim = std::make_unique<LocalUser>("v", m_Sandbox.homeDir());
        m_Other = std::make_unique<LocalUser>("o", m_Dir.path() + "/other-home");
        ASSERT_TRUE(m_Victim->isValid() && m_Other->isValid());
        // Both may reach what lies below the test's folder.
        ASSERT_EQ(::chmod(QFile::encodeName(m_Dir.path()).constData(), 0755), 0);
    }

    void TearDown() override
    {
        EndToEndTest::TearDown();
        m_Other.reset();
        m_Victim.reset();
    }

    QString evidence() const { return m_Dir.path() + "/evidence"; }
    QString victimProfile() const { return m_Sandbox.homeDir() + "/.profile"; }
    QString victimNotes() const { return m_Sandbox.homeDir() + "/Documents/notes.txt"; }

    // A folder every user may write, as /tmp.
    static bool makeSticky(const QString &dir)
    {
        return QDir().mkpath(dir) && ::chmod(QFile::encodeName(dir).constData(), 01777) == 0;
    }

    void plant(const LocalAttack &attack)
    {
        QProcessEnvironment environment;
        environment.insert("PATH", "/usr/bin:/bin");
        environment.insert("SHARED", m_Sandbox.tempDir());
        environment.insert("EVIDENCE", evidence());
        environment.insert("VICTIM_UID", QString::number(m_Victim->uid()));
        environment.insert("VICTIM_HOME", m_Victim->home());
        environment.insert("INSTALLATION", m_Sandbox.contents());
        QString output;
        ASSERT_EQ(m_Other->runScript(QString::fromUtf8("set -e\n") + attack.plant, environment, &output), 0)
            << output.toStdString();
    }

    // The sanitizers' suppression file, where the victim can read it (the
    // build tree may lie in root's home).
    QStringList readableSanitizerOptions() const
    {
        QString options = qEnvironmentVariable("LSAN_OPTIONS");
        const QRegularExpressionMatch named = QRegularExpression("suppressions=([^:]+)").match(options);
        const QString copy = m_Dir.path() + "/lsan.supp";
        if (!named.hasMatch() || !QFile::copy(named.captured(1), copy))
            return {};
        return {"LSAN_OPTIONS=" + options.replace(named.captured(1), copy)};
    }

    std::unique_ptr<LocalUser> m_Victim;
    std::unique_ptr<LocalUser> m_Other;
};

// An update interrupted in step one recorded its folder in the shared
// temporary folder (as updaters before the working area did); the folder
// has gone since (a reboot).
void recordInterruptedSession(const Machine &machine)
{
    QSettings state(machine.contents + "/SharedSupport/update.ini", QSettings::IniFormat);
    state.setValue("current/version", 2);
    state.setValue("current/dir", machine.shared + "/velmorine_temp_0");
    state.setValue("current/vm3dir", machine.contents + "/");
    state.setValue("current/type", "update_macosx");
}

// A program that leaves proof when it runs: the other user's stand-in for
// anything worse.
// The release's updater-step ini replaced by a small container that
// unpacks to 40 MiB: memory and disk the updater must not spend before the
// signature check.
void packIniBomb(const Machine &machine)
{
    const QString zeros = machine.image + "/../bomb-input";
    QFile input(zeros);
    ASSERT_TRUE(input.open(QIODevice::WriteOnly));
    ASSERT_TRUE(input.resize(40 * 1024 * 1024));
    input.close();
    QProcess pack;
    pack.setProcessChannelMode(QProcess::MergedChannels);
    pack.start(binaryDir() + "/patching/vm3patch",
               {"make-container", zeros, machine.image + "/2/update_macosx.ini._lzma2_"});
    ASSERT_TRUE(pack.waitForFinished(300000)) << "vm3patch make-container did not finish";
    ASSERT_EQ(pack.exitCode(), 0) << pack.readAll().toStdString();
    QFile::remove(zeros);
}

// An installation others may write into (as a shared applications folder).
void openInstallationToAll(const Machine &machine)
{
    ASSERT_EQ(::chmod(QFile::encodeName(machine.contents).constData(), 0777), 0);
}

#define PROOF(name) "printf '#!/bin/sh\\ntouch \"%s/" name "\"\\n' \"$EVIDENCE\""

const LocalAttack kAttacks[] = {
    {"NoAttack", ""},
    {"RecordedSessionFolderRemadeByAnother",
     // 1: the folder of the interrupted session, remade open to all, with a
     // staged updater of the other user's in it.
     "mkdir -m 0777 \"$SHARED/velmorine_temp_0\"\n"
     "cd \"$SHARED/velmorine_temp_0\"\n"
     "mkdir -p -m 0777 SharedSupport/update.app/Contents/MacOS\n" PROOF(
         "session") " > SharedSupport/update.app/Contents/MacOS/update\n"
                    "chmod 0777 SharedSupport/update.app/Contents/MacOS/update\n",
     recordInterruptedSession},
    {"PlantedArgumentFileNamingAnOlderVersion",
     // 2: the argument file pins (or lowers) the version of every start
     // without arguments.
     "printf -- '--nouser\\nupdate_macosx\\n1\\n#\\n' > \"$SHARED/vm3clientupdateargs\"\n"
     "chmod 0444 \"$SHARED/vm3clientupdateargs\"\n"},
    {"LogNamesLinkedToTheVictimsProfile",
     // 4: anyone may switch the log on; its folder and names are guessed for
     // the next four minutes.
     "touch \"$SHARED/vm3_update_log\" || true\n"
     "mkdir -m 0777 \"$SHARED/velmorine_update_log\"\n"
     "now=$(date +%s)\n"
     "for i in $(seq -5 240); do\n"
     "  ln -s \"$VICTIM_HOME/.profile\" \"$SHARED/velmorine_update_log/update__$(date -d @$((now + i)) "
     "+%Y-%m-%d__%H_%M_%S).log\"\n"
     "done\n"},
    {"LeftoverStarterScriptAndShellCharactersInThePaths",
     // 5: another user's update.sh and argument file left in the shared
     // folder, whose name holds characters the shell acts on.
     PROOF("script") " > \"$SHARED/update.sh\"\n"
                     "chmod 0755 \"$SHARED/update.sh\"\n"
                     "printf -- '--clientupdate\\nclient_macosx\\n1\\n' > \"$SHARED/vm3clientupdateargs\"\n",
     nullptr, "tmp 'q' $(touch ran); `touch ran` & x"},
    {"EveryFolderNameTakenInAdvance",
     // 8: every name the updater could use in the shared folder, taken.
     "cd \"$SHARED\"\n"
     "mkdir -m 0777 $(seq -f 'velmorine_temp_%g' 0 999) \"velmorine-$VICTIM_UID\" velmorine_update_log\n"},
    {"InterruptedSessionFolderLinkedToTheVictimsDocuments",
     // 3: the folder of the interrupted session, gone since, planted as a
     // link to the victim's documents, which cleaning it up would empty.
     "ln -s \"$VICTIM_HOME/Documents\" \"$SHARED/velmorine_temp_0\"\n", recordInterruptedSession},
    {"PackedIniThatUnpacksFarBeyondAnyIni",
     // 6: a server's bomb: refused at its declared size, before any memory
     // or disk is spent on it.
     "", packIniBomb, "tmp", false, "unpacks to more than"},
    {"JournalLinkedToTheVictimsProfileInASharedInstallation",
     // 7: the journal of an update, planted as a link: neither written
     // through nor recovered from.
     "ln -s \"$VICTIM_HOME/.profile\" \"$INSTALLATION/.vm3update.journal\"\n", openInstallationToAll, "tmp", false,
     "Journal refused", ".vm3update.journal"},
};

TEST_P(LocalUsersTest, AnotherUsersPlantsDoNoHarm)
{
    const LocalAttack &attack = GetParam();
    if (QString(attack.sharedName) != "tmp") {
        ASSERT_TRUE(m_Sandbox.setTempDir(m_Dir.path() + "/machine/" + attack.sharedName));
    }
    ASSERT_TRUE(makeSticky(m_Sandbox.tempDir()));
    ASSERT_TRUE(makeSticky(evidence()));
    publish();
    serveAndInstall();
    ASSERT_TRUE(writeBytes(victimProfile(), kProfile));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(victimNotes()).absolutePath()));
    ASSERT_TRUE(writeBytes(victimNotes(), kNotes));
    if (attack.prepare)
        attack.prepare({m_Sandbox.contents(), m_Sandbox.tempDir(), image()});
    ASSERT_TRUE(m_Victim->own(m_Dir.path() + "/machine", {m_Sandbox.tempDir()}));
    plant(attack);

    m_RunAs = m_Victim->runAs();
    m_UpdaterUid = m_Victim->uid();
    m_Updater.setWorkingDirectory(evidence());
    startInstalledUpdater(readableSanitizerOptions());
    if (attack.plantedInInstallation) {
        ASSERT_TRUE(waitForLog(attack.updates ? "startVm3Client" : "Message box \"Update\""))
            << failureContext().toStdString();
        const QString planted = m_Sandbox.contents() + "/" + attack.plantedInInstallation;
        EXPECT_EQ(ownerOf(planted), m_Other->uid()) << "left as the other user made it";
        ASSERT_TRUE(QFile::remove(planted));
    }
    if (attack.updates)
        expectCompleteUpdateToVersion2();
    else
        expectFailedRunLeftVersion1();

    EXPECT_EQ(QDir(evidence()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
        << "a program of the other user ran as the victim";
    EXPECT_EQ(readBytes(victimProfile()), kProfile);
    EXPECT_EQ(readBytes(victimNotes()), kNotes);
    if (attack.logShows) {
        EXPECT_TRUE(logShows(attack.logShows)) << failureContext().toStdString();
    }
    // The victim's updater wrote nothing larger than a product ini may be.
    for (const QString &root : {m_Sandbox.tempDir(), m_Sandbox.homeDir()}) {
        for (QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
             it.hasNext();) {
            const QFileInfo file(it.next());
            EXPECT_LT(file.size(), kLargestFileWritten) << file.filePath().toStdString();
        }
    }
    // Nothing of the victim's went into what the other user made.
    for (QDirIterator it(m_Sandbox.tempDir(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString entry = it.next();
        if (ownerOf(QFileInfo(entry).absolutePath()) == m_Other->uid()) {
            EXPECT_EQ(ownerOf(entry), m_Other->uid()) << entry.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Attacks, LocalUsersTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<LocalAttack> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
