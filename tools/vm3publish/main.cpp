// vm3publish: publishes one release of the client from installation trees.
// See usage() and the README's publishing section.
#include "publisher.h"
#include "pss.h"
#include "terminalprogress.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <utility>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: vm3publish --old OLD_CONTENTS --new NEW_CONTENTS --version N --version-text TEXT\n"
    "                  --key PRIVATE.der [--key NEXT.der] --out IMAGE [--previous OLDER_CONTENTS]...\n"
    "                  [--commands FILE] [--channel NAME=N:TEXT]... [--published YYYY-MM-DDTHH:MM:SSZ]\n"
    "                  [--force] [--jobs N] [--memory SIZE] [--cache DIR]\n"
    "\n"
    "Writes release N below IMAGE: IMAGE/N holds the files and patches the updater downloads and\n"
    "the signed product inis of both update steps; IMAGE/versions.pb is the version server's answer.\n"
    "Serve IMAGE at the channel base URL.\n"
    "\n"
    "  --old DIR          the client bundle's Contents folder of the version users have now\n"
    "  --new DIR          the Contents folder of the new version\n"
    "  --previous DIR     an older version users may still have (repeatable): patches from it too\n"
    "  --version N        the new version number; --version-text the text shown for it\n"
    "  --key FILE         the private signing key (DER RSAPrivateKey, made by vm3sign keygen); keep it secret.\n"
    "                     Repeat it to sign with the current and the next key at once (key rotation)\n"
    "  --commands FILE    install commands (format: see the README)\n"
    "  --channel SPEC     a channel of the version answer, NAME=N:TEXT (repeatable);\n"
    "                     default: stable=N:TEXT\n"
    "  --published TIME   publication time in the release statement; default SOURCE_DATE_EPOCH,\n"
    "                     else the newest file time of the new tree\n"
    "  --force            replace an existing IMAGE/N\n"
    "  --jobs N           parallel packing and patching jobs (default: one per processor)\n"
    "  --memory SIZE      memory budget, e.g. 512M or 2G (default 1G): jobs run side by side only\n"
    "                     while their estimated peaks fit in it; a job that alone needs more makes its\n"
    "                     parallel steps one after the other, and runs alone if it still needs more\n"
    "  --cache DIR        keep each packed file and patch in DIR, keyed by the digests of its inputs\n"
    "                     and the generator's version, and take it from there in later runs (a\n"
    "                     rebuild, more --previous versions) instead of making it again; the output\n"
    "                     is the same as without it; a damaged entry is made anew\n";

// The options whose value is kept as given, and where.
const std::pair<const char *, QString PublishOptions::*> kTextOptions[] = {
    {"--old", &PublishOptions::oldTree},         {"--new", &PublishOptions::newTree},
    {"--version-text", &PublishOptions::versionText}, 
    {"--out", &PublishOptions::imageDir},        {"--commands", &PublishOptions::commandsFile},
    {"--published", &PublishOptions::published}};

QString PublishOptions::*textField(const QString &name)
{
    for (const auto &option : kTextOptions) {
        if (name == QLatin1String(option.first))
            return option.second;
    }
    return nullptr;
}

// "512M", "2G", "1536K" (binary units) or bytes; 0 when not a size above 0.
qint64 parseMemorySize(const QString &text)
{
    static const QString kUnits = "KMGT";
    QString digits = text.trimmed().toUpper();
    if (digits.endsWith("IB"))
        digits.chop(2);
    else if (digits.endsWith('B') && digits.size() > 1 && kUnits.contains(digits.at(digits.size() - 2)))
        digits.chop(1);
    int shift = 0;
    if (!digits.isEmpty() && kUnits.contains(digits.back())) {
        shift = 10 * (kUnits.indexOf(digits.back()) + 1);
        digits.chop(1);
    }
    bool ok = false;
    const double value = digits.toDouble(&ok);
    const double bytes = value * static_cast<double>(qint64(1) << shift);
    return ok && bytes >= 1 && bytes < 9e18 ? static_cast<qint64>(bytes) : 0;
}

int usageError(const QString &message)
{
    std::fprintf(stderr, "vm3publish: %s\n\n%s", message.toLocal8Bit().constData(), kUsage);
    return kExitUsage;
}

} // namespace

int main(int argc, char **argv)
{
    Publisher::handleInterrupts();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    PublishOptions options;
    bool versionGiven = false;
    for (int i = 0; i < args.size(); ++i) {
        QString name = args[i];
        QString value;
        const bool flag = name == "--force" || name == "--help" || name == "-h";
        if (!flag) {
            const int equals = name.indexOf('=');
            if (name.startsWith("--") && equals > 0) {
                value = name.mid(equals + 1);
                name = name.left(equals);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return usageError(name + " needs a value");
            }
        }
        bool ok = true;
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (name == "--force") {
            options.force = true;
        } else if (QString PublishOptions::*field = textField(name)) {
            options.*field = value;
        } else if (name == "--previous") {
            options.previousTrees << value;
        } else if (name == "--key") {
            options.keyFiles << value;
        } else if (name == "--version") {
            options.version = value.toInt(&ok);
            versionGiven = true;
        } else if (name == "--jobs") {
            options.jobs = value.toInt(&ok);
            ok = ok && options.jobs > 0;
        } else if (name == "--memory") {
            options.memoryBudget = parseMemorySize(value);
            ok = options.memoryBudget > 0;
        } else if (name == "--cache") {
            options.cacheDir = value;
        } else if (name == "--channel") {
            ChannelSpec channel;
            QString error;
            if (!parseChannelSpec(value, channel, &error))
                return usageError(error);
            options.channels << channel;
        } else {
            return usageError("unknown option " + name);
        }
        if (!ok)
            return usageError(name + " " + value + ": not a usable number");
    }
    if (options.oldTree.isEmpty() || options.newTree.isEmpty() || !versionGiven || options.versionText.isEmpty()
        || options.keyFiles.isEmpty() || options.imageDir.isEmpty())
        return usageError("--old, --new, --version, --version-text, --key and --out are required");

    std::string message;
    if (!vm3sign::initSigning(&message)) {
        std::fprintf(stderr, "vm3publish: %s\n", message.c_str());
        return kExitFailed;
    }
    Publisher publisher(options);
    QString error;
    if (!publisher.run(&error)) {
        std::fprintf(stderr, "vm3publish: error: %s\nNothing was published.\n", error.toLocal8Bit().constData());
        return kExitFailed;
    }
    const PublishSummary &s = publisher.summary();
    for (const QString &warning : s.warnings)
        std::fprintf(stderr, "vm3publish: warning: %s\n", warning.toLocal8Bit().constData());
    std::printf("published version %d (%s) to %s/%d\n", options.version, options.versionText.toLocal8Bit().constData(),
                options.imageDir.toLocal8Bit().constData(), options.version);
    std::printf("  files:     %d (%d new, %d changed, %d unchanged), %d in the updater step; %d paths deleted; "
                "%d install commands\n",
                s.files, s.newFiles, s.changedFiles, s.unchangedFiles, s.updaterFiles, s.deletedPaths, s.commands);
    std::printf("  bytes:     new tree %s; full download %s; update from --old %s (%d patches in the image)\n",
                formatBytes(s.treeBytes).toLocal8Bit().constData(),
                formatBytes(s.fullDownloadBytes).toLocal8Bit().constData(),
                formatBytes(s.updateFromOldBytes).toLocal8Bit().constData(), s.patches);
    std::printf("  image:     %s in the version folder\n", formatBytes(s.imageBytes).toLocal8Bit().constData());
    std::printf("  memory:    jobs planned within %s (estimated peak at once %s)\n",
                formatBytes(options.memoryBudget).toLocal8Bit().constData(),
                formatBytes(s.highestEstimate).toLocal8Bit().constData());
    if (!options.cacheDir.isEmpty())
        std::printf("  cache:     %d of %d packed files and patches reused from %s; %d made and kept%s\n", s.reused,
                    s.outputs, options.cacheDir.toLocal8Bit().constData(), s.outputs - s.reused,
                    s.damagedEntries ? QString("; %1 damaged entries made anew").arg(s.damagedEntries).toLocal8Bit().constData()
                                     : "");
    std::printf("  signed:    key %s, published %s\n", s.keyFingerprints.join(", key ").toLocal8Bit().constData(),
                s.published.toString("yyyy-MM-dd'T'HH:mm:ss'Z'").toLocal8Bit().constData());
    std::printf("  time:      %.1f s\n", s.seconds);
    return kExitOk;
}
