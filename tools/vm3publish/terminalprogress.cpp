/*
 * Draws a one-line progress bar on stderr and overwrites it in place with a carriage return, only
 * when stderr is a terminal, only after the first second and at most every 100 ms; finish, which
 * the destructor also runs, blanks the line again. formatBytes gives sizes in units of 1024.
 */
#include "terminalprogress.h"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr qint64 kShowAfterMs = 1000;
constexpr qint64 kRedrawMs = 100;
constexpr int kBarWidth = 30;

} // namespace

TerminalProgress::TerminalProgress(QString label) : m_Label(std::move(label)), m_Terminal(::isatty(STDERR_FILENO) == 1)
{
    m_Started.start();
}

TerminalProgress::~TerminalProgress()
{
    finish();
}

void TerminalProgress::update(uint64_t done, uint64_t total, const QString &detail)
{
    if (!m_Terminal || m_Started.elapsed() < kShowAfterMs)
        return;
    if (m_LastDrawn >= 0 && m_Started.elapsed() - m_LastDrawn < kRedrawMs)
        return;
    m_LastDrawn = m_Started.elapsed();
    // done is capped at total, and a total of 0 shows 0%; e.g. 45 of 60 gives 0.75, 22 '#' (22.5
    // cut down) and 75%.
    const double fraction = total ? static_cast<double>(done < total ? done : total) / static_cast<double>(total) : 0.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    const QString bar = QString(filled, '#') + QString(kBarWidth - filled, '-');
    const qint64 seconds = m_Started.elapsed() / 1000;
    const QString line = QString("%1 [%2] %3% %4:%5 %6")
                             .arg(m_Label, bar)
                             .arg(static_cast<int>(fraction * 100), 3)
                             .arg(seconds / 60)
                             .arg(seconds % 60, 2, 10, QChar('0'))
                             .arg(detail)
                             .left(110);
    // Padding to 110 characters covers what a longer earlier line left behind.
    std::fprintf(stderr, "\r%-110s", line.toLocal8Bit().constData());
    std::fflush(stderr);
    m_Drawn = true;
}

void TerminalProgress::finish()
{
    if (m_Drawn) {
        std::fprintf(stderr, "\r%-110s\r", "");
        std::fflush(stderr);
        m_Drawn = false;
    }
}

QString formatBytes(qint64 bytes)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at TiB; e.g. 1536 bytes gives "1.5 KiB".
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    return unit == 0 ? QString("%1 B").arg(bytes) : QString("%1 %2").arg(value, 0, 'f', 1).arg(units[unit]);
}
