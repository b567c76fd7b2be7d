// Entry point of the updater: prepares the process, builds the configuration
// and the window, and runs the event loop until the update has handed over
// or the user has closed the window. Started as
// "update --open-bundle BUNDLE [ARGUMENTS...]" it only opens that bundle.
#include "bundlelauncher.h"
#include "configuration.h"
#include "crypto.h"
#include "installationpaths.h"
#include "mainwindow.h"
#include "networksettings.h"
#include "patchlogdestination.h"
#include "protobufhelper.h"
#include "taskspecification.h"
#include "testhooks.h"
#include "updateengine.h"
#include "updatelog.h"
#include "updateversions.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <cstring>

#ifdef VM3_TEST_BUILD
#include "retrybackoff.h"

#include <QFile>
#include <QSocketNotifier>
#include <QUrl>

#include <csignal>

#include <unistd.h>

// The test build (update_testbuild, never shipped) can be pointed at servers
// on any port and answer questions without a user, so that end-to-end tests
// and the demo run the real program against servers of their own.
namespace {

void useTestServers(Configuration &config)
{
    const QString versionServer = qEnvironmentVariable("VM3_TEST_VERSION_SERVER_URL");
    if (!versionServer.isEmpty())
        config.setVersionServerUrl(QUrl(versionServer));
    Configuration::setDefaultChannelBaseUrl(qEnvironmentVariable("VM3_TEST_IMAGE_SERVER_URL"));
    // A test's own certificate authority, as a release build compiles one in.
    const QString authorities = qEnvironmentVariable("VM3_TEST_CA_BUNDLE");
    if (!authorities.isEmpty()) {
        QFile file(authorities);
        const int trusted = file.open(QIODevice::ReadOnly)
                                ? NetworkSettings::trustCertificateAuthorities(file.readAll())
                                : 0;
        qDebug() << "Trusting test certificate authorities:" << trusted;
    }
}

// Shrinks the pauses between download attempts (VM3_TEST_BACKOFF_SCALE, a
// factor such as 0.1), so that tests of crowds and failures need not wait in
// real time.
void useTestBackoff()
{
    bool ok = false;
    const double scale = qEnvironmentVariable("VM3_TEST_BACKOFF_SCALE").toDouble(&ok);
    if (ok && scale >= 0) {
        RetryBackoff::shared().setTimeScale(scale);
        qDebug() << "Backoff pauses scaled by" << scale;
    }
}

// SIGUSR1 stands for a click on the window's close button, which tests
// cannot reach on the offscreen platform.
int s_closeRequestPipe[2] = {-1, -1};

void requestClose(int)
{
    const char byte = 1;
    if (::write(s_closeRequestPipe[1], &byte, 1) < 0) {
        // Nothing can be done inside a signal handler.
    }
}

class TestBuildWindow : public MainWindow
{
public:
    explicit TestBuildWindow(Configuration *config) : MainWindow(config)
    {
        if (::pipe(s_closeRequestPipe) != 0)
            return;
        auto *notifier = new QSocketNotifier(s_closeRequestPipe[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            char byte;
            if (::read(s_closeRequestPipe[0], &byte, 1) == 1) {
                qDebug() << "Closing the window on SIGUSR1";
                close();
            }
        });
        std::signal(SIGUSR1, requestClose);
    }

protected:
    // VM3_TEST_ANSWER=yes or no answers every question box that way.
    QMessageBox::StandardButton askQuestion(const QString &title, const QString &text,
                                            QMessageBox::StandardButton defaultButton) override
    {
        const QString answer = qEnvironmentVariable("VM3_TEST_ANSWER");
        if (answer == QLatin1String("yes") || answer == QLatin1String("no")) {
            qDebug() << "Answering" << title << "with" << answer;
            return answer == QLatin1String("yes") ? QMessageBox::Yes : QMessageBox::No;
        }
        return MainWindow::askQuestion(title, text, defaultButton);
    }
};

} // namespace
#endif

// An updater that trusts the demo key, whose private half is public,
// installs whatever anyone signs with it: it says so on every start, on the
// terminal and in the log.
static void warnOfDemoKey()
{
    if (!trustsDemoKey())
        return;
    static const char kWarning[] =
        "This updater trusts the public DEMO signing key: anyone can sign what it installs. Tests and demos only.";
    std::fprintf(stderr, "update: %s\n", kWarning);
    qWarning() << kWarning;
}

int main(int argc, char *argv[])
{
    // The launcher mode opens a bundle and ends at once; it comes before the
    // log set-up so that it never starts (or truncates) a log file.
    if (argc >= 2 && std::strcmp(argv[1], BundleLauncher::kOpenBundleOption) == 0)
        return BundleLauncher::runCommandLine(argc, argv);

    ProtobufHelper::checkVersion();
    registerUpdateVersionsMetaType();
    TaskSpecification::registerMetaType();
    UpdateLog::instance();
    qInstallMessageHandler(updateLogMessageHandler);
    attachPatchLogToUpdateLog();

    QApplication app(argc, argv);
    const QString baseDir = updaterBaseDir();
    qDebug() << "Velmorine updater started";
    warnOfDemoKey();

    // An update interrupted while it changed the installation is undone
    // before anything else looks at the installation.
    UpdateEngine::recoverInterruptedUpdate();

    // Files that earlier updater versions left behind.
    UpdateEngine::removeQt4Files(baseDir);
    for (const QString &dir :
         {baseDir, baseDir + "/old", baseDir + "/imageformats", baseDir + "/accessible", baseDir + "/sqldrivers"})
        UpdateEngine::removeOldFiles(dir);
    QDir().rmdir(baseDir + "/old");
    qDebug() << "Removing old files done";

    // Missing translation files are fine: the texts stay in their source language.
    const QString locale = QLocale::system().name();
    QTranslator updaterTranslator;
    updaterTranslator.load(baseDir + "/translations/update_" + locale);
    app.installTranslator(&updaterTranslator);
    QTranslator qtTranslator;
    qtTranslator.load(baseDir + "/translations/qt_" + locale);
    app.installTranslator(&qtTranslator);

    auto *config = new Configuration;
#ifdef VM3_TEST_BUILD
    auto *window = new TestBuildWindow(config);
    useTestServers(*config);
    useTestBackoff();
#else
    auto *window = new MainWindow(config);
#endif

    int exitCode = 1;
    if (!config->parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
    } else {
        // The configuration's ready() starts the update earlier when a
        // version query answers first; the window starts it only once.
        QTimer::singleShot(TestHooks::startDelayMs(2000), window, &MainWindow::onStartUpdate);
        window->updateHeader();
        window->show();
        window->delete_force_update_files();
        exitCode = app.exec();
        UpdateLog::instance()->close();
        ProtobufHelper::shutdown();
    }

    delete window;
    delete config;
    return exitCode;
}
