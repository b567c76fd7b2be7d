// The hand-over to the staged updater: its arguments on the command line
// the starter script passes, and as the argument file of older updaters
// holds them, read and parsed as the staged updater does at start. Any input
// is read without harm; a version counts as given on the command line only
// when one was taken from the person's own command line, never from the
// file or from a hand-over that says its version came from a query.
//
// The user's configuration names an alpha channel with its own version, so
// that no run starts a version query; a second configuration without one
// takes the client arguments directly, so that the version parse is reached.
#include "commandline.h"
#include "configuration.h"
#include "fuzzseeds.h"
#include "installationpaths.h"
#include "qtfuzz.h"

#include <QFile>

#include <cstdlib>

namespace {

void prepare()
{
    static const bool done = [] {
        qtfuzz::quietUpdaterProcess();
        qtfuzz::writeFile(configDir() + "update.ini", "[Channel]\nalpha=http://127.0.0.1:1/alpha/\nalphaRevno=99\n");
        return true;
    }();
    (void)done;
}

// One entry a line: the argument file's form, and how a case's command
// line is given.
Bytes entriesOf(const QStringList &arguments)
{
    return qtfuzz::bytesOf(arguments.join('\n').toLatin1() + '\n');
}

} // namespace

// Hand-overs as the first step makes them for the second, and the argument
// files older updaters wrote.
std::vector<Bytes> fuzzSeeds()
{
    prepare();
    return {entriesOf({"--clientupdate", "client_macosx", "12", "1.2 (build 7)"}),
            entriesOf({"--clientupdate", "client_macosx", "12", "#", CommandLine::kHandOverOption}),
            entriesOf({"--clientupdate", "client_macosx", "12", "#"}), entriesOf({"--nouser", "update_macosx", "815"}),
            entriesOf({"client_macosx", "-3"})};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    prepare();
    qtfuzz::writeFile(CommandLine::argumentFilePath(), qtfuzz::bytesOf(data, size));

    Configuration alpha;
    if (alpha.parseCommandLineOptions(QStringList{QString()})) {
        if (alpha.newVersion() != 99 || alpha.versionFromCommandLine() || !alpha.isReady())
            std::abort(); // the channel's own version wins, and no query is needed
    }

    // The same entries as the staged updater's own command line.
    QStringList commandLine = QString::fromLatin1(qtfuzz::bytesOf(data, size)).split('\n');
    commandLine.prepend(QString());
    Configuration handedOver;
    if (handedOver.parseCommandLineOptions(commandLine) && commandLine.size() > 1) {
        const bool fromQuery = commandLine.size() >= 6 && commandLine[5] == CommandLine::kHandOverOption &&
                               handedOver.clientUpdate() == UpdateStep::Client;
        if (fromQuery && handedOver.versionFromCommandLine())
            std::abort(); // a queried version never lowers the installation
    }

    const QStringList arguments = CommandLine::readArgumentFile();
    for (int index : {1, 2}) {
        Configuration direct;
        const bool taken = direct.takeClientArguments(arguments, index);
        if (taken != direct.versionFromCommandLine() && direct.newVersion() != 0)
            std::abort();
        if (taken && direct.clientType() != arguments.value(index))
            std::abort();
    }
    return 0;
}
