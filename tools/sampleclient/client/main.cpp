// The sample Velmorine 3 client: a small window that shows its version and
// what its two libraries report. Used by the demo and the end-to-end tests.
//
//   vm3client_mac --version      prints the version and exits
//   VM3_SAMPLE_CLIENT_LOG=FILE   appends one line per start to FILE (tests
//                                count the starts this way)
//   VM3_SAMPLE_CLIENT_HEADLESS=1 exits right after that line, no window
//                                (also on the offscreen platform)
//   VM3_SAMPLE_CLIENT_QUIT_AFTER_MS=N  closes the window after N ms
#include "vmcore.h"
#include "vmui.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstring>

namespace {

QString versionLine()
{
    return QString("Velmorine 3 Client %1 (version %2)")
        .arg(QString::fromUtf8(vmcore::versionText()))
        .arg(vmcore::versionNumber());
}

void appendStartRecord(const QStringList &arguments)
{
    const QString path = qEnvironmentVariable("VM3_SAMPLE_CLIENT_LOG");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QString line = QString("started %1 %2 args=[%3]\n")
                             .arg(vmcore::versionNumber())
                             .arg(QString::fromUtf8(vmcore::versionText()))
                             .arg(arguments.mid(1).join(' '));
    file.write(line.toUtf8());
}

QString contentsDir()
{
    return QCoreApplication::applicationDirPath() + "/..";
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", versionLine().toUtf8().constData());
            return 0;
        }
    }
    const bool headless = !qEnvironmentVariableIsEmpty("VM3_SAMPLE_CLIENT_HEADLESS") ||
                          qEnvironmentVariable("QT_QPA_PLATFORM") == "offscreen";
    if (headless) {
        QCoreApplication app(argc, argv);
        appendStartRecord(app.arguments());
        std::printf("%s\n%s\n%s\nclient built as %s\n", versionLine().toUtf8().constData(), vmcore::describe().c_str(),
                    vmui::describe().c_str(), VM3_SAMPLE_VERSION_TEXT);
        return 0;
    }

    QApplication app(argc, argv);
    appendStartRecord(app.arguments());
    QTranslator translator;
    if (translator.load("client_" + QLocale::system().name(), contentsDir() + "/Resources/translations"))
        app.installTranslator(&translator);

    QWidget window;
    window.setWindowTitle(QCoreApplication::translate("client", "Velmorine 3 Client"));
    auto *layout = new QVBoxLayout(&window);
    auto *title = new QLabel(versionLine(), &window);
    QFont big = title->font();
    big.setPointSize(big.pointSize() + 6);
    big.setBold(true);
    title->setFont(big);
    layout->addWidget(title);
    QStringList bannerLines;
    for (const std::string &line : vmui::banner("Velmorine 3", vmcore::versionText()))
        bannerLines << QString::fromStdString(line);
    auto *bannerLabel = new QLabel(bannerLines.join('\n'), &window);
    bannerLabel->setFont(QFont("monospace"));
    layout->addWidget(bannerLabel);
    layout->addWidget(new QLabel(QString::fromStdString(vmcore::describe()), &window));
    layout->addWidget(new QLabel(QString::fromStdString(vmui::describe()), &window));
#if VM3_SAMPLE_VERSION >= 2
    // Version 2 shows what is new and how long the client has been installed.
    QFile notes(contentsDir() + "/Resources/whatsnew.txt");
    if (notes.open(QIODevice::ReadOnly))
        layout->addWidget(new QLabel(QString::fromUtf8(notes.readAll()).trimmed(), &window));
    layout->addWidget(new QLabel(QCoreApplication::translate("client", "Session: %1 %2")
                                     .arg(QString::fromStdString(vmcore::formatDuration(42)))
                                     .arg(QString::fromStdString(vmui::progressBar(0.5, 10))),
                                 &window));
#else
    layout->addWidget(new QLabel(QString("Score %1").arg(vmcore::legacyScore(vmcore::versionText())), &window));
#endif
    window.show();

    bool ok = false;
    const int quitAfterMs = qEnvironmentVariableIntValue("VM3_SAMPLE_CLIENT_QUIT_AFTER_MS", &ok);
    if (ok && quitAfterMs > 0)
        QTimer::singleShot(quitAfterMs, &app, &QCoreApplication::quit);
    return app.exec();
}
