#pragma once
// Worker of an install command: starts the command's process from the
// temporary directory and waits for it on a pool thread; its exit code
// decides the result.
#include "asyncfunc.h"

class Configuration;
struct InstallCommand;

class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT

public:
    PrePostInstallFunc(InstallCommand *command, Configuration *config);

    bool run() override;

signals:
    void reboot_with_confirmation();

private:
    bool isPublished(const QString &program) const;
    // Handles a code the command ended with; false when it counts as failed.
    bool handleExitCode(int exitCode);

    InstallCommand *m_Command; // not owned
    Configuration *m_Config;   // not owned
};
