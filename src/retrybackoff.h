#pragma once
// The pause before a failed transfer is tried again. It doubles with every
// failed attempt (about 1, 2, 4, 8 s) and is drawn at random within ±50 % of
// that, so that a crowd of updaters turned away by a busy server at the same
// moment comes back spread out instead of all at once. A server that says
// when to come back (Retry-After on 503 or 429) is waited for, up to a cap,
// so that a far-off date cannot park an update for hours.
#include <QByteArray>
#include <QDateTime>
#include <QRandomGenerator>
#include <QString>

class RetryBackoff
{
public:
    static constexpr qint64 kFirstPauseMs = 1000;
    static constexpr double kJitter = 0.5; // the pause lies in [1 - kJitter, 1 + kJitter] × its nominal length
    static constexpr qint64 kRetryAfterCapMs = 60000;

    // The backoff of every download and of the version query (GUI thread only).
    static RetryBackoff &shared();

    RetryBackoff();

    // The pause before the attempt that follows `failedAttempts` failed ones
    // (1 for the first restart): kFirstPauseMs × 2^(failedAttempts − 1),
    // jittered; never shorter than a server's wish `retryAfterMs` (-1: none),
    // which counts only up to kRetryAfterCapMs. Multiplied by timeScale().
    qint64 pauseMs(int failedAttempts, qint64 retryAfterMs = -1);

    // A Retry-After value in milliseconds from `now`: delay seconds
    // ("120") or an HTTP date ("Wed, 21 Oct 2026 07:28:00 GMT"); a date
    // already past is 0. -1 when absent or not understood. Not capped.
    static qint64 parseRetryAfter(const QByteArray &value, const QDateTime &now);
    // Statuses whose Retry-After says when the server can take the request.
    static bool honoursRetryAfter(int httpStatus) { return httpStatus == 503 || httpStatus == 429; }
    // The wait an answer asks for, in milliseconds from now: its Retry-After
    // where the status honours one, else -1.
    static qint64 retryAfterOf(int httpStatus, const QByteArray &retryAfterHeader)
    {
        return honoursRetryAfter(httpStatus) ? parseRetryAfter(retryAfterHeader, QDateTime::currentDateTimeUtc()) : -1;
    }

    // Whether a QNetworkReply error says the server refused, closed or never
    // took the connection: a busy server does that, and waiting may mend it.
    static bool isConnectionFailure(int networkError);

    // Whole seconds of a pause as the details view shows them (rounded up).
    static qint64 shownSeconds(qint64 pauseMs) { return (pauseMs + 999) / 1000; }

    // Tests shrink every pause by this factor (1 = real time); the random
    // source can be seeded so that the drawn pauses repeat.
    void setTimeScale(double scale) { m_Scale = scale; }
    double timeScale() const { return m_Scale; }
    void seed(quint32 seed) { m_Random.seed(seed); }

private:
    QRandomGenerator m_Random;
    double m_Scale = 1.0;
};
