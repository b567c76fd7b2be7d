// Entry point of the updater. Start-up grows with the window and the engine.
#include "updatelog.h"

#include <QApplication>
#include <QDebug>

int main(int argc, char *argv[])
{
    UpdateLog::instance();
    qInstallMessageHandler(updateLogMessageHandler);

    QApplication app(argc, argv);
    qDebug() << "Velmorine updater started";

    const int exitCode = 0;
    UpdateLog::instance()->close();
    return exitCode;
}
