#include "updatelog.h"

#include "workingarea.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <cstdlib>

#include <unistd.h>

namespace {
const char kTimeStampFormat[] = "yyyy-MM-dd hh:mm:ss:zzz";

const char *levelMarker(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "\t|\tDebug\t|\t";
    case QtInfoMsg:
        return "\t|\tInfo\t|\t";
    case QtWarningMsg:
        return "\t|\tWarning\t|\t";
    case QtCriticalMsg:
        return "\t|\tCritical\t|\t";
    case QtFatalMsg:
        return "\t|\tFatal\t|\t";
    }
    return "\t|\tDebug\t|\t";
}
} // namespace

UpdateLog *UpdateLog::instance()
{
    // Never destroyed: worker threads may still log while the process exits.
    static UpdateLog *log = new UpdateLog;
    return log;
}

UpdateLog::UpdateLog()
{
    m_Enabled = QFileInfo::exists(QDir::tempPath() + "/vm3_update_log");
    if (!m_Enabled)
        return;

    // The marker may be anyone's; the log itself goes only into this user's
    // working area, never through a name another user could have planted.
    const QString area = WorkingArea::path();
    if (area.isEmpty())
        return;
    const QString folder = area + "/velmorine_update_log";
    WorkingArea::makePrivateDirectory(folder);
    if (!WorkingArea::isPrivateDirectory(folder))
        return;

    // A second start within the same second replaces the first one's file.
    const QString path = folder + "/" + fileNameFor(QDateTime::currentDateTime());
    m_File = new QFile;
    if (WorkingArea::createFreshFile(*m_File, path, 0600)) {
        m_Stream.setDevice(m_File);
        m_Path = path;
    }
}

QString UpdateLog::fileNameFor(const QDateTime &start)
{
    QString stamp = start.toString(Qt::ISODate);
    // A time zone suffix would put characters into the name that the rule does not know.
    stamp = stamp.left(19);
    stamp.replace(":", "_");
    stamp.replace("T", "__");
    return "update__" + stamp + ".log";
}

QString UpdateLog::linePrefix(QtMsgType type, const QDateTime &when)
{
    return when.toString(kTimeStampFormat) + levelMarker(type);
}

bool UpdateLog::isOpen() const
{
    return m_File && m_File->isOpen();
}

QString UpdateLog::filePath() const
{
    return m_Path;
}

void UpdateLog::write(QtMsgType type, const QString &text)
{
    if (!m_Enabled)
        return;
    const QByteArray line = text.toLocal8Bit() + "\n";
    QMutexLocker lock(&m_WriteLock);
    if (!m_Stream.device())
        return;
    m_Stream << linePrefix(type, QDateTime::currentDateTime()) << QString::fromLocal8Bit(line);
    m_Stream.flush();
}

void UpdateLog::close()
{
    QMutexLocker lock(&m_WriteLock);
    if (!isOpen())
        return;
    m_Stream.flush();
    m_Stream.setDevice(nullptr);
    m_File->close();
}

void updateLogMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    UpdateLog::instance()->write(type, text);
    if (type == QtFatalMsg)
        std::abort();
}
