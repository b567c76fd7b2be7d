/*
 * Implements the updater's window, which drives one run. The constructor connects the engine's and
 * the configuration's signals to slots that append details, show boxes, move the progress bar and
 * end the event loop with an exit code. onStartUpdate is reached both from the timer set in main
 * and from the configuration's ready signal, and its flags and checks let the engine start only
 * once. When the engine reports the end, onUpdateFinished waits a second and then starts either
 * the staged second-step updater or the updated client, closing the window only if that start
 * succeeds. Boxes, questions, the beep and the loop's exit go through virtual methods, so a
 * subclass can answer them without a user.
 */
#include "mainwindow.h"

#include "bundlemaintenance.h"
#include "commandline.h"
#include "configuration.h"
#include "processtools.h"
#include "releasenames.h"
#include "ui_mainwindow.h"
#include "updateengine.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

static void initResources()
{
    // The resources live in a static library; nothing would pull them in.
    Q_INIT_RESOURCE(resources);
}

namespace {

const char *const kMakerUrl = "https://www.velmorine.example/";
// Set by the constructor and cleared by the destructor only while it still points at that window,
// so instance() gives the most recently built window for as long as it lives.
MainWindow *s_Instance = nullptr;
// One "Update cancelled" box at a time.
bool s_CancelBoxOpen = false;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// Names of empty marker files in the system's temporary folder: the reboot question creates one of
// them, and the first step of a later run deletes both.
const char *const MainWindow::kForceUpdateFile = "vm3_force_update";
const char *const MainWindow::kForceUpdateCheckFile = "vm3_force_update_check";

MainWindow::MainWindow(Configuration *config)
    : QWidget(nullptr), m_Ui(new Ui::MainWindow), m_Config(config), m_Engine(new UpdateEngine(config, this)),
      m_UpdateFinished(false), m_AbortRequested(false), m_UpdateStarted(false), m_RebootRequested(false)
{
    initResources();
    s_Instance = this;

    // Engine errors are shown twice, as a details line and as a modal box; a plain error does not
    // end the event loop, unlike fatalError.
    connect(m_Engine, &UpdateEngine::error, this, [this](QString errorMessage) {
        onAppendText(errorMessage);
        showMessageBox(QMessageBox::Critical, tr("Error"), errorMessage);
    });
    connect(m_Engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_Engine, &UpdateEngine::updateProgress, this,
            [this](qreal doneFrac) { m_Ui->totalProgressBar->setValue(static_cast<int>(doneFrac * 1000)); });
    connect(m_Engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_Engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_Engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_Engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);

    m_Ui->setupUi(this);

    // Scrolls only when the details pane is visible at the time of the click, bringing the newest
    // appended line into view.
    connect(m_Ui->detailsButton, &QPushButton::clicked, this, [this]() {
        if (m_Ui->outputTextEdit->isVisible()) {
            QScrollBar *bar = m_Ui->outputTextEdit->verticalScrollBar();
            bar->setValue(bar->maximum());
        }
    });

    m_Ui->velmorineLabel->setUrl(kMakerUrl);
    m_Ui->banner->setUrl(kMakerUrl);
    m_Ui->velmorineLabel->hide();
    m_Ui->outputTextEdit->hide();
    // The figures come and go with the downloads; the window keeps its size.
    QSizePolicy figuresPolicy = m_Ui->downloadLabel->sizePolicy();
    figuresPolicy.setRetainSizeWhenHidden(true);
    m_Ui->downloadLabel->setSizePolicy(figuresPolicy);
    // A sample line of zero bytes sets the label's minimum height to one line of figures; the
    // label is then cleared and hidden until the first download sample arrives.
    m_Ui->downloadLabel->setText(DownloadFigures::formatBytes(0) + QStringLiteral(" \u00b7 "));
    m_Ui->downloadLabel->setMinimumHeight(m_Ui->downloadLabel->sizeHint().height());
    m_Ui->downloadLabel->clear();
    m_Ui->downloadLabel->hide();

    // Exit codes of the run: a configuration failure ends it with 1, a failed version query with
    // 0, and onFatalError with 2; main returns whichever code app.exec() gives back.
    connect(m_Config, &Configuration::fatalError, this, [this](QString errorMessage) {
        showMessageBox(QMessageBox::Critical, tr("Error"), errorMessage);
        exitEventLoop(1);
    });
    connect(m_Config, &Configuration::updateQueryFailed, this, [this](QString errorMessage) {
        showMessageBox(QMessageBox::Critical, tr("Error"), errorMessage);
        exitEventLoop(0);
    });
    // ready may fire before or after the start timer in main; onStartUpdate ignores whichever call
    // comes second.
    connect(m_Config, &Configuration::ready, this, &MainWindow::onStartUpdate);
}

MainWindow::~MainWindow()
{
    if (s_Instance == this)
        s_Instance = nullptr;
    delete m_Ui;
}

MainWindow *MainWindow::instance()
{
    return s_Instance;
}

void MainWindow::updateHeader()
{
    QString channel;
    // An unlisted channel leaves the name empty, so the header reads with a blank channel name
    // rather than failing.
    switch (m_Config->channel()) {
    case Configuration::Channel::Alpha:
        channel = tr("Alpha");
        break;
    case Configuration::Channel::Beta:
        channel = tr("Beta");
        break;
    case Configuration::Channel::Stable:
        channel = tr("Stable");
        break;
    default:
        break;
    }
    QString header;
    // The version text comes from the version server: shown as plain text,
    // it cannot lay out instructions or links of its own.
    if (!m_Config->newVersionString().isEmpty())
        header = "<div style=\"font-weight:bold;font-size:large\">" +
                 tr("Update to Velmorine %1").arg(m_Config->newVersionString().toHtmlEscaped()) + "</div>";
    header += "<div style=\"margin-top:0.2em\">" +
              tr("You are currently on <strong>%1 channel</strong>.").arg(channel) + "</div>";
    // The step line is chosen by clientUpdate(): the client step shows "Step two", every other
    // value shows "Step one".
    header += "<div style=\"margin-top:0.2em;font-style:italic\">" +
              (m_Config->clientUpdate() == UpdateStep::Client ? tr("Step two: Updating Velmorine client")
                                                              : tr("Step one: Updating updater")) +
              "</div>";
    m_Ui->versionLabel->setText(header);
}

void MainWindow::showEvent(QShowEvent *event)
{
    // The logo is drawn as a square as tall as the header text, and this runs on every show, so
    // the pictures are redrawn at the current size and pixel density.
    const int side = m_Ui->versionLabel->height();
    m_Ui->velmorineLabel->setMaximumWidth(side);
    m_Ui->velmorineLabel->setMaximumHeight(side);
    showPicture(m_Ui->velmorineLabel, ":/velmorine_logo", QSize(side, side));
    // The banner is drawn at no less than its minimum size, even when it has not been laid out
    // larger yet.
    showPicture(m_Ui->banner, ":/velmorine_banner", m_Ui->banner->size().expandedTo(m_Ui->banner->minimumSize()));
    m_Ui->velmorineLabel->show();
    QWidget::showEvent(event);
}

void MainWindow::showPicture(QLabel *label, const QString &resource, const QSize &size)
{
    // Drawn from the vector picture at the screen's pixel density, so it
    // stays sharp where a bitmap scaled by the label would blur.
    QSvgRenderer renderer(resource);
    // An unreadable resource or an empty size leaves the label's current pixmap untouched.
    if (!renderer.isValid() || size.isEmpty())
        return;
    const qreal ratio = devicePixelRatioF();
    // For example, a 48×48 label on a screen with ratio 2 gets a 96×96 pixmap marked with ratio 2,
    // which lays out at 48×48 and uses every physical pixel.
    QPixmap picture(size * ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    renderer.render(&painter);
    painter.end();
    picture.setDevicePixelRatio(ratio);
    label->setPixmap(picture);
}

void MainWindow::onDownloadProgress(qulonglong done, qulonglong total, qulonglong speed, bool downloading)
{
    // The end of downloading clears the collected samples, so the next download's figures do not
    // include the previous one's.
    if (!downloading) {
        m_Figures.reset();
        m_Ui->downloadLabel->hide();
        return;
    }
    m_Figures.addSample(done, total, speed);
    m_Ui->downloadLabel->setText(m_Figures.text());
    m_Ui->downloadLabel->show();
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << boolText(m_UpdateFinished) << boolText(m_UpdateStarted);
    if (m_UpdateFinished || m_UpdateStarted)
        return;
    // The checks run in order: a finished or started run, an engine that is already active, and a
    // configuration that is not ready yet each make the call return without effect.
    if (m_Engine->isActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_Config->isReady()) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    if (!m_Engine->initialize())
        return;
    qDebug() << "Update engine initialized";
    // m_UpdateStarted is set only after initialize() succeeds, so a failed initialization leaves a
    // later ready signal or timer free to try again.
    m_UpdateStarted = true;
    m_Engine->startUpdate();
}

void MainWindow::onAppendText(QString text)
{
    // The log carries what the user read, so that a report says why an update failed.
    qDebug() << "Details:" << text;
    m_Ui->outputTextEdit->append(text);
}

void MainWindow::onFatalError(QString errorMessage)
{
    showMessageBox(QMessageBox::Critical, tr("Error"), errorMessage);
    exitEventLoop(2);
}

// While the engine is active, closing is refused. The first Yes sets m_AbortRequested and cancels
// the update; later close attempts are ignored without another question until onUpdateCanceled
// ends the loop.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_Engine->isActive()) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_AbortRequested)
        return;
    const QMessageBox::StandardButton answer = askQuestion(
        tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"), QMessageBox::NoButton);
    if (answer == QMessageBox::Yes) {
        m_AbortRequested = true;
        m_Engine->cancelUpdate();
    }
}

void MainWindow::onUpdateCanceled()
{
    qDebug() << "onUpdateCanceled";
    // A cancel that the user asked for ends the run with code 0; any other cancel resets the
    // engine and keeps the window open, so the details stay readable.
    if (m_AbortRequested) {
        exitEventLoop(0);
        return;
    }
    m_UpdateFinished = false;
    m_Engine->resetAfterCancel();
    onAppendText(tr("Update cancelled"));
    m_Ui->totalProgressBar->setValue(0);
    // showMessageBox runs a nested event loop, so a second cancel arriving while the box is open
    // only adds its details line and opens no second box.
    if (s_CancelBoxOpen)
        return;
    s_CancelBoxOpen = true;
    showMessageBox(QMessageBox::Critical, tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."));
    s_CancelBoxOpen = false;
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_UpdateFinished = true;
    // After the reboot question, onRebootWithConfirmation has already ended the loop, so a
    // finishing update hands nothing over.
    if (m_RebootRequested)
        return;
    if (m_Config->clientUpdate() == UpdateStep::Updater) {
        QTimer::singleShot(1000, this, &MainWindow::onStartNewUpdater);
        return;
    }
    // The client step repairs the client's links before the delayed start; the timer callback
    // checks the step again before starting the client.
    BundleMaintenance::repairClientLinks(m_Config->installDir());
    QTimer::singleShot(1000, this, [this]() {
        if (m_Config->clientUpdate() != UpdateStep::Client)
            return;
        QString reason;
        if (ProcessTools::startVm3Client(m_Config->installDir(), &reason))
            close();
        else
            reportHandOverFailure(tr("The client was updated but could not be started: %1").arg(reason));
    });
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    // The second step gets the new version, its display text and the version given on this run's
    // command line, and it is started from the temporary folder where the first step staged it.
    const QStringList arguments = CommandLine::secondStepArguments(m_Config->newVersion(), m_Config->newVersionString(),
                                                                   m_Config->versionFromCommandLine());
    QString reason;
    // When the start succeeds, the update has already finished and the engine is no longer active,
    // so closeEvent accepts the close.
    if (ProcessTools::startClientUpdater(m_Config->tempDir(), arguments, &reason))
        close();
    else
        reportHandOverFailure(
            tr("The new updater could not be started, so the client was not updated: %1").arg(reason));
}

void MainWindow::reportHandOverFailure(const QString &text)
{
    // The window stays open: closing it would look like a finished update.
    qDebug() << text;
    onAppendText(text);
    showMessageBox(QMessageBox::Critical, tr("Error"), text);
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    // Set before the question, so an update that finishes while the box is open does not hand
    // over.
    m_RebootRequested = true;
    const QMessageBox::StandardButton answer = askQuestion(
        tr("Confirm reboot"),
        tr("<p>A computer restart is required to proceed with the client update. If you do not reboot now, the "
           "Velmorine update will be cancelled.</p><p>Do you want to reboot now?</p>"),
        QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        // Yes leaves kForceUpdateFile and No leaves kForceUpdateCheckFile; both answers end the
        // run with code 0.
        write_force_update_file(kForceUpdateFile);
        beep();
    } else {
        write_force_update_file(kForceUpdateCheckFile);
    }
    exitEventLoop(0);
}

void MainWindow::write_force_update_file(const QString &name)
{
    // No temporary folder: never fall back to the file system root. Only
    // the name counts: the marker is made, or left as it is, never written
    // through a link another user planted in the shared folder.
    const int fd = QDir::tempPath().isEmpty() ? -1
                                              : ::open(QFile::encodeName(QDir::tempPath() + "/" + name).constData(),
                                                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A marker that cannot be created is reported in the details and the log only; the run goes
    // on.
    if (fd < 0) {
        onAppendText(tr("Failed to store force update notice"));
        qDebug() << "Failed to store force update notice";
        return;
    }
    ::close(fd);
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << static_cast<qint32>(m_Config->clientUpdate());
    // Only the first step, the updater step, clears the markers; main calls this just before the
    // event loop, so markers left by an earlier run are gone before a new first step does
    // anything.
    if (m_Config->clientUpdate() != UpdateStep::Updater || QDir::tempPath().isEmpty())
        return;
    QFile::remove(QDir::tempPath() + "/" + kForceUpdateFile);
    QFile::remove(QDir::tempPath() + "/" + kForceUpdateCheckFile);
}

void MainWindow::showMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    qDebug() << "Message box" << title << text;
    // exec() blocks in a nested event loop until the box closes, so signals keep being delivered
    // while it is open.
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    box.exec();
}

QMessageBox::StandardButton MainWindow::askQuestion(const QString &title, const QString &text,
                                                    QMessageBox::StandardButton defaultButton)
{
    qDebug() << "Question box" << title << text;
    // Offers only Yes and No; the caller's defaultButton decides which one Enter selects.
    return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, defaultButton);
}

void MainWindow::exitEventLoop(int exitCode)
{
    // Ends app.exec() in main with this code, which then becomes the process's exit code.
    QCoreApplication::exit(exitCode);
}

void MainWindow::beep()
{
    QApplication::beep();
}
