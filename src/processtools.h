#pragma once
// Hand-over at the end of a run: after the client step the updated client is
// started, after the updater step the freshly staged updater is started for
// the client step, its arguments passed through a file because the desktop's
// "open" mechanism passes none.
#include <QString>
#include <QStringList>
#include <functional>

class ProcessTools
{
public:
    // Starts the client bundle next to the folder that holds installDir
    // (the client bundle's contents folder, ending with a separator).
    static void startVm3Client(const QString &installDir);
    // Writes the argument file and the starter script for the updater staged
    // in tempDir, then runs the script.
    static void startClientUpdater(const QString &tempDir, const QStringList &arguments);

    // Writes "open " + commandPath (blanks escaped) to fileName in the system
    // temporary folder, owner-only rwx. Returns its path, empty on failure.
    static QString writeStarterScript(const QString &commandPath, const QString &fileName);
    // Writes each argument followed by "\n" (Latin-1) to the argument file.
    static bool writeArgumentFile(const QStringList &arguments);

    // The program that opens a bundle or document with the desktop's handler.
    static QString openCommand();

    // Starts a program without waiting for it. Replaceable so that tests
    // never launch a client; an empty function restores the real launcher.
    using Launcher = std::function<void(const QString &program, const QStringList &arguments)>;
    static void setLauncher(Launcher launcher);

private:
    static void launch(const QString &program, const QStringList &arguments);
};
