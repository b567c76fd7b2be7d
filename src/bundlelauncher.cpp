/*
 * Finds and starts the program inside an application bundle. executablePath trims trailing slashes
 * and reads Contents/Info.plist (if present and at most 1 MiB) through readBundleExecutable. When
 * that list is damaged or has no key, it falls back to the bundle's own name; only an Unsafe name
 * stops it. launch starts the resolved program detached, and runCommandLine wraps launch as the
 * process entry point for the --open-bundle mode.
 */
#include "bundlelauncher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QXmlStreamReader>

#include <cstdio>
#include <cstring>

namespace {

// Matched case-sensitively against the text of each top-level <key>.
const char kExecutableKey[] = "CFBundleExecutable";
// An Info.plist is a few kilobytes; anything this large is not one.
const qint64 kMaxPlistSize = 1 << 20;

// Accepts only a single path component, so appending it to Contents/MacOS/ cannot climb out by
// name: "../x" fails on the slash, ".." fails by itself.
bool isSafeFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains('/') &&
           !name.contains(QChar(0));
}

// The bundle's name without ".app", the fallback when Info.plist names nothing.
QString bundleBaseName(const QString &bundlePath)
{
    // Relies on the caller having stripped trailing slashes; for "Foo.app/" fileName() would be
    // empty.
    QString name = QFileInfo(bundlePath).fileName();
    // Only an exact lower-case suffix goes: "/A/Foo.app" gives "Foo", "/A/Foo.APP" stays as it is.
    if (name.endsWith(QLatin1String(".app")))
        name.chop(4);
    return name;
}

} // namespace

const char *const BundleLauncher::kOpenBundleOption = "--open-bundle";

BundleLauncher::PlistResult BundleLauncher::readBundleExecutable(const QByteArray &plist, QString *name,
                                                                 QString *problem)
{
    const auto malformed = [&](const QString &why) {
        if (problem)
            *problem = why;
        return PlistResult::Malformed;
    };
    QXmlStreamReader xml(plist);
    // A readable document whose root is not <plist><dict> counts as Malformed, not NoKey.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
        return malformed(xml.hasError() ? xml.errorString() : tr("no <plist> element"));
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict"))
        return malformed(xml.hasError() ? xml.errorString() : tr("no top-level <dict>"));

    // The top-level dictionary: <key> elements, each followed by its value.
    QString found;
    bool haveKey = false;
    // Returns false at the </dict> end tag or on an error; the two are told apart after the loop.
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("key"))
            return malformed(tr("<%1> where a <key> belongs").arg(xml.name().toString()));
        // readElementText leaves the reader on </key>, so the next start element is this key's
        // value.
        const QString key = xml.readElementText();
        if (xml.hasError() || !xml.readNextStartElement())
            return malformed(xml.hasError() ? xml.errorString() : tr("key %1 without a value").arg(key));
        // Only the first CFBundleExecutable counts; a repeated one is skipped like any other
        // value.
        if (key == QLatin1String(kExecutableKey) && !haveKey) {
            if (xml.name() != QLatin1String("string"))
                return malformed(tr("%1 is not a string").arg(key));
            found = xml.readElementText();
            haveKey = true;
        } else {
            // Consumes nested <array> or <dict> values whole, so their inner <key> elements are
            // never taken for top-level keys.
            xml.skipCurrentElement();
        }
    }
    // Errors after the key (a truncated file) make the whole list suspect.
    if (xml.hasError())
        return malformed(xml.errorString());
    if (!haveKey) {
        if (problem)
            *problem = tr("no %1 key").arg(kExecutableKey);
        return PlistResult::NoKey;
    }
    // An empty <string></string> also ends here, as Unsafe.
    if (!isSafeFileName(found)) {
        if (problem)
            *problem = tr("%1 \"%2\" is not a file name").arg(kExecutableKey, found);
        return PlistResult::Unsafe;
    }
    if (name)
        *name = found;
    return PlistResult::Named;
}

QString BundleLauncher::executablePath(const QString &bundleArgument, QString *errorMessage)
{
    // Only trailing separators go: ".." is left to the file system, which
    // knows where links lead.
    QString bundlePath = bundleArgument;
    // Keeps a lone "/": "/A/Foo.app//" becomes "/A/Foo.app", and "/" stays "/".
    while (bundlePath.size() > 1 && bundlePath.endsWith('/'))
        bundlePath.chop(1);
    const auto fail = [&](const QString &why) {
        if (errorMessage)
            *errorMessage = why;
        return QString();
    };
    if (!QFileInfo(bundlePath).isDir())
        return fail(tr("%1 is not an application bundle").arg(bundlePath));

    QString name = bundleBaseName(bundlePath);
    QFile plist(bundlePath + "/Contents/Info.plist");
    if (plist.exists()) {
        if (!plist.open(QIODevice::ReadOnly))
            return fail(tr("Cannot read %1: %2").arg(plist.fileName(), plist.errorString()));
        QString named;
        QString problem;
        // An oversized list is not read at all; like any Malformed result it falls back to the
        // bundle's name.
        const PlistResult result = plist.size() > kMaxPlistSize
                                       ? PlistResult::Malformed
                                       : readBundleExecutable(plist.readAll(), &named, &problem);
        // Only Unsafe stops the lookup; NoKey and Malformed keep the name from bundleBaseName.
        if (result == PlistResult::Named)
            name = named;
        else if (result == PlistResult::Unsafe)
            return fail(tr("%1: %2").arg(plist.fileName(), problem));
        // A damaged or keyless list still leaves the bundle's own name to try.
    }

    // For "/A/Foo.app" without a key this is "/A/Foo.app/Contents/MacOS/Foo", which must be a
    // regular file (links followed) marked executable.
    const QFileInfo executable(bundlePath + "/Contents/MacOS/" + name);
    if (!executable.isFile() || !executable.isExecutable())
        return fail(tr("%1 has no executable Contents/MacOS/%2").arg(bundlePath, name));
    return executable.filePath();
}

bool BundleLauncher::launch(const QString &bundlePath, const QStringList &arguments, QString *errorMessage)
{
    const QString program = executablePath(bundlePath, errorMessage);
    if (program.isEmpty())
        return false;
    // Like the desktop's opener: the application outlives whoever opened it
    // and writes to no terminal or pipe of ours (a closed pipe would kill it).
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(QDir::rootPath());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // This non-static startDetached uses the settings made above, and the QProcess object may go
    // out of scope while the child runs.
    if (!process.startDetached()) {
        if (errorMessage)
            *errorMessage = tr("%1 could not be started: %2").arg(program, process.errorString());
        return false;
    }
    return true;
}

int BundleLauncher::runCommandLine(int argc, char *argv[])
{
    // Checked on the raw argv before any application object exists; fewer than three entries means
    // no bundle was named.
    if (argc < 3 || std::strcmp(argv[1], kOpenBundleOption) != 0) {
        std::fprintf(stderr, "usage: %s %s BUNDLE [ARGUMENTS...]\n", argc > 0 ? argv[0] : "update", kOpenBundleOption);
        return 2;
    }
    // arguments() needs the application object; it converts argv to strings.
    QCoreApplication app(argc, argv);
    const QStringList all = QCoreApplication::arguments();
    QString error;
    // Index 2 is the bundle; everything from index 3 on is passed to the program unchanged.
    if (!launch(all.at(2), all.mid(3), &error)) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
