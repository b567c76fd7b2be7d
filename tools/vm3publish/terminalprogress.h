#pragma once
// A progress bar on stderr, shown only when stderr is a terminal and the
// work has lasted more than a second.
#include <QElapsedTimer>
#include <QString>

#include <cstdint>

class TerminalProgress
{
public:
    explicit TerminalProgress(QString label);
    ~TerminalProgress();

    void update(uint64_t done, uint64_t total, const QString &detail = QString());
    // Clears the bar, if one was drawn.
    void finish();

private:
    QString m_Label;
    QElapsedTimer m_Started;
    qint64 m_LastDrawn = -1;
    bool m_Terminal = false;
    bool m_Drawn = false;
};

// "1.5 MiB", "312 B"
QString formatBytes(qint64 bytes);
