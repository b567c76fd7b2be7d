#pragma once
// Runs one install command through its worker on the thread pool.
#include "asynctaskspecification.h"

class Configuration;
struct InstallCommand;

class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    PrePostInstallTaskSpecification(InstallCommand *command, Configuration *config, QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;

private:
    InstallCommand *m_Command; // not owned: an element of the list task's list
    Configuration *m_Config;   // not owned
};
