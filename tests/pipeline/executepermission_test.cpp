// One rule for the execute permission: the client step's replacement, the
// staging of the updater and the publisher's check of a tree agree on it.
#include "filereplacelisttaskspecification.h"
#include "journalowner.h"
#include "releasenames.h"
#include "replacementfixture.h"
#include "taskprobe.h"
#include "treechecks.h"
#include "updateinidata.h"
#include "updateselfunziptaskspecification.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

// Each path is used in both sandboxes and in the publisher check. The flag is the expected answer
// for all of them: exact-case names only, and a versioned library still counts as a library.
const struct {
    const char *path;
    bool executable;
} kCases[] = {
    {"MacOS/vm3client_mac", true},
    {"SharedSupport/update.app/Contents/MacOS/update", true},
    {"Frameworks/libQt5WebEngineCore", true},
    {"Frameworks/libx.dylib", true},
    // A library's versioned name is the library itself.
    {"Frameworks/libx.1.dylib", true},
    {"Frameworks/libQt5Core.5.dylib", true},
    {"MacOS/Update", false},
    {"Frameworks/libx.DYLIB", false},
    {"Frameworks/libx.dylib.txt", false},
    {"Resources/update.txt", false},
    {"Resources/dylib", false},
    {"Resources/readme.txt", false},
};

bool runnable(const QString &path)
{
    // Only the execute bit for others is tested, so a file that only its owner may run counts as
    // not runnable.
    return QFileInfo(path).permissions() & QFileDevice::ExeOther;
}

} // namespace

TEST(ExecutePermissionTest, BothStepsAndThePublisherAgreeOnWhichFilesAreRunnable)
{
    ReplacementSandbox client(1);
    ReplacementSandbox updater(0);
    ASSERT_TRUE(UpdateIniData::modify(7, updater.tempDir(), updater.installDir(), "update_macosx"));
    QList<ReplaceEntry> clientEntries;
    QList<ReplaceEntry> updaterEntries;
    QList<StagedFile> staged;
    // Each case becomes a plain file with identical content in both sandboxes. The staged list
    // carries that content's SHA-512, so staging matches what the updater entries describe.
    for (const auto &c : kCases) {
        const QByteArray content = QByteArray("content of ") + c.path;
        clientEntries << client.plainFile("client", c.path, content);
        updaterEntries << updater.plainFile("client", c.path, content);
        staged << StagedFile{c.path, sha512Hex(content)};
    }
    // The owner and network outlive both tasks, which keep pointers to them while running.
    QObject owner;
    QNetworkAccessManager network;
    JournalOwner journal(client.installDir());
    QStringList messages;
    ASSERT_EQ(journal.run(new FileReplaceListTaskSpecification(&clientEntries, client.config(), &owner, 1.0,
                                                               journal.journal(), &network),
                          &messages),
              TaskSpecification::TASK_FINISHED)
        << messages.join("\n").toStdString();
    // The updater step runs through a plain probe, without the journal the client step uses.
    TaskProbe updaterProbe(
        new UpdateSelfUnzipTaskSpecification(&updaterEntries, &staged, updater.config(), &owner, 1.0));
    ASSERT_EQ(updaterProbe.run(), TaskSpecification::TASK_FINISHED) << updaterProbe.messages.join("\n").toStdString();

    // Each path is judged five ways. The naming rule and both steps' resulting bits must equal the
    // table. The publisher must stay silent for the expected bit and warn for the opposite one.
    for (const auto &c : kCases) {
        EXPECT_EQ(vm3release::needsExecutePermission(c.path), c.executable) << c.path;
        EXPECT_EQ(runnable(client.installDir() + "/" + c.path), c.executable) << "client step: " << c.path;
        EXPECT_EQ(runnable(updater.tempDir() + "/" + c.path), c.executable) << "staging: " << c.path;
        EXPECT_TRUE(executeBitWarning(c.path, c.executable).isEmpty()) << "publisher: " << c.path;
        EXPECT_FALSE(executeBitWarning(c.path, !c.executable).isEmpty()) << "publisher: " << c.path;
    }
}
