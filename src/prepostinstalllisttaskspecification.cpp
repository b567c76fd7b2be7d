/*
 * Runs one list of install commands as subtasks, giving each a pointer to its own element of the
 * main task's list. The list must not gain or lose elements while they run, or those pointers
 * would dangle.
 */
#include "prepostinstalllisttaskspecification.h"

#include "prepostinstalltaskspecification.h"
#include "updatelists.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(QList<InstallCommand> *commands,
                                                                         Configuration *config, QObject *parent,
                                                                         qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Commands(commands), m_Config(config)
{}

void PrePostInstallListTaskSpecification::execute()
{
    // The start message is shown only when there is a command to run.
    if (!m_Commands->isEmpty())
        emit message(tr("Starting install condition"));
    // Each command weighs the same, however many there are.
    for (InstallCommand &command : *m_Commands)
        addSubtask(new PrePostInstallTaskSpecification(&command, m_Config, this, 0.1));
    startSubtasks();
}
