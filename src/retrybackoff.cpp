#include "retrybackoff.h"

#include <QLocale>
#include <QNetworkReply>
#include <QtGlobal>

#include <algorithm>

namespace {
// Doubling stops here; the attempts of a download never get this far.
constexpr int kMaxDoublings = 20;
// Longer delays than this many digits are taken as "very long" (capped later).
constexpr int kMaxDelayDigits = 9;
}

RetryBackoff &RetryBackoff::shared()
{
    static RetryBackoff backoff;
    return backoff;
}

RetryBackoff::RetryBackoff() : m_Random(QRandomGenerator::securelySeeded()) {}

qint64 RetryBackoff::pauseMs(int failedAttempts, qint64 retryAfterMs)
{
    const int doublings = qBound(0, failedAttempts - 1, kMaxDoublings);
    const double nominal = double(kFirstPauseMs) * double(qint64(1) << doublings);
    double pause = nominal * (1.0 - kJitter + 2.0 * kJitter * m_Random.generateDouble());
    if (retryAfterMs >= 0) {
        // Spread beyond the server's wish too: its answer reached the whole crowd at once.
        const double wish = double(std::min(retryAfterMs, kRetryAfterCapMs));
        pause = std::min(double(kRetryAfterCapMs), std::max(pause, wish * (1.0 + kJitter * m_Random.generateDouble())));
    }
    return qRound64(pause * m_Scale);
}

qint64 RetryBackoff::parseRetryAfter(const QByteArray &value, const QDateTime &now)
{
    const QByteArray text = value.simplified();
    if (text.isEmpty())
        return -1;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (text.size() > kMaxDelayDigits)
            return qint64(999999999) * 1000;
        return text.toLongLong() * 1000;
    }
    // The preferred date form, then the two obsolete ones HTTP still accepts;
    // the day of the week in front is redundant and left out.
    static const char *const forms[] = {"dd MMM yyyy hh:mm:ss 'GMT'", "dd-MMM-yy hh:mm:ss 'GMT'",
                                        "MMM d hh:mm:ss yyyy"};
    const QString dateText = QString::fromLatin1(text).section(' ', 1);
    for (const char *form : forms) {
        QDateTime date = QLocale::c().toDateTime(dateText, QLatin1String(form));
        if (!date.isValid())
            continue;
        date.setTimeSpec(Qt::UTC);
        // A two-digit year is read as 19yy; HTTP means the nearest such year.
        if (date.date().year() < 1970)
            date = date.addYears(100);
        return std::max<qint64>(0, now.msecsTo(date));
    }
    return -1;
}

bool RetryBackoff::isConnectionFailure(int networkError)
{
    switch (networkError) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}
