#include "prepostinstalltaskspecification.h"

#include "prepostinstallfunc.h"

#include <QPointer>

namespace {

QPointer<QObject> &rebootReceiverInstance()
{
    static QPointer<QObject> receiver;
    return receiver;
}

} // namespace

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(InstallCommand *command, Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Command(command)
    , m_Config(config)
{
}

void PrePostInstallTaskSpecification::setRebootReceiver(QObject *receiver)
{
    rebootReceiverInstance() = receiver;
}

QObject *PrePostInstallTaskSpecification::rebootReceiver()
{
    return rebootReceiverInstance();
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    auto *func = new PrePostInstallFunc(m_Command, m_Config);
    // Queued: the request is emitted on a pool thread, the window answers it
    // on the GUI thread.
    if (QObject *receiver = rebootReceiver())
        connect(func, SIGNAL(reboot_with_confirmation()), receiver, SLOT(onRebootWithConfirmation()),
                Qt::QueuedConnection);
    return func;
}
