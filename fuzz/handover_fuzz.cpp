// The hand-over to the staged updater: its arguments as the argument file
// holds them, read and parsed as the staged updater does at start. Any file
// is read without harm; a version counts as given on the command line only
// when one was taken from it.
//
// The user's configuration names an alpha channel with its own version, so
// that no run starts a version query; a second configuration without one
// takes the client arguments directly, so that the version parse is reached.
#include "configuration.h"
#include "fuzzseeds.h"
#include "processtools.h"
#include "qtfuzz.h"

#include <QFile>

#include <cstdlib>

namespace {

void prepare()
{
    static const bool done = [] {
        qtfuzz::quietUpdaterProcess();
        qtfuzz::writeFile(Configuration::configDir() + "update.ini",
                          "[Channel]\nalpha=http://127.0.0.1:1/alpha/\nalphaRevno=99\n");
        return true;
    }();
    (void)done;
}

Bytes argumentFileOf(const QStringList &arguments)
{
    if (!ProcessTools::writeArgumentFile(arguments))
        std::abort();
    QFile file(Configuration::argumentFilePath());
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return qtfuzz::bytesOf(file.readAll());
}

} // namespace

// Argument files as the first step writes them for the second.
std::vector<Bytes> fuzzSeeds()
{
    prepare();
    return {argumentFileOf({"--clientupdate", "client_macosx", "12", "1.2 (build 7)"}),
            argumentFileOf({"--clientupdate", "client_macosx", "12", "#"}),
            argumentFileOf({"--nouser", "update_macosx", "815"}),
            argumentFileOf({"client_macosx", "-3"})};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    prepare();
    qtfuzz::writeFile(Configuration::argumentFilePath(), qtfuzz::bytesOf(data, size));

    Configuration alpha;
    if (alpha.parseCommandLineOptions(QStringList{QString()})) {
        if (alpha.newVersion() != 99 || alpha.versionFromCommandLine() || !alpha.isReady())
            std::abort(); // the channel's own version wins, and no query is needed
    }

    const QStringList arguments = Configuration::readArgumentFile();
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
