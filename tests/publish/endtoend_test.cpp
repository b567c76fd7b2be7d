// A release made by vm3publish, served by nginx, updates an installation of
// version 1 with the built updater: the installed updater, started without
// arguments, runs step one (staging the new updater, the installation
// untouched) and hands over to the staged updater, which brings the
// installation to version 2 file for file and mode for mode and starts the
// client once, having downloaded patches rather than whole files.
#include "nginxserver.h"
#include "sampletrees.h"
#include "updatesandbox.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>

using namespace vm3test;

namespace {

qint64 fullDownloadSize(const QString &ini)
{
    qint64 size = 0;
    QSettings settings(ini, QSettings::IniFormat);
    settings.beginGroup("client");
    for (const QString &key : settings.allKeys()) {
        if (!key.endsWith("_patch_"))
            size += settings.value(key).toString().split("::").value(1).toLongLong();
    }
    return size;
}

TEST(EndToEndTest, PublishedReleaseUpdatesVersion1ToVersion2)
{
    if (NginxServer::executable().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    QTemporaryDir dir;
    SampleRelease release;
    QString error;
    ASSERT_TRUE(sharedSampleRelease(release, &error)) << error.toStdString();

    NginxServer server;
    server.setRoot(release.image);
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();

    UpdateSandbox sandbox(dir.path() + "/machine");
    ASSERT_TRUE(sandbox.install(release.tree(1)));
    ASSERT_TRUE(sandbox.setAlphaChannel(server.baseUrl() + "/", 2));

    const UpdateSandbox::Run first = sandbox.run(sandbox.installedUpdater());
    ASSERT_TRUE(first.ended) << first.output.toStdString() << sandbox.updaterLog().toStdString();
    EXPECT_EQ(first.exitCode, 0) << first.output.toStdString();
    ASSERT_TRUE(sandbox.waitForClientStarts(1)) << sandbox.updaterLog().toStdString();
    EXPECT_EQ(sandbox.clientStarts(), QStringList({"started 2 3.1.0 args=[]"}));
    EXPECT_EQ(sandbox.waitForProcessesToEnd(), 0);

    const QStringList differences = treeDifferences(release.tree(2), sandbox.installTree(), kNotInTrees);
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString() << "\n"
                                       << sandbox.updaterLog().toStdString();
    QSettings state(sandbox.contents() + "/SharedSupport/update.ini", QSettings::IniFormat);
    EXPECT_FALSE(state.contains("current/version")) << "the update record is gone";
    EXPECT_EQ(state.value("Channel/alpha").toString(), server.baseUrl() + "/") << "the channel stays";

    // Changed files came as patches, and all of it is far less than a full download.
    qint64 downloaded = 0;
    QStringList fetched;
    for (const NginxLogEntry &entry : server.accessLog()) {
        // A release signed by one key has no extra signatures: asked for, absent, not needed.
        const bool absentExtraSignatures = entry.path.endsWith(".sigs") && entry.status == 404;
        EXPECT_TRUE(entry.status == 200 || absentExtraSignatures) << entry.path.toStdString() << " " << entry.status;
        downloaded += entry.bodyBytes;
        fetched << entry.path;
    }
    const bool libraryPatched = std::any_of(fetched.begin(), fetched.end(), [](const QString &path) {
        return path.startsWith("/2/client/Frameworks/libvmcore.dylib.") && path.endsWith("_patch_");
    });
    // vm3publish keeps a patch only where it is smaller than the packed file,
    // which depends on how the build compiled the sample library.
    const bool patchPublished =
        !QDir(release.image + "/2/client/Frameworks").entryList({"libvmcore.dylib.*_patch_"}, QDir::Files).isEmpty();
    EXPECT_EQ(libraryPatched, patchPublished) << fetched.join("\n").toStdString();
    EXPECT_FALSE(fetched.contains("/2/client/MacOS/vm3client_mac._lzma2_")) << "a patch instead";
    // Step one removes the packed downloads of the updater bundle from its
    // staged copy, so step two fetches those once more; nothing else twice.
    QStringList once = fetched;
    once.removeDuplicates();
    for (const QString &path : once) {
        if (!path.startsWith("/2/client/SharedSupport/update.app/")) {
            EXPECT_EQ(fetched.count(path), 1) << path.toStdString();
        }
    }
    const qint64 fullDownload = fullDownloadSize(release.image + "/2/vm3_client_macosx.ini");
    EXPECT_LT(downloaded, fullDownload / 2) << downloaded << " of " << fullDownload;
}

} // namespace
