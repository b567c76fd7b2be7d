#pragma once
// The optional log file of the updater: a process-wide message handler that
// writes every Qt message, time-stamped and with its level, to a file in the
// updater's working area (WorkingArea), but only when the marker
// "vm3_update_log" exists in the system's temporary folder when the log is
// first created.
#include <QMutex>
#include <QString>
#include <QTextStream>
#include <QtGlobal>

class QFile;

class UpdateLog
{
public:
    static UpdateLog *instance();

    bool isEnabled() const { return m_Enabled; }
    bool isOpen() const;
    QString filePath() const;

    // Writes one message as a whole line (or lines, for multi-line texts).
    void write(QtMsgType type, const QString &text);
    // Flushes and closes the file after a normal run of the event loop.
    void close();

    // Name of the log file for a start at the given local time.
    static QString fileNameFor(const QDateTime &start);
    // Time stamp and level marker that begin every log line.
    static QString linePrefix(QtMsgType type, const QDateTime &when);

private:
    UpdateLog();
    UpdateLog(const UpdateLog &) = delete;
    UpdateLog &operator=(const UpdateLog &) = delete;

    QFile *m_File = nullptr;
    QString m_Path; // of the open file (a file opened by descriptor has no name)
    QTextStream m_Stream;
    bool m_Enabled = false;
    // Messages arrive from the GUI thread and from pool threads at once.
    QMutex m_WriteLock;
};

// The Qt message handler that feeds UpdateLog.
void updateLogMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text);
