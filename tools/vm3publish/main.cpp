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
    "                  [--force] [--jobs N]\n"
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
    "  --jobs N           parallel packing and patching jobs (default: one per processor)\n";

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
    std::printf("  signed:    key %s, published %s\n", s.keyFingerprints.join(", key ").toLocal8Bit().constData(),
                s.published.toString("yyyy-MM-dd'T'HH:mm:ss'Z'").toLocal8Bit().constData());
    std::printf("  time:      %.1f s\n", s.seconds);
    return kExitOk;
}
