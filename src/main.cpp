// Entry point of the updater. The window, the engine and the command line
// join the start-up as they arrive; until then the process prepares itself
// exactly as a full run does and ends.
#include "protobufhelper.h"
#include "taskspecification.h"
#include "updateengine.h"
#include "updatelog.h"
#include "updateversions.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTranslator>

int main(int argc, char *argv[])
{
    ProtobufHelper::checkVersion();
    registerUpdateVersionsMetaType();
    TaskSpecification::registerMetaType();
    UpdateLog::instance();
    qInstallMessageHandler(updateLogMessageHandler);

    QApplication app(argc, argv);
    const QString baseDir = updaterBaseDir();
    qDebug() << "Velmorine updater started";

    // Files that earlier updater versions left behind.
    UpdateEngine::removeQt4Files(baseDir);
    for (const QString &dir : {baseDir, baseDir + "/old", baseDir + "/imageformats", baseDir + "/accessible",
                               baseDir + "/sqldrivers"})
        UpdateEngine::removeOldFiles(dir);
    QDir().rmdir(baseDir + "/old");
    qDebug() << "Removing old files done";

    // Missing translation files are fine: the texts stay in their source language.
    const QString locale = QLocale::system().name();
    QTranslator updaterTranslator;
    updaterTranslator.load(baseDir + "/translations/update_" + locale);
    app.installTranslator(&updaterTranslator);
    QTranslator qtTranslator;
    qtTranslator.load(baseDir + "/translations/qt_" + locale);
    app.installTranslator(&qtTranslator);

    const int exitCode = 0;
    UpdateLog::instance()->close();
    ProtobufHelper::shutdown();
    return exitCode;
}
