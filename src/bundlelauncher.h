#pragma once
// Starts an application bundle the way the desktop's bundle opener does on
// the system the bundle layout comes from: the executable named by the
// bundle's Contents/Info.plist (key CFBundleExecutable, else the bundle's
// name without ".app") is started from Contents/MacOS, detached, with the
// given arguments. Builds for other systems use it where a bundle is opened;
// the updater executable offers it as its launcher mode (see main.cpp).
#include <QCoreApplication>
#include <QString>
#include <QStringList>

class BundleLauncher
{
    Q_DECLARE_TR_FUNCTIONS(BundleLauncher)

public:
    // The first command-line argument that selects the launcher mode:
    //   update --open-bundle BUNDLE [ARGUMENTS...]
    static const char *const kOpenBundleOption;

    enum class PlistResult {
        Named,     // the executable name was found
        NoKey,     // a well-formed property list without the key
        Malformed, // not a readable XML property list
        Unsafe,    // the key names something outside Contents/MacOS
    };

    // Reads CFBundleExecutable from the top-level dictionary of an XML
    // property list. `name` is set for PlistResult::Named; `problem` explains the
    // other results.
    static PlistResult readBundleExecutable(const QByteArray &plist, QString *name, QString *problem);

    // The path of the bundle's executable, or empty with the reason.
    static QString executablePath(const QString &bundlePath, QString *errorMessage);

    // Starts the bundle's executable detached (own session, standard
    // streams on the null device, working directory "/"). False with the
    // reason when it could not be started.
    static bool launch(const QString &bundlePath, const QStringList &arguments, QString *errorMessage);

    // The launcher mode: argv[1] is kOpenBundleOption, argv[2] the bundle,
    // the rest its arguments. Returns the process exit code: 0 started,
    // 1 could not start (reason on standard error), 2 usage.
    static int runCommandLine(int argc, char *argv[]);
};
