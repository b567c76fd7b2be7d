#include "prepostinstallfunc.h"

#include "checksigfunc.h"
#include "configuration.h"
#include "updatelists.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitRebootRequired = 1010;
// A process's exit status keeps only the low eight bits of the code it
// passes to exit(), so a command asking for a reboot is seen with this code.
constexpr int kExitRebootRequiredTruncated = kExitRebootRequired & 0xFF;
constexpr int kStartTimeoutMs = 30000;

} // namespace

PrePostInstallFunc::PrePostInstallFunc(InstallCommand *command, Configuration *config)
    : m_Command(command), m_Config(config)
{}

bool PrePostInstallFunc::run()
{
    const QString name = m_Command->name;
    QStringList args = m_Command->args;
    for (QString &arg : args)
        arg.prepend("--");
    const QString tempDir = m_Config->tempDir();
    qDebug() << "Starting" << name << "args" << args;
    qDebug() << "temp dir:" << tempDir;
    emit message(tr("Starting %1").arg(name));

    const QString program = tempDir + QDir::separator() + name;
    if (!isPublished(program)) {
        qDebug() << "Command file does not match the product ini:" << program;
        emit message(tr("%1 does not match the product ini and is not run").arg(name));
        return !m_Command->required;
    }
    // Downloads are written without the execute permission; a command the
    // ini vouches for gets it, or it could never start.
    if (QFileInfo::exists(program))
        QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner | QFile::ExeUser);
    QProcess process;
    process.start(program, args);
    qDebug() << "Starting" << name << "state" << process.state();
    if (!process.waitForStarted(kStartTimeoutMs)) {
        qDebug() << "Failed to start process, state =" << process.state() << ", error =" << process.errorString();
        emit message(tr("Failed to start %1: %2").arg(name, process.errorString()));
        return !m_Command->required;
    }
    qDebug() << "Wait for started completed";
    if (!process.waitForFinished(-1)) {
        qDebug() << "Failed to run process, state =" << process.state() << ", error =" << process.errorString();
        emit message(tr("Failed to run %1: %2").arg(name, process.errorString()));
        return !m_Command->required;
    }
    qDebug() << "Wait for finished completed";
    const int exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << exitCode;
    return handleExitCode(exitCode) || !m_Command->required;
}

// A file at the command's place runs only when it is one the product ini
// names with its SHA-512; where there is no file, starting fails as it would.
bool PrePostInstallFunc::isPublished(const QString &program) const
{
    const QFileInfo info(program);
    if (!info.exists() && !info.isSymLink())
        return true;
    QString hex;
    if (!CheckSigFunc(program, QString()).sha512Hex(hex))
        return false;
    for (const QString &hash : m_Command->hashes) {
        if (hash.compare(hex, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool PrePostInstallFunc::handleExitCode(int exitCode)
{
    const QString name = m_Command->name;
    switch (exitCode) {
    case kExitSuccess:
        emit message(tr("%1 completed sucessfully").arg(name));
        return true;
    case kExitRebootRequired:
    case kExitRebootRequiredTruncated:
        emit message(tr("%1 completed sucessfully, reboot required").arg(name));
        emit reboot_with_confirmation();
        return true;
    case kExitFailure:
        emit message(tr("Failed to complete %1, exit code: %2").arg(name).arg(exitCode));
        return false;
    default:
        return false;
    }
}
