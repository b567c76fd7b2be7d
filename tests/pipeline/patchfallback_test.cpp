// A patch that cannot be used (the installed file was changed by hand, or
// the patch is damaged) does not fail the update: the file's packed form is
// downloaded through the normal download and installed instead, and the
// details say so. Without the packed form the update fails and keeps the
// installed file.
#include "configuration.h"
#include "filereplacelisttaskspecification.h"
#include "journalowner.h"
#include "packedfiles.h"
#include "replacementfixture.h"
#include "signingtools.h"
#include "taskprobe.h"
#include "testhttpserver.h"

#include <QNetworkAccessManager>
#include <functional>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

// The hand-edit cases install different bytes at this path to spoil the patch.
const char kTarget[] = "MacOS/vm3client_mac";
// Requests to this path are what the test counts as fetching the packed file, and the notice names
// the same "._lzma2_" file.
const char kContainerPath[] = "/images/7/bin/MacOS/vm3client_mac._lzma2_";

// Each case spoils the installed file or the patch in its own way and decides whether the server
// has the packed file.
struct Case {
    const char *name;
    // Turns the installed version 1 and its patch into what the update finds.
    std::function<void(ReplacementSandbox &, const ReplaceEntry &)> spoil;
    // When false the server answers 404, so the fallback download cannot succeed.
    bool containerServed;
};

} // namespace

TEST(PatchFallbackTest, AnUnusablePatchIsReplacedByThePackedFile)
{
    const QByteArray v1 = sampleContent("program", "first", 2000);
    const QByteArray v2 = sampleContent("program", "second", 2100);
    const std::vector<Case> cases = {
        {"installed file edited by hand",
         [&](ReplacementSandbox &box, const ReplaceEntry &) {
             // The installed bytes no longer equal v1, which the patch expects as its input.
             box.install(kTarget, v1 + "a line added by hand\n", kMode755);
         },
         true},
        {"damaged patch",
         [&](ReplacementSandbox &box, const ReplaceEntry &entry) {
             // The patch file in the sandbox's temporary directory is overwritten with bytes that
             // are not a patch.
             writeBytes(box.tempDir() + "/" + entry.patchName, "not an ensemble patch");
         },
         true},
        {"edited by hand and the packed file missing on the server",
         [&](ReplacementSandbox &box, const ReplaceEntry &) {
             box.install(kTarget, v1 + "a line added by hand\n", kMode755);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new sandbox and server per case keep files and request logs from leaking into the next
        // case.
        ReplacementSandbox box(1);
        TestHttpServer server;
        ASSERT_TRUE(server.listen());
        // The channel base URL is set again for every case because each server listens on its own
        // address.
        Configuration::setChannelBaseUrl(server.baseUrl() + "/images/");
        ASSERT_TRUE(box.install(kTarget, v1, kMode755));
        QList<ReplaceEntry> entries{box.patch("bin", kTarget, v1, v2)};
        const QByteArray container = plainContainer(v2);
        // The hash and size are taken from the container actually served, so the download's checks
        // accept it.
        entries[0].containerHash = sha512Hex(container);
        entries[0].containerSize = quint64(container.size());
        if (c.containerServed)
            server.route(kContainerPath, HttpResponse::ok(container));
        else
            server.route(kContainerPath, HttpResponse::withStatus(404));
        // Spoiling comes after the patch entry is made, so the patch itself was built from the
        // clean v1.
        c.spoil(box, entries[0]);
        // What the update finds on disk, compared after a failed update to show the installed file
        // was kept.
        const QByteArray found = readBytes(box.installDir() + "/" + kTarget);

        QNetworkAccessManager network;
        QObject owner;
        JournalOwner journal(box.installDir());
        QStringList messages;
        const qint32 state = journal.run(
            new FileReplaceListTaskSpecification(&entries, box.config(), &owner, 0.4, journal.journal(), &network),
            &messages);
        const QString notice =
            QString("Patch for %1 could not be used, downloading the full file %1._lzma2_ instead").arg(kTarget);
        EXPECT_TRUE(messages.contains(notice)) << messages.join("\n").toStdString();
        // Even in the 404 case the packed file must have been asked for, proving the fallback went
        // through the download.
        bool requested = false;
        for (const HttpRequest &request : server.requests())
            requested |= request.path == kContainerPath;
        EXPECT_TRUE(requested) << "the packed file comes through the download";
        if (c.containerServed) {
            EXPECT_EQ(state, TaskSpecification::TASK_FINISHED) << messages.join("\n").toStdString();
            EXPECT_EQ(readBytes(box.installDir() + "/" + kTarget), v2);
            EXPECT_EQ(QFileInfo(box.installDir() + "/" + kTarget).permissions(), kMode755);
        } else {
            EXPECT_EQ(state, TaskSpecification::TASK_FAILED);
            // The failed update leaves the hand-edited file, not v1 and not v2.
            EXPECT_EQ(readBytes(box.installDir() + "/" + kTarget), found);
        }
        // Success or failure, the install tree ends with exactly two entries; describe prints them
        // when it does not.
        EXPECT_EQ(treeState(box.installDir()).size(), 2) << describe(treeState(box.installDir()));
    }
}
