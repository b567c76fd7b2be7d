#pragma once
// Runs the install commands of one list (before or after the new files are
// put in place), one after the other; the first failing required command
// fails the list.
#include "composedtaskspecification.h"

#include <QList>

class Configuration;
struct InstallCommand;

class PrePostInstallListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    PrePostInstallListTaskSpecification(QList<InstallCommand> *commands, Configuration *config, QObject *parent,
                                        qreal weight);

    void execute() override;

private:
    QList<InstallCommand> *m_Commands; // not owned: the main task's list
    Configuration *m_Config;           // not owned
};
