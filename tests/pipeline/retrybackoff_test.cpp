// The pause between two attempts of a transfer: doubling, spread within half
// of its length either way, repeatable with a seed, lengthened by a server's
// Retry-After up to the cap; and the Retry-After forms that are understood.
#include "retrybackoff.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace {

// Draws 400 pauses for each of the first four failed attempts from one seeded backoff. The nominal
// pause is 1000 ms doubled per failure, so for failed = 3 it is 1000 * 4 = 4000 ms and every draw
// must lie within 2000..6000 ms.
TEST(RetryBackoff, PausesDoubleWithEveryFailedAttemptAndSpreadOverHalfTheirLengthEitherWay)
{
    RetryBackoff backoff;
    backoff.seed(20);
    constexpr int kDraws = 400;
    double previousMean = 0;
    for (int failed = 1; failed <= 4; ++failed) {
        SCOPED_TRACE(failed);
        const double nominal = 1000.0 * (1 << (failed - 1)); // about 1, 2, 4, 8 s
        qint64 shortest = LLONG_MAX, longest = 0;
        double sum = 0;
        for (int i = 0; i < kDraws; ++i) {
            const qint64 pause = backoff.pauseMs(failed);
            ASSERT_GE(pause, nominal * 0.5);
            ASSERT_LE(pause, nominal * 1.5);
            shortest = std::min(shortest, pause);
            longest = std::max(longest, pause);
            sum += double(pause);
        }
        // A crowd turned away together comes back over the whole range, not together.
        EXPECT_LT(shortest, nominal * 0.6);
        // Together with the check above, this requires draws near both ends of the range: within
        // 10% of half and of one and a half times the nominal.
        EXPECT_GT(longest, nominal * 1.4);
        const double mean = sum / kDraws;
        // The average of the 400 draws must stay within 10% of the nominal, e.g. 3600..4400 ms for
        // 4000 ms.
        EXPECT_NEAR(mean, nominal, nominal * 0.1);
        // previousMean starts at 0, so for the first failure this only requires a positive mean;
        // after that each mean must be more than 1.7 times the one before.
        EXPECT_GT(mean, previousMean * 1.7);
        previousMean = mean;
    }
}

// The backoffs seeded alike must give equal sequences, and a different seed a different one.
// scaled shares a's seed, so its draws are compared one for one against a's. Each scaled draw must
// lie within half a millisecond of a hundredth of a's, so 2345 ms must become 23 ms.
TEST(RetryBackoff, TheSameSeedDrawsTheSamePausesAndTheScaleShrinksThem)
{
    RetryBackoff a, b, c, scaled;
    a.seed(7);
    b.seed(7);
    c.seed(8);
    scaled.seed(7);
    scaled.setTimeScale(0.01);
    QList<qint64> fromA, fromB, fromC, fromScaled;
    for (int failed = 1; failed <= 4; ++failed) {
        fromA << a.pauseMs(failed);
        fromB << b.pauseMs(failed);
        fromC << c.pauseMs(failed);
        fromScaled << scaled.pauseMs(failed);
    }
    EXPECT_EQ(fromA, fromB);
    EXPECT_NE(fromA, fromC);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(double(fromScaled[i]), fromA[i] * 0.01, 0.5) << i;
}

// Each case bounds 50 pauses for a failure count and a server wish in milliseconds. A wish of 100
// ms after four failures leaves the plain 4000..12000 range unchanged. A 5000 ms wish after one
// failure must give 5000..7500. Any wish at or above 60000 must come out as exactly 60000.
TEST(RetryBackoff, AServersWishIsWaitedForUpToTheCapAndSpreadBeyondIt)
{
    RetryBackoff backoff;
    backoff.seed(3);
    struct Case {
        const char *what;
        int failed;
        qint64 wishMs;
        qint64 shortest;
        qint64 longest;
    };
    const Case cases[] = {
        {"a wish longer than the backoff", 1, 5000, 5000, 7500},
        {"a wish shorter than the backoff", 4, 100, 4000, 12000},
        {"no wait asked for", 2, 0, 1000, 3000},
        {"a wish just below the cap", 1, 50000, 50000, 60000},
        {"a wish beyond the cap", 1, 3600 * 1000, 60000, 60000},
        {"a wish of many years", 3, LLONG_MAX / 4, 60000, 60000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 50; ++i) {
            const qint64 pause = backoff.pauseMs(c.failed, c.wishMs);
            ASSERT_GE(pause, c.shortest);
            ASSERT_LE(pause, c.longest);
        }
    }
    backoff.setTimeScale(0.001);
    // With a scale of 0.001 the 60000 ms cap becomes 60 ms, even though the wish is passed
    // unscaled.
    EXPECT_EQ(backoff.pauseMs(1, 3600 * 1000), 60) << "the cap shrinks with the scale";
}

// parseRetryAfter returns the wait in milliseconds, or -1 for text it does not accept. It accepts
// whole seconds with surrounding spaces and the three HTTP-date layouts, measured from now. Dates
// already past give 0, and a 20-digit number is held at 999999999 s. Signs, fractions, exponents,
// units, impossible days and zones other than GMT are rejected.
TEST(RetryBackoff, RetryAfterIsReadAsSecondsOrAsAnHttpDateAndGarbageIsIgnored)
{
    // A fixed now, so the date values resolve to exact waits, e.g. 30 s after it gives 30000.
    const QDateTime now(QDate(2026, 12, 13), QTime(9, 0, 0), Qt::UTC);
    struct Case {
        const char *value;
        qint64 ms;
    };
    const Case cases[] = {
        {"0", 0},
        {"5", 5000},
        {" 120 ", 120000},
        {"Sun, 13 Dec 2026 09:00:30 GMT", 30000},
        {"Sunday, 13-Dec-26 09:01:00 GMT", 60000},
        {"Sun Dec 13 09:00:10 2026", 10000},
        {"Sun Dec  6 09:00:00 2026", 0}, // a date already past: no wait
        {"Sun, 13 Dec 2026 08:00:00 GMT", 0},
        {"99999999999999999999", qint64(999999999) * 1000},
        {"", -1},
        {"soon", -1},
        {"-5", -1},
        {"5.5", -1},
        {"1e3", -1},
        {"5 s", -1},
        {"Sun, 32 Dec 2026 09:00:00 GMT", -1},
        {"Sun, 13 Dec 2026 09:00:30 CET", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RetryBackoff::parseRetryAfter(c.value, now), c.ms) << '"' << c.value << '"';
}

// Among the statuses checked, only 503 and 429 take a Retry-After into account. shownSeconds
// rounds milliseconds up to whole seconds, so 1 ms shows as 1 and 4001 ms as 5.
TEST(RetryBackoff, OnlyBusyAnswersCarryAWishAndShownSecondsRoundUp)
{
    EXPECT_TRUE(RetryBackoff::honoursRetryAfter(503));
    EXPECT_TRUE(RetryBackoff::honoursRetryAfter(429));
    for (int status : {200, 301, 404, 500, 502})
        EXPECT_FALSE(RetryBackoff::honoursRetryAfter(status)) << status;
    EXPECT_EQ(RetryBackoff::shownSeconds(1), 1);
    EXPECT_EQ(RetryBackoff::shownSeconds(4000), 4);
    EXPECT_EQ(RetryBackoff::shownSeconds(4001), 5);
}

} // namespace
