/*
 * Turns download samples into one status line. addSample keeps the latest totals and a window of
 * at most five speeds, which text() averages.
 */
#include "downloadfigures.h"

#include <QLocale>
#include <numeric>

void DownloadFigures::addSample(quint64 done, quint64 total, quint64 speed)
{
    m_HaveSample = true;
    m_Done = done;
    m_Total = total;
    m_Speeds.push_back(speed);
    if (m_Speeds.size() > kAveragedSamples)
        m_Speeds.pop_front();
}

void DownloadFigures::reset()
{
    *this = DownloadFigures();
}

QString DownloadFigures::formatBytes(quint64 bytes)
{
    // Decimal units, as file managers and download tools show sizes.
    static const char *const units[] = {"kB", "MB", "GB", "TB"};
    if (bytes < 1000)
        return tr("%1 B").arg(bytes);
    double value = double(bytes) / 1000;
    size_t unit = 0;
    // The 999.95 bound stops one-decimal rounding from showing 1000.0: 999 950 bytes gives 999.95
    // kB, which moves on to 0.99995 MB and is shown as 1.0 MB. The last unit takes anything
    // larger.
    while (value >= 999.95 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1000;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(QLocale().toString(value, 'f', 1), QLatin1String(units[unit]));
}

QString DownloadFigures::formatDuration(quint64 seconds)
{
    if (seconds < 60)
        return tr("%1 s").arg(seconds);
    if (seconds < 3600)
        return tr("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return tr("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

QString DownloadFigures::text() const
{
    if (!m_HaveSample)
        return QString();
    const QString separator = QStringLiteral(" \u00b7 ");
    // Done is capped at the total, so an overshooting sample never reads larger than the total.
    QString line = m_Total > 0 ? tr("%1 of %2").arg(formatBytes(qMin(m_Done, m_Total)), formatBytes(m_Total))
                               : formatBytes(m_Done);
    const quint64 speed = std::accumulate(m_Speeds.begin(), m_Speeds.end(), quint64(0)) / m_Speeds.size();
    line += separator + tr("%1/s").arg(formatBytes(speed));
    if (m_Total > m_Done && speed > 0) {
        // Rounds the time left up: 2 500 000 bytes left at 1 000 000 B/s gives 3 s, so it never
        // shows 0 s while bytes remain.
        const quint64 left = (m_Total - m_Done + speed - 1) / speed;
        line += separator + tr("%1 left").arg(formatDuration(left));
    }
    return line;
}
