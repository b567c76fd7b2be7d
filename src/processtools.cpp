#include "processtools.h"

#include "bundlelauncher.h"
#include "workingarea.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <unistd.h>

namespace {

const char *const kClientBundleName = "Velmorine 3 Client.app";
const char *const kStarterScriptName = "update.sh";
// The opener returns as soon as the bundle is started; this only bounds a
// system so busy that it cannot even do that.
const int kScriptLimitMs = 60000;

ProcessTools::BundleOpener &openerOverride()
{
    static ProcessTools::BundleOpener opener;
    return opener;
}

ProcessTools::ScriptRunner &runnerOverride()
{
    static ProcessTools::ScriptRunner runner;
    return runner;
}

QString &launcherProgramOverride()
{
    static QString program;
    return program;
}

void setError(QString *errorMessage, const QString &text)
{
    if (errorMessage)
        *errorMessage = text;
}

} // namespace

void ProcessTools::setBundleOpener(BundleOpener opener)
{
    openerOverride() = std::move(opener);
}

void ProcessTools::setScriptRunner(ScriptRunner runner)
{
    runnerOverride() = std::move(runner);
}

void ProcessTools::setLauncherProgram(const QString &program)
{
    launcherProgramOverride() = program;
}

QString ProcessTools::shellQuote(const QString &text)
{
    // Inside single quotes the shell takes every character as it is, except
    // the quote itself, which closes, is escaped and reopens.
    return "'" + QString(text).replace("'", "'\\''") + "'";
}

QStringList ProcessTools::openCommand(const QString &bundlePath, const QStringList &arguments)
{
#ifdef Q_OS_MACOS
    QStringList command{QStringLiteral("/usr/bin/open"), bundlePath};
    if (!arguments.isEmpty())
        command << QStringLiteral("--args") << arguments;
    return command;
#else
    const QString program = launcherProgramOverride().isEmpty() ? QCoreApplication::applicationFilePath()
                                                                : launcherProgramOverride();
    return QStringList{program, BundleLauncher::kOpenBundleOption, bundlePath} + arguments;
#endif
}

QString ProcessTools::scriptText(const QStringList &command)
{
    QStringList quoted;
    for (const QString &word : command)
        quoted << shellQuote(word);
    return quoted.join(' ');
}

bool ProcessTools::openBundle(const QString &bundlePath, QString *errorMessage)
{
    if (openerOverride())
        return openerOverride()(bundlePath, errorMessage);
#ifdef Q_OS_MACOS
    const QString program = QStringLiteral("/usr/bin/open");
    qDebug() << "starting" << program << bundlePath;
    // Detached: the updater ends right after the hand-over.
    if (!QProcess::startDetached(program, {bundlePath})) {
        setError(errorMessage, tr("%1 could not be started").arg(program));
        return false;
    }
    return true;
#else
    qDebug() << "starting" << bundlePath;
    return BundleLauncher::launch(bundlePath, {}, errorMessage);
#endif
}

bool ProcessTools::runScript(const QString &scriptPath, QString *errorMessage)
{
    if (runnerOverride())
        return runnerOverride()(scriptPath, errorMessage);
    // Through the shell: the script is a bare command line without an
    // interpreter line. Its opener returns once the bundle is started, so
    // waiting for it tells whether the hand-over happened.
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({scriptPath});
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(kScriptLimitMs)) {
        setError(errorMessage, process.errorString());
        return false;
    }
    if (!process.waitForFinished(kScriptLimitMs)) {
        process.kill();
        process.waitForFinished();
        setError(errorMessage, tr("%1 did not finish within %2 seconds").arg(scriptPath).arg(kScriptLimitMs / 1000));
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        QString reason = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        if (reason.isEmpty())
            reason = process.exitStatus() == QProcess::NormalExit
                         ? tr("%1 ended with exit code %2").arg(scriptPath).arg(process.exitCode())
                         : tr("%1 crashed").arg(scriptPath);
        setError(errorMessage, reason);
        return false;
    }
    return true;
}

bool ProcessTools::startVm3Client(const QString &installDir, QString *errorMessage)
{
    qDebug() << "startVm3Client";
    qDebug() << "startVm3Client_mac" << installDir;
    const QString bundle = installDir + "../../" + kClientBundleName;
    QString reason;
    if (openBundle(bundle, &reason))
        return true;
    qDebug() << "Failed to start the client:" << reason;
    setError(errorMessage, reason);
    return false;
}

QString ProcessTools::starterScriptPath()
{
    const QString area = WorkingArea::path();
    return area.isEmpty() ? QString() : area + "/" + kStarterScriptName;
}

QString ProcessTools::writeStarterScript(const QString &text)
{
    const QString path = starterScriptPath();
    if (path.isEmpty())
        return QString();
    // Made afresh, never written through a link.
    QFile file;
    if (!WorkingArea::createFreshFile(file, path, 0700))
        return QString();
    const QByteArray bytes = QFile::encodeName(text);
    return file.write(bytes) == bytes.size() && file.flush() ? path : QString();
}

bool ProcessTools::startClientUpdater(const QString &tempDir, const QStringList &arguments, QString *errorMessage)
{
    qDebug() << "startClientUpdater" << tempDir << arguments;
    qDebug() << "startNewUpdater_mac" << tempDir << arguments;
    // The arguments go on the new updater's command line, which nobody else
    // can write, rather than into a file in a folder other users share.
    const QString script = writeStarterScript(
        scriptText(openCommand(tempDir + "/SharedSupport/update.app", arguments)));
    if (script.isEmpty()) {
        qDebug() << "Failed to write temp update starter for second update step";
        setError(errorMessage, tr("Failed to write temp update starter for second update step"));
        return false;
    }
    qDebug() << "starting" << script;
    QString reason;
    if (runScript(script, &reason))
        return true;
    qDebug() << "Failed to start the new updater:" << reason;
    setError(errorMessage, reason);
    return false;
}
