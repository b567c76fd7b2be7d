#include "prepostinstallfunc.h"

#include "configuration.h"
#include "updatelists.h"

#include <QDebug>
#include <QDir>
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
    : m_Command(command)
    , m_Config(config)
{
}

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

    QProcess process;
    process.start(tempDir + QDir::separator() + name, args);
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
