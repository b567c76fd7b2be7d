#pragma once
// The fixture of the end-to-end tests: the sample trees of versions 1 and 2
// with the test build as their updater, published by vm3publish, served by
// nginx on a free port, and an installation of version 1 in a sandbox in
// which the installed updater is started without arguments, as the client
// starts it.
#include "nginxserver.h"
#include "updatesandbox.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace vm3test {

class EndToEndTest : public ::testing::Test
{
protected:
    static const int kRunLimitMs = 240000;

    void SetUp() override;
    // A run that failed waits in its error box: end what we started.
    void TearDown() override;

    // Copies both sample versions with the test build as their updater into
    // trees(1) and trees(2).
    void prepareTrees();
    // Publishes trees(version) over trees(over) into image().
    void publish(const QStringList &extraArguments = {}, int version = 2, const QString &versionText = "3.1.0",
                 int over = 1);
    void serve();
    void serveAndInstall();
    // Both trees as the build made them (no test changed them yet).
    bool treesAsBuilt() const;
    // Starts the installed updater without arguments; extra settings of the
    // environment (e.g. a certificate authority) in `environment`.
    void startInstalledUpdater(const QStringList &environment = {});

    bool logShows(const QString &text) const { return m_Sandbox.updaterLog().contains(text); }
    bool waitForLog(const QString &text) const;
    bool waitUntilNoUpdaterRuns() const;

    QString trees(int version) const { return m_Dir.path() + "/trees/v" + QString::number(version); }
    QString image() const { return m_Dir.path() + "/image"; }
    QString failureContext();

    // The run ends in version 2's client start, with nothing of the update left.
    void expectCompleteUpdateToVersion2();
    // The failure is shown in the window and the installation is version 1
    // exactly.
    void expectFailedRunLeftVersion1();

    // What the updater's user made directly in dir under the updater's names
    // (temporary directories, log folder, hand-over files): nothing, since
    // they all belong in the working area.
    QStringList updatersFiles(const QString &dir) const;
    // The hand-over's files of the updater's user still there: the starter
    // script in a working area, a starter script or argument file in the
    // shared temporary folder.
    QStringList handOverFiles() const;

    QTemporaryDir m_Dir;
    NginxServer m_Server;
    UpdateSandbox m_Sandbox{m_Dir.path() + "/machine"};
    QProcess m_Updater;
    // The command that runs the installed updater as another user (it is
    // appended); empty: as this process's user.
    QStringList m_RunAs;
    uint m_UpdaterUid = ::geteuid();
};

} // namespace vm3test
