/*
 * Silences the Qt log, keeps one process-wide scratch folder, and makes empty folders and whole
 * files below it, aborting on any failure.
 */
#include "qtfuzz.h"

#include "confinedremoval.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace qtfuzz {

namespace {

QTemporaryDir &scratch()
{
    // Made on first use with a unique name from the template and, as a QTemporaryDir, removed with
    // its contents when destroyed at exit.
    static QTemporaryDir dir(QDir::tempPath() + "/vm3fuzz-XXXXXX");
    return dir;
}

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

void quietUpdaterProcess()
{
    // Runs once per process.
    static bool done = false;
    if (done)
        return;
    done = true;
    qInstallMessageHandler(dropMessage);
    if (!scratch().isValid())
        std::abort();
    const QString temp = freshFolder("tmp");
    const QString config = freshFolder("config");
    qputenv("TMPDIR", QFile::encodeName(temp));
    qputenv("VM3_CONFIG_DIR", QFile::encodeName(config));
}

QString freshFolder(const QString &name)
{
    const QString path = scratch().path() + "/" + name;
    ConfinedRemoval::removeTree(path);
    if (!QDir().mkpath(path))
        std::abort();
    return path;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        std::abort();
}

} // namespace qtfuzz
