// The line of download figures under the progress bar: sizes, speed and time
// left from the engine's samples.
#include "downloadfigures.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace {

// One addSample call: bytes done, bytes announced (0 when unknown) and the current speed in bytes
// per second.
struct Sample {
    quint64 done, total, speed;
};

TEST(DownloadFigures, TextFromSamples)
{
    // Fixed so that decimals print with a point; it is reset to C at the end so later tests see no
    // change.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        const char *what;
        std::vector<Sample> samples;
        QString text;
    } cases[] = {
        {"none yet", {}, ""},
        {"typical", {{12300000, 40100000, 2100000}}, "12.3 MB of 40.1 MB \u00b7 2.1 MB/s \u00b7 14 s left"},
        {"speed averaged over the last five seconds",
         {{0, 10000000, 9000000},
          {1000, 10000000, 1000},
          {2000, 10000000, 1000},
          {3000, 10000000, 1000},
          {4000, 10000000, 1000},
          {5000, 10000000, 1000}},
         "5.0 kB of 10.0 MB \u00b7 1.0 kB/s \u00b7 2 h 46 min left"},
        {"minutes", {{0, 150000, 1000}}, "0 B of 150.0 kB \u00b7 1.0 kB/s \u00b7 2 min 30 s left"},
        {"stalled: no time left shown", {{500, 1000, 0}}, "500 B of 1.0 kB \u00b7 0 B/s"},
        {"total not known", {{2500000, 0, 500000}}, "2.5 MB \u00b7 500.0 kB/s"},
        {"done", {{1000, 1000, 10}}, "1.0 kB of 1.0 kB \u00b7 10 B/s"},
        {"more than announced", {{1500, 1000, 10}}, "1.0 kB of 1.0 kB \u00b7 10 B/s"},
        {"unit boundary rounds up", {{999960, 0, 0}}, "1.0 MB \u00b7 0 B/s"},
        {"gigabytes",
         {{1234000000, 5000000000ull, 50000000}},
         "1.2 GB of 5.0 GB \u00b7 50.0 MB/s \u00b7 1 min 16 s left"},
    };
    // Time left is rounded up: (40.1 − 12.3) MB at 2.1 MB/s is 13.2 s, shown as 14 s. Speed is
    // averaged over the five newest samples, so the 9 MB/s drops out, and 9995 kB at 1 kB/s gives
    // 2 h 46 min, with seconds dropped above an hour. A value of 999960 B rounds to 1000.0 kB and
    // so reads 1.0 MB.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DownloadFigures figures;
        for (const Sample &s : c.samples)
            figures.addSample(s.done, s.total, s.speed);
        EXPECT_EQ(figures.text().toStdString(), c.text.toStdString());
        // reset clears every sample, so the text is empty again.
        figures.reset();
        EXPECT_TRUE(figures.text().isEmpty());
    }
    QLocale::setDefault(QLocale::c());
}

} // namespace
