#include "prepostinstalltaskspecification.h"

#include "mainwindow.h"
#include "prepostinstallfunc.h"

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(InstallCommand *command, Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Command(command), m_Config(config)
{}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    auto *func = new PrePostInstallFunc(m_Command, m_Config);
    // Queued: the request is emitted on a pool thread, the window answers it
    // on the GUI thread. Without a window the request goes nowhere.
    if (MainWindow *window = MainWindow::instance())
        connect(func, &PrePostInstallFunc::reboot_with_confirmation, window, &MainWindow::onRebootWithConfirmation,
                Qt::QueuedConnection);
    return func;
}
