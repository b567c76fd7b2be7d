#pragma once
// The line under the window's progress bar while files download: bytes done
// of the total, the speed and the time left, from the engine's once-a-second
// samples. The speed is averaged over the last few samples so that the time
// left does not jump with every second.
#include <QCoreApplication>
#include <QString>
#include <deque>

class DownloadFigures
{
    Q_DECLARE_TR_FUNCTIONS(DownloadFigures)

public:
    // One sample: bytes done, bytes expected (0 = unknown), bytes since the
    // previous sample (a second ago).
    void addSample(quint64 done, quint64 total, quint64 speed);
    // Forgets the samples (the downloads have ended).
    void reset();

    // "12.3 MB of 40.1 MB · 2.1 MB/s · 13 s left"; parts that cannot be
    // known yet are left out. Empty before the first sample.
    QString text() const;

    static QString formatBytes(quint64 bytes);
    static QString formatDuration(quint64 seconds);

private:
    static const size_t kAveragedSamples = 5;

    bool m_HaveSample = false;
    quint64 m_Done = 0;
    quint64 m_Total = 0;
    std::deque<quint64> m_Speeds; // newest last
};
