// Runs GoogleTest inside a QApplication so that tests can drive the event
// loop (queued connections, timers, network) and create widgets offscreen.
// The pauses between download attempts are shrunk a thousandfold: tests of
// failures do not wait in real time (the backoff's own tests set theirs).
#include "retrybackoff.h"

#include <QApplication>
#include <gtest/gtest.h>

static constexpr double kTestBackoffScale = 0.001;

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    RetryBackoff::shared().setTimeScale(kTestBackoffScale);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
