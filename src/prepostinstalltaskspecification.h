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

    // The process-wide receiver of reboot requests (the main window, which
    // sets itself when created and clears itself when destroyed). It must
    // have the slot onRebootWithConfirmation(); null: requests go nowhere.
    static void setRebootReceiver(QObject *receiver);
    static QObject *rebootReceiver();

protected:
    ASyncFunc *createFunc() override;

private:
    InstallCommand *m_Command; // not owned: an element of the list task's list
    Configuration *m_Config;   // not owned
};
