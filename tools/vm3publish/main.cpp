// vm3publish: publishes one release of the client from installation trees.
// See usage() and the README's publishing section.
#include "largeblocks.h"
#include "pss.h"
#include "publisher.h"
#include "terminalprogress.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <utility>

namespace {

// Exit codes: 0 for a finished release or --help, 1 when signing cannot be set up or publishing
// fails, 2 for a command line error printed with the usage text.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Printed to stderr after every usage error and to stdout for --help.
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

// "512M", "2G", "1536K" (binary units) or bytes; 0 when not a size above 0.
qint64 parseMemorySize(const QString &text)
{
    // Upper-casing first lets "512m", "2gib" and "1.5Gb" parse as well as "512M".
    static const QString kUnits = "KMGT";
    // A "KiB"-style suffix loses its "IB"; a trailing B is dropped only after a unit letter, so
    // "1.5GB" becomes "1.5G" while "100B" keeps its B and is not a size.
    QString digits = text.trimmed().toUpper();
    if (digits.endsWith("IB"))
        digits.chop(2);
    else if (digits.endsWith('B') && digits.size() > 1 && kUnits.contains(digits.at(digits.size() - 2)))
        digits.chop(1);
    int shift = 0;
    if (!digits.isEmpty() && kUnits.contains(digits.back())) {
        // Each unit is ten more bits: K shifts by 10, M by 20, G by 30, T by 40; "512M" gives 512
        // × 2^20 = 536,870,912.
        shift = 10 * (kUnits.indexOf(digits.back()) + 1);
        digits.chop(1);
    }
    bool ok = false;
    const double value = digits.toDouble(&ok);
    const double bytes = value * static_cast<double>(qint64(1) << shift);
    // Fewer than one byte, e.g. "0.5", and values at or above 9e18, beyond what qint64 holds, both
    // give 0, which the caller rejects.
    return ok && bytes >= 1 && bytes < 9e18 ? static_cast<qint64>(bytes) : 0;
}

// Prints the message, a blank line and the usage text, and returns the usage exit code so callers
// can return it directly.
int usageError(const QString &message)
{
    std::fprintf(stderr, "vm3publish: %s\n\n%s", message.toLocal8Bit().constData(), kUsage);
    return kExitUsage;
}

// Every option, by its name without dashes; "h" and "help" are one.
struct OptionSpec {
    const char *name;
    // Also decides whether a lone trailing "--name" is reported as missing its value.
    bool takesValue;
    bool required; // given, and with a value that is not empty
};

// Each is registered with the parser, and the required ones are named in this order in the message
// listing them.
const OptionSpec kOptions[] = {
    {"old", true, true},      {"new", true, true},        {"version", true, true},   {"version-text", true, true},
    {"key", true, true},      {"out", true, true},        {"previous", true, false}, {"commands", true, false},
    {"channel", true, false}, {"published", true, false}, {"force", false, false},   {"jobs", true, false},
    {"memory", true, false},  {"cache", true, false},
};

// The options whose value is kept as given, and where.
const std::pair<const char *, QString PublishOptions::*> kTextOptions[] = {
    {"old", &PublishOptions::oldTree},
    {"new", &PublishOptions::newTree},
    {"version-text", &PublishOptions::versionText},
    {"out", &PublishOptions::imageDir},
    {"commands", &PublishOptions::commandsFile},
    {"published", &PublishOptions::published}};

// Whether the argument is an option that takes a value, such as "--old".
bool takesValue(const QString &argument)
{
    // All leading dashes are stripped, so "-old" and "--old" both match the name "old".
    QString name = argument;
    while (name.startsWith('-'))
        name.remove(0, 1);
    // Only an argument that starts with a dash counts: a bare "old" is a value or stray word, not
    // an option.
    for (const OptionSpec &option : kOptions) {
        if (option.takesValue && name == QLatin1String(option.name))
            return argument.startsWith('-');
    }
    return false;
}

// "--a, --b and --c are required"
QString requiredText()
{
    // With the six required options this gives "--old, --new, --version, --version-text, --key and
    // --out are required".
    QStringList names;
    for (const OptionSpec &option : kOptions) {
        if (option.required)
            names << QString("--") + option.name;
    }
    const QString last = names.takeLast();
    return names.join(", ") + " and " + last + " are required";
}

// The command line as options; false with the usage error's message.
bool parseCommandLine(const QStringList &arguments, PublishOptions &options, bool &help, QString &error)
{
    // The parser is given no built-in help handler, so --help is answered by the caller rather
    // than by the parser exiting the program.
    QCommandLineParser parser;
    // "-old" is "--old", not -o -l -d.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // The help option is added apart from the table, so both -h and --help are accepted but it is
    // never required.
    parser.addOption(QCommandLineOption(QStringList{"h", "help"}));
    for (const OptionSpec &option : kOptions)
        parser.addOption(QCommandLineOption(option.name, QString(), option.takesValue ? "value" : QString()));
    // An unknown option is reported by its own name; a value option left last with nothing after
    // it, e.g. "vm3publish --out", becomes "--out needs a value"; any other parse error uses the
    // parser's own text. The size check skips a command line holding only the program name.
    if (!parser.parse(arguments)) {
        if (!parser.unknownOptionNames().isEmpty())
            error = "unknown option --" + parser.unknownOptionNames().first();
        else if (arguments.size() > 1 && takesValue(arguments.last()))
            error = arguments.last() + " needs a value";
        else
            error = parser.errorText();
        return false;
    }
    // Help is checked before the required options, so --help alone succeeds.
    help = parser.isSet("help");
    if (help)
        return true;
    // A stray word would otherwise be ignored; it is reported as an unknown option.
    if (!parser.positionalArguments().isEmpty()) {
        error = "unknown option " + parser.positionalArguments().first();
        return false;
    }
    // Any one required option missing or empty gives the same message naming all of them.
    for (const OptionSpec &option : kOptions) {
        if (option.required && parser.value(option.name).isEmpty()) {
            error = requiredText();
            return false;
        }
    }

    // Each table entry holds a pointer to a member, so one loop fills every option kept as text.
    for (const auto &text : kTextOptions)
        options.*text.second = parser.value(text.first);
    // Repeated options keep their order; the keys' order is also the order of the fingerprints in
    // the summary.
    options.previousTrees = parser.values("previous");
    options.keyFiles = parser.values("key");
    options.cacheDir = parser.value("cache");
    options.force = parser.isSet("force");
    // The lambda sets the message and returns false, so "return unusableNumber(...)" reports and
    // fails in one step.
    const auto unusableNumber = [&](const char *name) {
        error = QString("--%1 %2: not a usable number").arg(name, parser.value(name));
        return false;
    };
    bool ok = false;
    // Only non-numbers fail here; zero and negative versions are rejected later by the publisher's
    // validate step.
    options.version = parser.value("version").toInt(&ok);
    if (!ok)
        return unusableNumber("version");
    // Without --jobs the value PublishOptions starts with is kept.
    if (parser.isSet("jobs")) {
        options.jobs = parser.value("jobs").toInt(&ok);
        if (!ok || options.jobs <= 0)
            return unusableNumber("jobs");
    }
    // parseMemorySize gives 0 for anything that is not a size, so this one check covers "lots",
    // "0" and "0.5".
    if (parser.isSet("memory")) {
        options.memoryBudget = parseMemorySize(parser.value("memory"));
        if (options.memoryBudget <= 0)
            return unusableNumber("memory");
    }
    for (const QString &text : parser.values("channel")) {
        ChannelSpec channel;
        // parseChannelSpec writes its own message; duplicate channel names are caught later by the
        // publisher.
        if (!parseChannelSpec(text, channel, &error))
            return false;
        options.channels << channel;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Publisher::handleInterrupts();
    vm3patching::returnLargeBlocksPromptly();
    // app.arguments() includes the program name at index 0, which parseCommandLine relies on.
    QCoreApplication app(argc, argv);
    PublishOptions options;
    bool help = false;
    QString usageProblem;
    // Command line errors end the run before signing is set up.
    if (!parseCommandLine(app.arguments(), options, help, usageProblem))
        return usageError(usageProblem);
    if (help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }

    std::string message;
    // Signing must be ready before the publisher runs; its failure is not a usage error, so no
    // usage text follows.
    if (!vm3sign::initSigning(&message)) {
        std::fprintf(stderr, "vm3publish: %s\n", message.c_str());
        return kExitFailed;
    }
    Publisher publisher(options);
    QString error;
    // A failed run has already removed its half-built release, which is why the message says
    // nothing was published.
    if (!publisher.run(&error)) {
        std::fprintf(stderr, "vm3publish: error: %s\nNothing was published.\n", error.toLocal8Bit().constData());
        return kExitFailed;
    }
    const PublishSummary &s = publisher.summary();
    // Warnings are printed only once the release is in place.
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
    // The cache line appears only with --cache; outputs made this run are those not reused, and
    // the damaged part appears only when some entries were damaged.
    if (!options.cacheDir.isEmpty())
        std::printf("  cache:     %d of %d packed files and patches reused from %s; %d made and kept%s\n", s.reused,
                    s.outputs, options.cacheDir.toLocal8Bit().constData(), s.outputs - s.reused,
                    s.damagedEntries
                        ? QString("; %1 damaged entries made anew").arg(s.damagedEntries).toLocal8Bit().constData()
                        : "");
    // Several keys print as "key A, key B"; the time uses the same form that --published accepts.
    std::printf("  signed:    key %s, published %s\n", s.keyFingerprints.join(", key ").toLocal8Bit().constData(),
                s.published.toString("yyyy-MM-dd'T'HH:mm:ss'Z'").toLocal8Bit().constData());
    std::printf("  time:      %.1f s\n", s.seconds);
    return kExitOk;
}
