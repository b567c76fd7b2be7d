#pragma once
// Collects the log lines (qDebug and the like) of every thread while alive.
#include <QStringList>
#include <QtGlobal>

namespace vm3test {

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;

private:
    QtMessageHandler m_Previous;
};

} // namespace vm3test
