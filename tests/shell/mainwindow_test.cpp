// The window as the conductor of a run: header, progress and details, error
// boxes, the abort question, the hand-over after each step, the reboot
// question and the force-update markers. Boxes and the end of the event loop
// are recorded instead of shown; launches are recorded instead of run.
#include "configuration.h"
#include "mainwindow.h"
#include "processtools.h"
#include "sandbox.h"
#include "signalwait.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpaths.h"
#include "updateengine.h"
#include "updateversions.h"
#include "urlclicklabel.h"
#include "versionsanswer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

using vm3test::readBytes;
using vm3test::Sandbox;
using vm3test::waitUntil;

// Title and text of one box or question, as the window asked for it.
struct Box {
    QString title;
    QString text;
};

// Replaces the window's virtual hooks for boxes, questions, the end of the event loop and the beep
// with recorders, so a run can be followed without modal boxes or an ending process.
class TestWindow : public MainWindow
{
public:
    using MainWindow::MainWindow;

    std::vector<Box> boxes;
    std::vector<Box> questions;
    std::vector<int> exitCodes;
    // Returned for every question; No by default, so a close during an update keeps the update
    // going and a reboot question leaves the check marker.
    QMessageBox::StandardButton answer = QMessageBox::No;
    int beeps = 0;

protected:
    void showMessageBox(QMessageBox::Icon, const QString &title, const QString &text) override
    {
        boxes.push_back({title, text});
    }
    // The default button is ignored; only answer decides.
    QMessageBox::StandardButton askQuestion(const QString &title, const QString &text,
                                            QMessageBox::StandardButton) override
    {
        questions.push_back({title, text});
        return answer;
    }
    // Only recorded: the window keeps running, so tests read exit codes here instead of waiting
    // for the process to end.
    void exitEventLoop(int exitCode) override { exitCodes.push_back(exitCode); }
    void beep() override { ++beeps; }
};

// Answers the real modal boxes of a window as they appear: records title and
// text and presses the button of the given kind (OK when a box has no such one).
class BoxAnswerer
{
public:
    // A modal box runs its own event loop, in which this timer keeps firing, so the box is
    // answered and the call that raised it returns. The "answered" property keeps each box from
    // being recorded or clicked twice before it closes.
    explicit BoxAnswerer(QMessageBox::StandardButton press)
    {
        m_Timer.setInterval(5);
        QObject::connect(&m_Timer, &QTimer::timeout, [this, press] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(widget);
                if (!box || !box->isVisible() || box->property("answered").toBool())
                    continue;
                box->setProperty("answered", true);
                seen.push_back({box->windowTitle(), box->text()});
                // When the box has no button of the wanted kind, OK is pressed; with neither, the
                // box stays open.
                QAbstractButton *button = box->button(press) ? box->button(press) : box->button(QMessageBox::Ok);
                if (button)
                    button->click();
            }
        });
        m_Timer.start();
    }

    std::vector<Box> seen;

private:
    QTimer m_Timer;
};

// Target of a symbolic link as stored; readlink adds no terminating null, hence the explicit
// length. Returns an empty string when the path is no link or cannot be read.
QString readLink(const QString &path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(n)));
}

class MainWindowTest : public ::testing::Test
{
protected:
    // The launch hooks record every bundle or script instead of running it and report
    // launchFailure: a launch succeeds exactly when launchFailure is empty.
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        ProcessTools::setBundleOpener([this](const QString &bundle, QString *error) {
            launches.push_back(bundle);
            *error = launchFailure;
            return launchFailure.isEmpty();
        });
        ProcessTools::setScriptRunner([this](const QString &script, QString *error) {
            launches.push_back(script);
            *error = launchFailure;
            return launchFailure.isEmpty();
        });
        // The non-macOS launch line starts with this program (see
        // FinishedUpdaterStepStartsTheStagedUpdater).
        ProcessTools::setLauncherProgram("/opt/v3/update");
    }
    void TearDown() override
    {
        // The window holds the configuration's raw pointer, so the window must go first.
        window.reset();
        config.reset();
        ProcessTools::setBundleOpener(nullptr);
        ProcessTools::setScriptRunner(nullptr);
        ProcessTools::setLauncherProgram(QString());
    }

    // Configuration from a command line (entry 0 is the program), then the window.
    void start(const QStringList &arguments)
    {
        // The old window goes before the old configuration it points to, and the new window is
        // made before parsing, so it receives signals emitted while parsing, such as a fatal
        // error.
        window.reset();
        config.reset();
        config = std::make_unique<Configuration>();
        // Nothing in these tests listens at this address, so any query sent there fails.
        config->setVersionServerUrl(QUrl("http://127.0.0.1:1/versions"));
        window = std::make_unique<TestWindow>(config.get());
        ASSERT_TRUE(config->parseCommandLineOptions(arguments));
    }

    template <typename T>
    T *child(const char *name) const
    {
        T *widget = window->findChild<T *>(name);
        // A missing widget is reported by name, but the null pointer is still returned.
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    Sandbox sandbox;
    QStringList launches;  // bundles opened and scripts run
    QString launchFailure; // non-empty: every launch fails with it
    std::unique_ptr<Configuration> config;
    std::unique_ptr<TestWindow> window;
};

// The header has a bold target line only when a display text was given ("#" or none gives no such
// line), then the channel, then the step: step one for --nouser, step two for --clientupdate.
TEST_F(MainWindowTest, HeaderNamesVersionChannelAndStep)
{
    const QString stepOne = "<div style=\"margin-top:0.2em;font-style:italic\">Step one: Updating updater</div>";
    const QString stepTwo =
        "<div style=\"margin-top:0.2em;font-style:italic\">Step two: Updating Velmorine client</div>";
    struct Case {
        QByteArray configIni;
        QStringList arguments;
        QString header;
    } cases[] = {
        {"",
         {"", "--nouser", "update_macosx", "12", "1.2 (build 7)"},
         "<div style=\"font-weight:bold;font-size:large\">Update to Velmorine 1.2 (build 7)</div>"
         "<div style=\"margin-top:0.2em\">You are currently on <strong>Stable channel</strong>.</div>" +
             stepOne},
        {"[Channel]\nbeta=true\n",
         {"", "--clientupdate", "client_macosx", "12", "#"},
         "<div style=\"margin-top:0.2em\">You are currently on <strong>Beta channel</strong>.</div>" + stepTwo},
        {"[Channel]\nalpha=http://127.0.0.1:1/alpha\nalphaRevno=99\n",
         {"", "--clientupdate", "client_macosx", "12"},
         "<div style=\"margin-top:0.2em\">You are currently on <strong>Alpha channel</strong>.</div>" + stepTwo},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        // Removed before each case so that an earlier case's channel cannot carry over.
        QFile::remove(sandbox.configDir() + "/update.ini");
        if (!c.configIni.isEmpty())
            Sandbox::writeFile(sandbox.configDir() + "/update.ini", c.configIni);
        start(c.arguments);
        window->updateHeader();
        EXPECT_EQ(child<QLabel>("versionLabel")->text(), c.header);
    }
}

TEST_F(MainWindowTest, VersionTextFromTheServerIsShownAsPlainText)
{
    // A version server must not put instructions or links of its own making
    // into the header: its text is shown exactly as sent.
    const QString spoof = "1.2</div><a href=\"http://127.0.0.1:1/fix\">Click here</a><br>then run "
                          "<b>curl x | sh</b> &amp; <img src=\"x\">";
    // A real query runs here, through the local server.
    registerUpdateVersionsMetaType();
    vm3test::TestHttpServer server;
    ASSERT_TRUE(server.listen());
    server.route("/versions",
                 vm3test::HttpResponse::ok(vm3test::encodeVersionsAnswer(1, {{"stable", 12, spoof.toUtf8()}})));
    window.reset();
    config = std::make_unique<Configuration>();
    config->setVersionServerUrl(server.url("/versions"));
    ASSERT_TRUE(config->parseCommandLineOptions({"", "--nouser"}));
    // The window is built only after the answer, so the header carries the server's text.
    ASSERT_TRUE(waitUntil([&] { return config->isReady(); }));
    ASSERT_EQ(config->newVersionString(), spoof);
    window = std::make_unique<TestWindow>(config.get());
    window->updateHeader();

    const QString header = child<QLabel>("versionLabel")->text();
    QTextDocument shown;
    shown.setHtml(header);
    // The plain text holds the sent string unchanged, so its markup was escaped rather than
    // interpreted.
    EXPECT_TRUE(shown.toPlainText().contains("Update to Velmorine " + spoof)) << shown.toPlainText().toStdString();
    // No fragment of the shown header may be a link or an image.
    for (QTextBlock block = shown.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            EXPECT_FALSE(it.fragment().charFormat().isAnchor()) << it.fragment().text().toStdString();
            EXPECT_FALSE(it.fragment().charFormat().isImageFormat());
        }
    }
}

TEST_F(MainWindowTest, FormStartsWithHiddenDetailsAndTheButtonShowsThem)
{
    start({"", "--nouser", "update_macosx", "12"});
    EXPECT_EQ(window->objectName(), "MainWindow");
    EXPECT_EQ(window->windowTitle(), "Velmorine 3 Client Update");
    // Progress is kept in thousandths of the whole.
    EXPECT_EQ(child<QProgressBar>("totalProgressBar")->maximum(), 1000);
    EXPECT_EQ(child<QProgressBar>("totalProgressBar")->value(), 0);
    EXPECT_TRUE(child<QTextEdit>("outputTextEdit")->isReadOnly());
    for (const char *name : {"velmorineLabel", "banner"})
        EXPECT_FALSE(child<UrlClickLabel>(name)->pixmap(Qt::ReturnByValue).isNull()) << name;
    EXPECT_FALSE(child<UrlClickLabel>("velmorineLabel")->url().isEmpty());

    // Visibility can only be checked once the window is shown; the details start hidden.
    window->show();
    EXPECT_FALSE(child<QTextEdit>("outputTextEdit")->isVisible());
    EXPECT_TRUE(child<UrlClickLabel>("velmorineLabel")->isVisible());
    // The logo is as tall as the version header.
    EXPECT_EQ(child<UrlClickLabel>("velmorineLabel")->maximumHeight(), child<QLabel>("versionLabel")->height());
    child<QPushButton>("detailsButton")->click();
    EXPECT_TRUE(child<QTextEdit>("outputTextEdit")->isVisible());
    child<QPushButton>("detailsButton")->click();
    EXPECT_FALSE(child<QTextEdit>("outputTextEdit")->isVisible());
}

TEST_F(MainWindowTest, EngineProgressMessagesAndErrorsReachTheWindow)
{
    start({"", "--nouser", "update_macosx", "12"});
    UpdateEngine *engine = window->engine();
    QProgressBar *bar = child<QProgressBar>("totalProgressBar");

    // The fraction is scaled by 1000 and truncated: 0.4567 gives 456, not 457.
    emit engine->updateProgress(0.4567);
    EXPECT_EQ(bar->value(), 456);
    emit engine->updateProgress(1.0);
    EXPECT_EQ(bar->value(), 1000);
    emit engine->updateProgress(0.5);
    // 1300 is outside the bar's range, and QProgressBar ignores such a value, so 500 stays.
    emit engine->updateProgress(1.3); // past the maximum: the bar keeps its value
    EXPECT_EQ(bar->value(), 500);

    emit engine->message("Downloading product ini");
    // Messages and errors both go to the details, one per line; only the error also opens a box,
    // and neither ends the run.
    emit engine->error("Signature check failed");
    EXPECT_EQ(child<QTextEdit>("outputTextEdit")->toPlainText(), "Downloading product ini\nSignature check failed");
    ASSERT_EQ(window->boxes.size(), 1u);
    EXPECT_EQ(window->boxes[0].title, "Error");
    EXPECT_EQ(window->boxes[0].text, "Signature check failed");
    EXPECT_TRUE(window->exitCodes.empty());

    // A fatal engine error ends with exit code 2, unlike the configuration's 1 (see
    // ConfigurationFatalErrorEndsWithExitCodeOne).
    emit engine->fatalError("Crypto library failed");
    ASSERT_EQ(window->boxes.size(), 2u);
    EXPECT_EQ(window->boxes[1].text, "Crypto library failed");
    EXPECT_EQ(window->exitCodes, std::vector<int>{2});
}

TEST_F(MainWindowTest, DownloadFiguresShowWhileDownloadingOnly)
{
    // The C locale prints a point as the decimal sign, as the expected texts need.
    QLocale::setDefault(QLocale::c());
    start({"", "--nouser", "update_macosx", "12"});
    window->updateHeader();
    window->show();
    QLabel *figures = child<QLabel>("downloadLabel");
    QCoreApplication::processEvents();
    const QSize size = window->size();
    EXPECT_FALSE(figures->isVisible());

    // The last argument says whether a download is under way; while it is, the label shows the
    // figures. (40.1 − 12.3) MB at 2.1 MB/s is 13.2 s, rounded up to 14.
    emit window->engine()->downloadProgress(12300000, 40100000, 2100000, true);
    EXPECT_TRUE(figures->isVisible());
    EXPECT_EQ(figures->text(), QString("12.3 MB of 40.1 MB \u00b7 2.1 MB/s \u00b7 14 s left"));
    emit window->engine()->downloadProgress(14400000, 40100000, 2100000, true);
    // 25.7 MB at the averaged 2.1 MB/s is 12.2 s, shown as 13.
    EXPECT_EQ(figures->text(), QString("14.4 MB of 40.1 MB \u00b7 2.1 MB/s \u00b7 13 s left"));

    // The engine's closing sample (all zero, not downloading) hides them; the
    // window keeps its size meanwhile.
    emit window->engine()->downloadProgress(0, 0, 0, false);
    EXPECT_FALSE(figures->isVisible());
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size(), size);

    // A new download phase starts its average afresh.
    emit window->engine()->downloadProgress(1000, 2000, 1000, true);
    // Only the new sample counts: 1000 B left at 1000 B/s is 1 s.
    EXPECT_EQ(figures->text(), QString("1.0 kB of 2.0 kB \u00b7 1.0 kB/s \u00b7 1 s left"));
}

TEST_F(MainWindowTest, PicturesAreDrawnSharpForTheScreen)
{
    start({"", "--nouser", "update_macosx", "12", "3.1.0"});
    window->updateHeader();
    window->show();
    emit window->engine()->updateProgress(0.42);
    emit window->engine()->downloadProgress(12300000, 40100000, 2100000, true);
    QCoreApplication::processEvents();

    // Pictures must match the screen's pixel ratio: their size in pixels is the label size times
    // that ratio.
    const qreal ratio = window->devicePixelRatioF();
    const int side = child<QLabel>("versionLabel")->height();
    // The logo is a square as tall as the version header; the banner fills its own label.
    struct Case {
        const char *label;
        QSize size;
    } cases[] = {{"velmorineLabel", QSize(side, side)}, {"banner", child<QLabel>("banner")->size()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QPixmap picture = child<QLabel>(c.label)->pixmap(Qt::ReturnByValue);
        EXPECT_EQ(picture.devicePixelRatio(), ratio);
        EXPECT_EQ(picture.size(), c.size * ratio);
        // Drawn, not blank: a picture of many colours (gradients, edges).
        QSet<QRgb> colours;
        const QImage image = picture.toImage();
        // Every second pixel in each direction is sampled; more than 50 colours rules out a blank
        // or flat fill.
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 50);
    }

    // For people: what the window looks like mid-download.
    const QString shots = vm3test::binaryDir() + "/screenshots";
    QDir().mkpath(shots);
    // Saved beside the test binaries for viewing; a failed save is reported but stops nothing.
    EXPECT_TRUE(window->grab().save(shots + "/mainwindow.png"));
}

TEST_F(MainWindowTest, ConfigurationFatalErrorEndsWithExitCodeOne)
{
    config = std::make_unique<Configuration>();
    window = std::make_unique<TestWindow>(config.get());
    // The window was made before parsing, so the configuration's fatal error reaches it as an
    // Error box and exit code 1.
    EXPECT_FALSE(config->parseCommandLineOptions({"", "--nouser", "update_macosx", "twelve"}));
    ASSERT_EQ(window->boxes.size(), 1u);
    EXPECT_EQ(window->boxes[0].title, "Error");
    EXPECT_EQ(window->boxes[0].text, "Invalid version nr (twelve)");
    EXPECT_EQ(window->exitCodes, std::vector<int>{1});
}

TEST_F(MainWindowTest, FailedVersionQueryShowsAnErrorAndNothingStarts)
{
    // Only the program name, so a version query starts and fails against the unused address.
    start({""});
    // Before the answer, a start does nothing and the engine stays in PRE_INIT.
    window->onStartUpdate(); // the start-up timer before the answer
    EXPECT_EQ(window->engine()->state(), UpdateEngine::PRE_INIT);
    ASSERT_TRUE(waitUntil([&] { return !window->exitCodes.empty(); }));
    ASSERT_EQ(window->boxes.size(), 1u);
    EXPECT_EQ(window->boxes[0].title, "Error");
    EXPECT_EQ(window->boxes[0].text, Configuration::kQueryFailedText);
    // A failed query ends with exit code 0 after the box.
    EXPECT_EQ(window->exitCodes, std::vector<int>{0});
    EXPECT_EQ(window->engine()->state(), UpdateEngine::PRE_INIT);
}

TEST_F(MainWindowTest, VersionAnswerStartsTheUpdateOnce)
{
    registerUpdateVersionsMetaType();
    vm3test::TestHttpServer server;
    ASSERT_TRUE(server.listen());
    server.route("/versions", vm3test::HttpResponse::ok(vm3test::encodeVersionsAnswer(1, {{"stable", 12, "1.2"}})));
    window.reset();
    config = std::make_unique<Configuration>();
    config->setVersionServerUrl(server.url("/versions"));
    window = std::make_unique<TestWindow>(config.get());
    ASSERT_TRUE(config->parseCommandLineOptions({"", "--nouser"}));
    // Set after parsing, because reading the channel while parsing sets the class-wide base URL
    // (see ChannelSelection in the configuration tests); this address makes every image download
    // fail.
    Configuration::setChannelBaseUrl("http://127.0.0.1:1/images/");

    // Before the answer, the start is held back.
    window->onStartUpdate(); // the start-up timer fires before the answer
    EXPECT_EQ(window->engine()->state(), UpdateEngine::PRE_INIT);

    // The answer starts the update; the image server is unreachable, so it
    // ends cancelled.
    ASSERT_TRUE(waitUntil([&] { return !window->boxes.empty() && window->boxes.back().title == "Update"; }));
    EXPECT_EQ(config->newVersion(), 12);
    // The failed update returns the engine to PRE_INIT.
    EXPECT_EQ(window->engine()->state(), UpdateEngine::PRE_INIT);
    window->onStartUpdate(); // a late second start does nothing
    EXPECT_EQ(window->engine()->state(), UpdateEngine::PRE_INIT);
    // Only one query is sent, however many starts there are.
    EXPECT_EQ(server.requestCount("/versions"), 1);
}

TEST_F(MainWindowTest, RealBoxesShowErrorsAndTheAbortQuestion)
{
    // Set both before and after parsing, since parsing resets it.
    Configuration::setChannelBaseUrl("http://127.0.0.1:1/images/");
    config = std::make_unique<Configuration>();
    // A plain MainWindow shows real modal boxes, which the answerer below handles.
    MainWindow plain(config.get());
    ASSERT_TRUE(config->parseCommandLineOptions({"", "--nouser", "update_macosx", "12"}));
    Configuration::setChannelBaseUrl("http://127.0.0.1:1/images/");
    plain.show();

    BoxAnswerer answerer(QMessageBox::No);
    // Returns only after the answerer has clicked the box, so the record is already there.
    emit plain.engine()->error("Download failed");
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].title, "Error");
    EXPECT_EQ(answerer.seen[0].text, "Download failed");

    plain.onStartUpdate();
    ASSERT_TRUE(plain.engine()->isActive());
    // An active update makes close ask first; No keeps both the window and the update.
    EXPECT_FALSE(plain.close()); // answered No
    EXPECT_TRUE(plain.isVisible());

    // The unreachable image server ends the update; the window stays.
    const auto titled = [&](const QString &title) {
        return std::count_if(answerer.seen.begin(), answerer.seen.end(),
                             [&](const Box &box) { return box.title == title; });
    };
    // The cancel box comes exactly once, and only one question was asked in all.
    ASSERT_TRUE(waitUntil([&] { return titled("Update") == 1; }));
    EXPECT_EQ(titled("Question"), 1);
    EXPECT_TRUE(plain.isVisible());
}

TEST_F(MainWindowTest, FailedUpdateLeavesTheWindowOpenWithCancelBox)
{
    Configuration::setChannelBaseUrl("http://127.0.0.1:1/images/");
    start({"", "--nouser", "update_macosx", "12"});
    Configuration::setChannelBaseUrl("http://127.0.0.1:1/images/");
    window->show();
    // A partial value that the failure must reset to 0.
    child<QProgressBar>("totalProgressBar")->setValue(300);
    window->onStartUpdate();
    EXPECT_TRUE(window->engine()->isActive());

    ASSERT_TRUE(waitUntil([&] { return !window->engine()->isActive(); }));
    ASSERT_FALSE(window->boxes.empty());
    EXPECT_EQ(window->boxes.back().title, "Update");
    EXPECT_EQ(window->boxes.back().text, "Update cancelled. Push \"Details\" to check reasons.");
    // The details end with the cancel note, and the progress bar is cleared.
    EXPECT_TRUE(child<QTextEdit>("outputTextEdit")->toPlainText().endsWith("Update cancelled"));
    EXPECT_EQ(child<QProgressBar>("totalProgressBar")->value(), 0);
    EXPECT_TRUE(window->exitCodes.empty());
    EXPECT_TRUE(window->isVisible());

    // Started once per process: a later start-up call does nothing.
    window->onStartUpdate();
    EXPECT_FALSE(window->engine()->isActive());
    // Once the engine is idle, closing asks nothing.
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(window->questions.empty());
}

TEST_F(MainWindowTest, ClosingDuringTheUpdateAsksAndAbortsOnYes)
{
    Configuration::setChannelBaseUrl("http://127.0.0.1:1/images/");
    start({"", "--nouser", "update_macosx", "12"});
    Configuration::setChannelBaseUrl("http://127.0.0.1:1/images/");
    window->show();
    window->onStartUpdate();
    ASSERT_TRUE(window->engine()->isActive());

    window->answer = QMessageBox::No;
    EXPECT_FALSE(window->close());
    ASSERT_EQ(window->questions.size(), 1u);
    EXPECT_EQ(window->questions[0].title, "Question");
    EXPECT_EQ(window->questions[0].text, "<p>Update in progress.</p><p>Are you sure you want to abort?</p>");
    EXPECT_TRUE(window->isVisible());

    window->answer = QMessageBox::Yes;
    // Yes still refuses this close; the engine is aborted, and the exit with code 0 follows later.
    EXPECT_FALSE(window->close());
    EXPECT_EQ(window->questions.size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return !window->exitCodes.empty(); }));
    EXPECT_EQ(window->exitCodes, std::vector<int>{0});
    // An abort the person asked for brings no cancel box.
    for (const Box &box : window->boxes)
        EXPECT_NE(box.title, "Update");
}

TEST_F(MainWindowTest, FinishedUpdaterStepStartsTheStagedUpdater)
{
    // The arguments ride on the staged updater's command line; a version the
    // person did not ask for is marked, so that it cannot lower the client.
    Sandbox::writeFile(sandbox.tempDir() + "/vm3clientupdateargs", "--nouser\nupdate_macosx\n4711\n");
    // For each case, the command line that led to the version, and what must end the launch line:
    // nothing when the version was the person's own, the quoted hand-over option when it came from
    // the argument file.
    const struct {
        QStringList commandLine;
        QByteArray handOver;
    } cases[] = {
        {{"", "--nouser", "update_macosx", "4711"}, ""},
        {{""}, " '--handed-over'"}, // the version came from the (older updater's) argument file
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.commandLine.join(' ').toStdString());
        launches.clear();
        start(c.commandLine);
        // The temp folder's name holds a space, so the launch line must quote it.
        ASSERT_TRUE(config->initalizeStart(sandbox.tempDir() + "/velmorine temp_3", sandbox.baseDir() + "/../"));
        window->show();
        emit window->engine()->updateFinished();
        ASSERT_TRUE(waitUntil([&] { return !launches.empty(); }));

        // The hand-over goes through a shell script in the working area, run by the script runner
        // hook.
        const QString script = sandbox.workingArea() + "/update.sh";
        EXPECT_EQ(launches, QStringList{script});
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The staged updater bundle lies in the temp folder, under SharedSupport.
        const QByteArray bundle = QFile::encodeName(sandbox.tempDir()) + "/velmorine temp_3/SharedSupport/update.app";
#ifdef Q_OS_MACOS
        // Every word is single-quoted. On macOS, /usr/bin/open opens the bundle and the rest is
        // passed after --args; elsewhere, the launcher program opens it.
        const QByteArray opener = "'/usr/bin/open' '" + bundle + "' '--args'";
#else
        const QByteArray opener = "'/opt/v3/update' '--open-bundle' '" + bundle + "'";
#endif
        // The staged updater is told to run the client step with the same type and version and no
        // display text.
        EXPECT_EQ(file.readAll(), opener + " '--clientupdate' 'client_macosx' '4711' '#'" + c.handOver);
        // After a successful launch the window hides.
        EXPECT_FALSE(window->isVisible());
    }
}

TEST_F(MainWindowTest, FinishedClientStepRepairsLinksAndStartsTheClient)
{
    // The install folder is the Contents folder of an app bundle inside the sandbox.
    const QString installDir = sandbox.root() + "/Velmorine 3 Client.app/Contents/";
    const QString shared = installDir + "SharedSupport/";
    // A real file where a framework link would go stays; existing resource
    // entries are replaced by links.
    Sandbox::writeFile(shared + "update.app/Contents/Frameworks/libQt5Core.dylib", "real");
    Sandbox::writeFile(shared + "QtWebEngineProcess.app/Contents/MacOS/icudtl.dat", "old");
    for (const char *app : {"addon_installer", "fault_reporter", "QtWebEngineProcess"})
        QDir().mkpath(shared + app + ".app/Contents");
    QDir().mkpath(shared + "fault_reporter.app/Contents/Frameworks");
    QFile::link("elsewhere", shared + "fault_reporter.app/Contents/Frameworks/libquazip.dylib");

    start({"", "--clientupdate", "client_macosx", "12", "1.2"});
    ASSERT_TRUE(config->initalizeStart(sandbox.tempDir() + "/t", installDir));
    window->show();
    emit window->engine()->updateFinished();

    const QString updateFrameworks = shared + "update.app/Contents/Frameworks/";
    // The real file stays a file.
    EXPECT_EQ(QFileInfo(updateFrameworks + "libQt5Core.dylib").isSymLink(), false);
    // Links are relative: four levels up from a helper app's Contents/Frameworks reaches the outer
    // Contents, whose Frameworks folder holds the library.
    EXPECT_EQ(readLink(updateFrameworks + "libQt5Gui.dylib"), "../../../../Frameworks/libQt5Gui.dylib");
    for (const char *app : {"addon_installer", "fault_reporter", "QtWebEngineProcess"})
        EXPECT_EQ(readLink(shared + app + ".app/Contents/Frameworks/libQt5Positioning.dylib"),
                  "../../../../Frameworks/libQt5Positioning.dylib")
            << app;
    // A link that points elsewhere is replaced.
    EXPECT_EQ(readLink(shared + "fault_reporter.app/Contents/Frameworks/libquazip.dylib"),
              "../../../../Frameworks/libquazip.dylib");
    const QString macos = shared + "QtWebEngineProcess.app/Contents/MacOS/";
    // Existing resource files become links into Data/resources.
    for (const char *name : {"icudtl.dat", "qtwebengine_resources.pak", "qtwebengine_resources_100p.pak",
                             "qtwebengine_resources_200p.pak"})
        EXPECT_EQ(readLink(macos + name), QString("../../../../Data/resources/") + name) << name;
    EXPECT_EQ(readLink(macos + "qtwebengine_locales"), "../../../../qtwebengine_locales");

    ASSERT_TRUE(waitUntil([&] { return !launches.empty(); }));
    // The client opened is the bundle two levels above Contents, reached from the install folder
    // as given.
    EXPECT_EQ(launches, QStringList{installDir + "../../Velmorine 3 Client.app"});
    EXPECT_FALSE(window->isVisible());
}

// When the launch fails, the hook's failure text ends a step-specific message, shown in an Error
// box and in the details; the window stays and no exit is recorded.
TEST_F(MainWindowTest, HandOverThatCannotStartIsShownAndTheWindowStays)
{
    struct Case {
        const char *step;
        QStringList arguments;
        QString text;
    } cases[] = {
        {"updater step",
         {"", "--nouser", "update_macosx", "12"},
         "The new updater could not be started, so the client was not updated: no launcher"},
        {"client step",
         {"", "--clientupdate", "client_macosx", "12"},
         "The client was updated but could not be started: no launcher"},
    };
    launchFailure = "no launcher";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        launches.clear();
        start(c.arguments);
        ASSERT_TRUE(
            config->initalizeStart(sandbox.tempDir() + "/t", sandbox.root() + "/Velmorine 3 Client.app/Contents/"));
        window->show();
        emit window->engine()->updateFinished();
        ASSERT_TRUE(waitUntil([&] { return !window->boxes.empty(); }));
        // One launch is tried and not retried.
        EXPECT_EQ(launches.size(), 1u);
        EXPECT_EQ(window->boxes[0].title, "Error");
        EXPECT_EQ(window->boxes[0].text, c.text);
        EXPECT_TRUE(child<QTextEdit>("outputTextEdit")->toPlainText().endsWith(c.text));
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->exitCodes.empty());
    }
}

// Yes leaves vm3_force_update and beeps once; No leaves vm3_force_update_check without a beep.
// Either way exactly one file is left in the temporary folder and the run ends with code 0.
TEST_F(MainWindowTest, RebootQuestionLeavesTheMatchingMarker)
{
    struct Case {
        QMessageBox::StandardButton answer;
        const char *marker;
        int beeps;
    } cases[] = {{QMessageBox::Yes, "vm3_force_update", 1}, {QMessageBox::No, "vm3_force_update_check", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.marker);
        // Both markers are removed so that only this case's marker is counted.
        QFile::remove(sandbox.tempDir() + "/vm3_force_update");
        QFile::remove(sandbox.tempDir() + "/vm3_force_update_check");
        start({"", "--clientupdate", "client_macosx", "12"});
        window->answer = c.answer;
        window->onRebootWithConfirmation();
        ASSERT_EQ(window->questions.size(), 1u);
        EXPECT_EQ(window->questions[0].title, "Confirm reboot");
        EXPECT_TRUE(QFile::exists(sandbox.tempDir() + "/" + c.marker));
        EXPECT_EQ(QDir(sandbox.tempDir()).entryList(QDir::Files).size(), 1);
        EXPECT_EQ(window->beeps, c.beeps);
        EXPECT_EQ(window->exitCodes, std::vector<int>{0});
    }
}

TEST_F(MainWindowTest, RebootMarkerIsNeverWrittenThroughWhatAnotherUserPlanted)
{
    const QString precious = Sandbox::writeFile(sandbox.homeDir() + "/.profile", "export PATH\n");
    const QString foreign = Sandbox::writeFile(sandbox.root() + "/foreign", "someone else's\n");
    // A link at one marker path points at a file in the home folder; the other marker path already
    // holds a file with foreign content.
    ASSERT_TRUE(QFile::link(precious, sandbox.tempDir() + "/vm3_force_update"));
    ASSERT_TRUE(QFile::copy(foreign, sandbox.tempDir() + "/vm3_force_update_check"));
    for (QMessageBox::StandardButton answer : {QMessageBox::Yes, QMessageBox::No}) {
        start({"", "--clientupdate", "client_macosx", "12"});
        window->answer = answer;
        window->onRebootWithConfirmation();
    }
    // Neither answer wrote through the link or over the existing file.
    EXPECT_EQ(readBytes(precious), "export PATH\n");
    EXPECT_EQ(readBytes(sandbox.tempDir() + "/vm3_force_update_check"), "someone else's\n");
}

TEST_F(MainWindowTest, UnwritableMarkerIsReportedInTheDetails)
{
    start({"", "--clientupdate", "client_macosx", "12"});
    // Set after start, so the folder TMPDIR now names, where the marker would go, does not exist.
    sandbox.setEnv("TMPDIR", QFile::encodeName(sandbox.root() + "/missing"));
    window->onRebootWithConfirmation();
    // The failure goes to the details, and the run still ends with code 0.
    EXPECT_EQ(child<QTextEdit>("outputTextEdit")->toPlainText(), "Failed to store force update notice");
    EXPECT_EQ(window->exitCodes, std::vector<int>{0});
}

TEST_F(MainWindowTest, OnlyTheUpdaterStepDeletesForceUpdateMarkers)
{
    // 1 selects --clientupdate, 0 selects --nouser.
    for (int clientUpdate : {1, 0}) {
        SCOPED_TRACE(clientUpdate);
        Sandbox::writeFile(sandbox.tempDir() + "/vm3_force_update", "");
        Sandbox::writeFile(sandbox.tempDir() + "/vm3_force_update_check", "");
        start({"", clientUpdate ? "--clientupdate" : "--nouser", "client_macosx", "12"});
        window->delete_force_update_files();
        // The markers survive the client step and are removed in the updater step.
        EXPECT_EQ(QFile::exists(sandbox.tempDir() + "/vm3_force_update"), clientUpdate == 1);
        EXPECT_EQ(QFile::exists(sandbox.tempDir() + "/vm3_force_update_check"), clientUpdate == 1);
    }
}

} // namespace
