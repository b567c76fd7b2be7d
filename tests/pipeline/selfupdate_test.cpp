// Staging a complete new updater in the temporary directory.
#include "replacementfixture.h"
#include "signingtools.h"
#include "taskprobe.h"
#include "updateinidata.h"
#include "updateselfunziptaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

#include <functional>

using namespace vm3test;

namespace {

using P = QFileDevice;

// The updater program inside the staged bundle; its path ending in /MacOS/update is what the tests
// expect to be made runnable.
const char kUpdaterProgram[] = "SharedSupport/update.app/Contents/MacOS/update";
// A bundle resource that arrives as a patch against the installed copy.
const char kResource[] = "SharedSupport/update.app/Contents/Resources/x";

// Wraps a ReplacementSandbox with base, install and temp directories. A test fills m_Entries and
// m_Staged, and stage() hands both by pointer to a fresh task.
class SelfUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Writes the update record for version 7 with type update_macosx; the staged copy is later
        // expected to say client_macosx.
        ASSERT_TRUE(UpdateIniData::modify(7, m_Box.tempDir(), m_Box.installDir(), "update_macosx"));
        // Installed translations: two of the updater's and one of Qt's, which the tests expect to
        // be left out of the staged translations.
        ASSERT_TRUE(writeBytes(m_Box.baseDir() + "/translations/update_de.qm", "de"));
        ASSERT_TRUE(writeBytes(m_Box.baseDir() + "/translations/update_fr.qm", "fr old"));
        ASSERT_TRUE(writeBytes(m_Box.baseDir() + "/translations/qt_de.qm", "qt de"));
    }

    // Where staging writes a target: below the sandbox's temp directory, never the installation.
    QString staged(const QString &target) const { return m_Box.tempDir() + "/" + target; }

    // Runs one task to its end through TaskProbe and returns its final state, copying its messages
    // and errors out only when pointers are given.
    qint32 stage(QStringList *messages, QStringList *errors = nullptr)
    {
        auto *task = new UpdateSelfUnzipTaskSpecification(&m_Entries, &m_Staged, m_Box.config(), &m_Owner, 0.4);
        TaskProbe probe(task);
        const qint32 state = probe.run();
        if (messages)
            *messages = probe.messages;
        if (errors)
            *errors = probe.errors;
        return state;
    }

    // The entries of a typical updater update; the installed updater is the old one.
    void typicalUpdate()
    {
        // Old and new contents differ, so applying the patch yields a different file than the
        // installed one.
        const QByteArray oldResource = sampleContent("x", "old", 2000);
        m_NewResource = sampleContent("x", "new", 2100);
        ASSERT_TRUE(m_Box.install(kResource, oldResource));
        // Taken after the old resource is installed and before staging, so any later change to the
        // installation shows up.
        m_InstalledBefore = treeState(m_Box.installDir());
        // One entry of each kind: a container, a gzip file, a patch from the installed old
        // resource and a plain file. The spoiling cases below replace m_Entries[0] and
        // m_Entries[2] by this order.
        m_Entries << m_Box.container("upd", kUpdaterProgram, "new updater")
                  << m_Box.gzipFile("upd", "Frameworks/libz.1.dylib", "new libz")
                  << m_Box.patch("upd", kResource, oldResource, m_NewResource)
                  << m_Box.plainFile("upd", "Resources/plain.txt", "plain");
        // An unchanged file the list compilation copied.
        ASSERT_TRUE(writeBytes(staged("Resources/same.txt"), "same"));
        // Every file the staged updater must end up with, and its SHA-512; same.txt is listed
        // though no entry delivers it.
        m_Staged = {{kUpdaterProgram, sha512Hex("new updater")},
                    {"Frameworks/libz.1.dylib", sha512Hex("new libz")},
                    {kResource, sha512Hex(m_NewResource)},
                    {"Resources/plain.txt", sha512Hex("plain")},
                    {"Resources/same.txt", sha512Hex("same")}};
        // The arrived translation wins over the installed one.
        ASSERT_TRUE(writeBytes(staged("SharedSupport/translations/update_fr.qm"), "fr new"));
    }

    ReplacementSandbox m_Box{0};
    QList<ReplaceEntry> m_Entries;
    QList<StagedFile> m_Staged;
    QObject m_Owner;
    QByteArray m_NewResource;
    TreeState m_InstalledBefore;
};

} // namespace

// One run must put every file in the temp directory, report only the patch and leave the
// installation as it was.
TEST_F(SelfUpdateTest, StagesTheNewUpdaterWithoutTouchingTheInstallation)
{
    typicalUpdate();
    QStringList messages;
    ASSERT_EQ(stage(&messages), TaskSpecification::TASK_FINISHED) << messages.join("\n").toStdString();

    EXPECT_EQ(readBytes(staged(kUpdaterProgram)), "new updater");
    EXPECT_EQ(readBytes(staged("Frameworks/libz.1.dylib")), "new libz");
    EXPECT_EQ(readBytes(staged(kResource)), m_NewResource);
    EXPECT_EQ(messages, QStringList{QString("Patching ") + kResource});
    EXPECT_TRUE(treeState(m_Box.installDir()) == m_InstalledBefore) << describe(treeState(m_Box.installDir()));

    // Runnable where the path ends in /MacOS/update or .dylib, writable by the owner only.
    EXPECT_EQ(QFileInfo(staged(kUpdaterProgram)).permissions(), kMode755);
    EXPECT_EQ(QFileInfo(staged("Frameworks/libz.1.dylib")).permissions(), kMode755);
    EXPECT_FALSE(QFileInfo(staged(kResource)).permissions() & P::ExeOther);

    // Packed downloads inside the staged bundle are removed, others stay.
    EXPECT_FALSE(QFile::exists(staged(QString(kUpdaterProgram) + "._lzma2_")));
    EXPECT_TRUE(QFile::exists(staged("Frameworks/libz.1.dylib.gz")));

    // Contents/Frameworks and Contents/Plugins in the bundle become symlinks to the top-level
    // staged folders of the same names.
    for (const QString folder : {"Frameworks", "Plugins"}) {
        const QFileInfo link(staged("SharedSupport/update.app/Contents/" + folder));
        EXPECT_TRUE(link.isSymLink()) << folder.toStdString();
        EXPECT_EQ(link.symLinkTarget(), QFileInfo(staged(folder)).absoluteFilePath());
    }

    // The staged record the second step reads: type client_macosx, version 7 and the installation
    // directory.
    QSettings ini(staged("SharedSupport/update.ini"), QSettings::IniFormat);
    EXPECT_EQ(ini.value("current/type").toString(), "client_macosx");
    EXPECT_EQ(ini.value("current/version").toInt(), 7);
    EXPECT_EQ(ini.value("current/vm3dir").toString(), m_Box.installDir());

    // Only update_ files are staged. update_de.qm comes from the installation, while the already
    // staged update_fr.qm is kept over the installed one.
    const QDir translations(staged("SharedSupport/translations"));
    EXPECT_EQ(translations.entryList(QDir::Files, QDir::Name), QStringList({"update_de.qm", "update_fr.qm"}));
    EXPECT_EQ(readBytes(translations.filePath("update_de.qm")), "de");
    EXPECT_EQ(readBytes(translations.filePath("update_fr.qm")), "fr new");
}

// A second run into the same temp directory must still patch from the installation, not from the
// new resource already staged. It must also keep a staged translation and a symlink that already
// exist.
TEST_F(SelfUpdateTest, ASecondRunIntoTheSameDirectoryFinishesAndKeepsWhatIsThere)
{
    typicalUpdate();
    ASSERT_EQ(stage(nullptr), TaskSpecification::TASK_FINISHED);
    ASSERT_TRUE(writeBytes(staged("SharedSupport/translations/update_de.qm"), "de staged"));
    // The container must be created again because the first run removed the unpacked download.
    m_Box.container("upd", kUpdaterProgram, "new updater"); // downloaded again: the first run removed it
    QStringList messages;
    EXPECT_EQ(stage(&messages), TaskSpecification::TASK_FINISHED) << messages.join("\n").toStdString();
    EXPECT_EQ(readBytes(staged(kResource)), m_NewResource) << "the old version is taken from the installation";
    EXPECT_TRUE(QFileInfo(staged("SharedSupport/update.app/Contents/Frameworks")).isSymLink());
    EXPECT_EQ(readBytes(staged("SharedSupport/translations/update_de.qm")), "de staged");
}

// With only a plain file there are no messages, but the record and translations are still written.
TEST_F(SelfUpdateTest, WithoutPackedFilesOnlyTheFinishingStepsRun)
{
    m_Entries << m_Box.plainFile("upd", "Resources/plain.txt", "plain");
    m_Staged << StagedFile{"Resources/plain.txt", sha512Hex("plain")};
    QStringList messages;
    EXPECT_EQ(stage(&messages), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(messages, QStringList());
    EXPECT_TRUE(QFileInfo(staged("SharedSupport/update.ini")).isFile());
    EXPECT_TRUE(QFileInfo(staged("SharedSupport/translations/update_de.qm")).isFile());
}

// Junk at the container's download path makes unpacking fail. There must be exactly one "Could not
// unpack " message and no updater output, yet the record is still written.
TEST_F(SelfUpdateTest, AFailedExtractionFailsTheTaskAfterTheFinishingSteps)
{
    m_Entries << m_Box.container("upd", kUpdaterProgram, "new updater");
    ASSERT_TRUE(writeBytes(staged(m_Entries[0].name), "not a container"));
    QStringList messages;
    EXPECT_EQ(stage(&messages), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(messages.filter("Could not unpack ").size(), 1) << messages.join("\n").toStdString();
    EXPECT_FALSE(QFile::exists(staged(kUpdaterProgram)));
    EXPECT_TRUE(QFileInfo(staged("SharedSupport/update.ini")).isFile());
}

TEST_F(SelfUpdateTest, AnUnwritableStagedRecordIsOneErrorAndEndsTheTaskFailed)
{
    // Without the installed record there is nothing to copy, so writing the staged update.ini
    // fails.
    ASSERT_TRUE(QFile::remove(UpdateIniData::iniPath())) << "no record to copy";
    QStringList messages;
    QStringList errors;
    EXPECT_EQ(stage(&messages, &errors), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(errors, QStringList{"Failed to write temp update.ini. The updater does not seem to have the required "
                                  "write permissions."});
    // Translations are never copied, so no finishing step runs after a failed record.
    EXPECT_FALSE(QFileInfo::exists(staged("SharedSupport/translations"))) << "nothing after the record is done";
}

// Every file of the staged updater, however it got there, must be the one the
// product ini names; otherwise nothing is handed over to the second step.
TEST_F(SelfUpdateTest, AStagedFileThatDiffersFromTheIniFailsTheTaskAndNothingIsHandedOver)
{
    struct Case {
        const char *what;
        std::function<void()> spoil;
        QString file;
    };
    // Each case changes one file on the way in: through the container, the patch, the plain
    // download, the copied unchanged file or by deleting it.
    const QList<Case> cases{
        {"a container that unpacks to something else",
         [this] { m_Entries[0] = m_Box.container("upd", kUpdaterProgram, "#!/bin/sh\nevil\n"); }, kUpdaterProgram},
        {"a patch whose result is something else",
         [this] { m_Entries[2] = m_Box.patch("upd", kResource, sampleContent("x", "old", 2000), "#!/bin/sh\n"); },
         kResource},
        {"a plain download that differs", [this] { m_Box.plainFile("upd", "Resources/plain.txt", "not plain"); },
         "Resources/plain.txt"},
        {"a stale copy of an unchanged file",
         [this] { ASSERT_TRUE(writeBytes(staged("Resources/same.txt"), "stale")); }, "Resources/same.txt"},
        {"a missing file", [this] { QFile::remove(staged("Resources/same.txt")); }, "Resources/same.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the temp directory and the entries first is needed because typicalUpdate
        // appends entries and writes staged files again.
        QDir(m_Box.tempDir()).removeRecursively();
        m_Entries.clear();
        typicalUpdate();
        c.spoil();
        QStringList messages;
        QStringList errors;
        EXPECT_EQ(stage(&messages, &errors), TaskSpecification::TASK_FAILED);
        EXPECT_EQ(errors, QStringList{"The new updater does not match its product ini and is not started. Aborting"});
        EXPECT_TRUE(messages.contains(c.file + " does not match the product ini")) << messages.join("\n").toStdString();
        // Besides the failure, the mismatching file must be deleted, no record left for a second
        // step and the installation unchanged.
        EXPECT_FALSE(QFile::exists(staged(c.file))) << "a later run makes it afresh";
        // No record for a second step: the staged updater cannot take over.
        EXPECT_FALSE(QFile::exists(staged("SharedSupport/update.ini")));
        EXPECT_TRUE(treeState(m_Box.installDir()) == m_InstalledBefore);
    }
}
