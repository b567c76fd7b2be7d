/*
 * Installs a process-wide Qt message handler that appends each message's text, from any thread, to
 * a mutex-guarded list. The destructor restores the previous handler and empties the list.
 */
#include "logcapture.h"

#include <QMutex>

namespace vm3test {

namespace {
QMutex s_Mutex;
QStringList s_Lines;

void handle(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&s_Mutex);
    s_Lines << text;
}
} // namespace

LogCapture::LogCapture()
{
    m_Previous = qInstallMessageHandler(&handle);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_Previous);
    QMutexLocker lock(&s_Mutex);
    s_Lines.clear();
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&s_Mutex);
    return s_Lines;
}

} // namespace vm3test
