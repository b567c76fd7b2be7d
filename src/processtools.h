#pragma once
// Hand-over at the end of a run: after the client step the updated client is
// started, after the updater step the freshly staged updater is started for
// the client step through a starter script in the working area, with its
// arguments on its command line. On macOS bundles are opened with "open"; elsewhere
// with the updater's own launcher mode (BundleLauncher). A start that fails
// is reported to the caller, which shows it.
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <functional>

class ProcessTools
{
    Q_DECLARE_TR_FUNCTIONS(ProcessTools)

public:
    // Starts the client bundle next to the folder that holds installDir
    // (the client bundle's contents folder, ending with a separator).
    // False with the reason when it could not be started.
    static bool startVm3Client(const QString &installDir, QString *errorMessage = nullptr);
    // Writes the starter script for the updater staged in tempDir, with the
    // arguments, then runs the script. False with the reason when the
    // script could not be written or did not start the new updater.
    static bool startClientUpdater(const QString &tempDir, const QStringList &arguments,
                                   QString *errorMessage = nullptr);

    // The starter script in the working area; empty without one.
    static QString starterScriptPath();
    // Writes text as the starter script, created afresh with mode 0700.
    // Returns its path, empty on failure.
    static QString writeStarterScript(const QString &text);
    // The command that opens a bundle with these arguments: "open BUNDLE
    // --args ..." on macOS, else this updater's launcher mode.
    static QStringList openCommand(const QString &bundlePath, const QStringList &arguments);
    // The command as one shell line, every word quoted.
    static QString scriptText(const QStringList &command);
    // text in single quotes, each "'" written as '\''.
    static QString shellQuote(const QString &text);

    // Replaceable starts, so that tests never launch a client or run a
    // script they did not mean to; an empty function restores the real one.
    using BundleOpener = std::function<bool(const QString &bundlePath, QString *errorMessage)>;
    using ScriptRunner = std::function<bool(const QString &scriptPath, QString *errorMessage)>;
    static void setBundleOpener(BundleOpener opener);
    static void setScriptRunner(ScriptRunner runner);
    // The updater executable the starter script calls outside macOS; empty
    // restores this process's own executable.
    static void setLauncherProgram(const QString &program);

private:
    static bool openBundle(const QString &bundlePath, QString *errorMessage);
    static bool runScript(const QString &scriptPath, QString *errorMessage);
};
