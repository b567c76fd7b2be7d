// The list compilation over a product ini: whatever its lines say, the
// compilation ends with a result, and every path it queues stays inside the
// installation or the temporary folder.
//
// The first input byte picks the step (client or updater); the rest is the
// ini. The installation holds a file with a patch base and an updater file,
// so that lines matching them reach the patch and copy paths.
#include "configuration.h"
#include "confinedpath.h"
#include "confinedremoval.h"
#include "fuzzseeds.h"
#include "makedownloadreplacelistfunc.h"
#include "productini.h"
#include "qtfuzz.h"
#include "releasenames.h"
#include "releasestatement.h"
#include "sha512.h"
#include "updatelists.h"

#include <QDateTime>
#include <QDir>

#include <cstdlib>
#include <memory>

namespace {

const QByteArray kInstalled = "installed library, version 1";
const QByteArray kInstalledUpdater = "installed updater";

struct Scratch {
    QString install;
    QString temp;
    std::unique_ptr<Configuration> steps[2];
};

Scratch &scratch()
{
    static Scratch s = [] {
        qtfuzz::quietUpdaterProcess();
        Scratch made;
        made.install = qtfuzz::freshFolder("install");
        QDir().mkpath(made.install + "/Frameworks");
        QDir().mkpath(made.install + "/SharedSupport/update.app/Contents/MacOS");
        qtfuzz::writeFile(made.install + "/Frameworks/libvmcore.dylib", kInstalled);
        qtfuzz::writeFile(made.install + "/SharedSupport/update.app/Contents/MacOS/update", kInstalledUpdater);
        for (int step : {0, 1}) {
            made.steps[step] = std::make_unique<Configuration>();
            const QStringList arguments{"", step ? "--clientupdate" : "--nouser",
                                        step ? "client_macosx" : "update_macosx", "9"};
            if (!made.steps[step]->parseCommandLineOptions(arguments))
                std::abort();
        }
        return made;
    }();
    return s;
}

QString h(const QByteArray &content)
{
    return Sha512::hexOf(content);
}

void checkInside(const QString &base, const QString &relative)
{
    if (!ConfinedPath::staysInside(base, relative))
        std::abort();
}

} // namespace

std::vector<Bytes> fuzzSeeds()
{
    const QString work = qtfuzz::freshFolder("seeds");
    const QString name = "libvmcore.dylib";
    const QByteArray newFile = "new library, version 2";
    const QString container = h("container") + "::40::" + h(newFile) + "::" + QString::number(newFile.size()) +
                              "::Frameworks/" + name;
    const QString patch = h("patch") + "::12::" + h(kInstalled) + "::" + QString::number(kInstalled.size()) +
                          "::Frameworks/" + name;
    std::vector<Bytes> seeds;
    for (int step : {0, 1}) {
        ProductIni ini;
        const QString section = step ? "client" : "update";
        ini.addLine(section, name + "._lzma2_", container);
        ini.addLine(section, name + "_8_patch_", patch);
        ini.addLine(section, "update._lzma2_",
                    h("u") + "::1::" + h(kInstalledUpdater) + "::" + QString::number(kInstalledUpdater.size()) +
                        "::SharedSupport/update.app/Contents/MacOS/update");
        ini.addLine(section, "with blank.txt._lzma2_", h("c") + "::1::" + h("b") + "::1::Resources/with blank.txt");
        ini.addLine("delete", "Frameworks/old.dylib", 1);
        ini.addLine("delete", "Resources/olddir", 2);
        ini.addLine("preinstall", "check", "mac, __VM3_DIR__/Contents::-v, mandatory");
        ini.addLine("postinstall", "fixperms", "win32::mac, a::b, optional");
        QByteArray text;
        QString error;
        if (!ini.render(ReleaseStatement::text(9, UpdateStep(step), QDateTime::fromSecsSinceEpoch(0, Qt::UTC)), work,
                        text, &error))
            std::abort();
        seeds.push_back(qtfuzz::bytesOf(QByteArray(1, char(step)) + text));
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Scratch &s = scratch();
    const int step = data[0] & 1;
    Configuration &config = *s.steps[step];
    // A new folder each run: the settings class caches an ini by its path
    // and would not notice a rewrite of the same size within one second.
    static unsigned run = 0;
    if (!s.temp.isEmpty())
        ConfinedRemoval::removeTree(s.temp);
    s.temp = qtfuzz::freshFolder("temp" + QString::number(run++));
    if (!config.initalizeStart(s.temp, s.install))
        std::abort();
    qtfuzz::writeFile(s.temp + "/" + vm3release::productIniName(step ? UpdateStep::Client : UpdateStep::Updater),
                      qtfuzz::bytesOf(data + 1, size - 1));

    UpdateLists lists;
    MakeDownloadReplaceListFunc(&config, &lists).run();
    for (const ReplaceEntry &entry : lists.replaceList) {
        checkInside(s.install, entry.targetPath(QString()));
        checkInside(s.temp, entry.targetPath(QString()));
    }
    for (const DeleteEntry &entry : lists.deleteList)
        checkInside(s.install, entry.path);
    for (const DownloadEntry &entry : lists.downloadList)
        checkInside(s.temp, entry.name);
    return 0;
}
