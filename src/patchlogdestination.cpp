#include "patchlogdestination.h"

#include "patchlog.h"

#include <QDebug>

#include <mutex>

using namespace vm3patching;

namespace {

// Runs on the worker thread that unpacks or patches; the Qt message handler
// takes messages from any thread.
void toUpdateLog(LogLevel severity, const std::string &message)
{
    const QString text = QStringLiteral("Patching library %1: %2")
                             .arg(QString::fromLatin1(PatchLog::levelName(severity)), QString::fromStdString(message));
    if (severity <= LogLevel_ERROR)
        qWarning().noquote() << text;
    else
        qDebug().noquote() << text;
}

} // namespace

void attachPatchLogToUpdateLog()
{
    static std::once_flag attached;
    std::call_once(attached, [] {
        PatchLog::setThreshold(LogLevel_WARNING);
        PatchLog::addDestination(toUpdateLog);
    });
}
