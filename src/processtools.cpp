#include "processtools.h"

#include "configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

const char *const kClientBundleName = "Velmorine 3 Client.app";
const char *const kStarterScriptName = "update.sh";

ProcessTools::Launcher &launcherOverride()
{
    static ProcessTools::Launcher launcher;
    return launcher;
}

} // namespace

QString ProcessTools::openCommand()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("/usr/bin/open");
#else
    // The desktop's counterpart of the bundle opener elsewhere.
    return QStringLiteral("/usr/bin/xdg-open");
#endif
}

void ProcessTools::setLauncher(Launcher launcher)
{
    launcherOverride() = std::move(launcher);
}

void ProcessTools::launch(const QString &program, const QStringList &arguments)
{
    if (launcherOverride()) {
        launcherOverride()(program, arguments);
        return;
    }
    // Detached: the updater ends right after the hand-over; the started
    // program must outlive it. The result is deliberately not checked.
    QProcess::startDetached(program, arguments);
}

void ProcessTools::startVm3Client(const QString &installDir)
{
    qDebug() << "startVm3Client";
    qDebug() << "startVm3Client_mac" << installDir;
    const QString program = openCommand();
    const QString bundle = installDir + "../../" + kClientBundleName;
    qDebug() << "starting" << program << bundle;
    launch(program, {bundle});
}

bool ProcessTools::writeArgumentFile(const QStringList &arguments)
{
    if (QDir::tempPath().isEmpty())
        return false;
    QFile file(Configuration::argumentFilePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    QByteArray content;
    for (const QString &argument : arguments)
        content += argument.toLatin1() + '\n';
    return file.write(content) == content.size();
}

QString ProcessTools::writeStarterScript(const QString &commandPath, const QString &fileName)
{
    // Only blanks are escaped; the path comes from our own temporary folder.
    const QString text = "open " + QString(commandPath).replace(" ", "\\ ");
    // No temporary folder: never fall back to the file system root.
    if (QDir::tempPath().isEmpty())
        return QString();
    const QString path = QDir::tempPath() + "/" + fileName;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return QString();
    const QByteArray bytes = text.toLatin1();
    if (file.write(bytes) != bytes.size())
        return QString();
    file.close();
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return QString();
    return path;
}

void ProcessTools::startClientUpdater(const QString &tempDir, const QStringList &arguments)
{
    qDebug() << "startClientUpdater" << tempDir << arguments;
    qDebug() << "startNewUpdater_mac" << tempDir << arguments;
    // Without the file the new updater runs as the updater step again.
    writeArgumentFile(arguments);
    const QString script = writeStarterScript(tempDir + "/SharedSupport/update.app", kStarterScriptName);
    if (script.isEmpty()) {
        qDebug() << "Failed to write temp update starter for second update step";
        return;
    }
    qDebug() << "starting" << script;
    launch(script, {});
}
