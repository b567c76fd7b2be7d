// A release day in small: many installed updaters started at once against one
// nginx that holds fewer connections than they open (worker_connections and
// limit_conn) and sends slowly (limit_rate). Turned away, they wait and come
// back spread out; every one must end at version 2, byte for byte. The
// slowest run and nginx's count of refused and closed connections are
// printed.
//
// scripts/crowd-update.sh runs the same test in other settings through the
// environment (not in CI):
//   VM3_CROWD_UPDATERS      installed updaters started at once (40)
//   VM3_CROWD_CONNECTIONS   nginx's worker_connections (32)
//   VM3_CROWD_LIMIT_CONN    limit_conn of the server, 0 = none (8)
//   VM3_CROWD_RATE          limit_rate per connection (32k)
//   VM3_CROWD_BACKOFF_SCALE pauses between attempts × this (0.25)
//   VM3_CROWD_TIME_LIMIT_S  the run's time limit (300)
#include "endtoendtest.h"
#include "sampletrees.h"
#include "signalwait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTextStream>

#include <iostream>
#include <memory>
#include <vector>

using namespace vm3test;

namespace {

QString setting(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

struct CrowdSetting {
    int updaters = setting("VM3_CROWD_UPDATERS", "40").toInt();
    int connections = setting("VM3_CROWD_CONNECTIONS", "32").toInt();
    int limitConn = setting("VM3_CROWD_LIMIT_CONN", "8").toInt();
    QString rate = setting("VM3_CROWD_RATE", "32k");
    QString backoffScale = setting("VM3_CROWD_BACKOFF_SCALE", "0.25");
    int timeLimitMs = setting("VM3_CROWD_TIME_LIMIT_S", "300").toInt() * 1000;
};

// One installation with its updater run.
struct Member {
    std::unique_ptr<UpdateSandbox> sandbox;
    std::unique_ptr<QProcess> updater;
    qint64 endedMs = -1; // since the start of the crowd; -1 while running
};

class CrowdUpdateTest : public EndToEndTest
{
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "dozens of sanitized updaters at once are too slow for the sanitizer run";
#endif
        EndToEndTest::SetUp();
    }

    void TearDown() override
    {
        for (Member &member : m_Crowd) {
            if (member.updater && member.updater->state() != QProcess::NotRunning) {
                member.updater->kill();
                member.updater->waitForFinished();
            }
            if (member.sandbox)
                member.sandbox->endStrayProcesses();
        }
        EndToEndTest::TearDown();
    }

    // A run is over when the client was started and no updater of it runs.
    static bool ended(const Member &member)
    {
        return !member.sandbox->clientStarts().isEmpty() && member.sandbox->runningProcesses().isEmpty();
    }

    // A run that failed shows its error box and waits there.
    static bool failed(const Member &member)
    {
        return member.sandbox->updaterLog().contains("Message box \"Update\"");
    }

    int countInErrorLog(const QString &text) const
    {
        return m_Server.errorLog().count(text);
    }

    std::vector<Member> m_Crowd;
};

TEST_F(CrowdUpdateTest, EveryUpdaterOfACrowdReachesVersion2AgainstALimitedSlowServer)
{
    const CrowdSetting crowd;
    publish();
    m_Server.setWorkerConnections(crowd.connections);
    m_Server.addServerLines("limit_rate " + crowd.rate + ";");
    if (crowd.limitConn > 0) {
        m_Server.addHttpLines("limit_conn_zone $server_name zone=crowd:1m;");
        m_Server.addServerLines(QString("limit_conn crowd %1;").arg(crowd.limitConn));
    }
    serve();

    for (int i = 0; i < crowd.updaters; ++i) {
        Member member;
        member.sandbox = std::make_unique<UpdateSandbox>(m_Dir.path() + "/crowd/" + QString::number(i));
        ASSERT_TRUE(member.sandbox->install(trees(1))) << i;
        m_Crowd.push_back(std::move(member));
    }

    QElapsedTimer clock;
    clock.start();
    const QString base = m_Server.baseUrl();
    for (Member &member : m_Crowd) {
        QProcessEnvironment environment = member.sandbox->environment();
        environment.insert("VM3_TEST_VERSION_SERVER_URL", base + "/versions.pb");
        environment.insert("VM3_TEST_IMAGE_SERVER_URL", base + "/");
        environment.insert("VM3_TEST_ANSWER", "yes");
        environment.insert("VM3_TEST_BACKOFF_SCALE", crowd.backoffScale);
        member.updater = std::make_unique<QProcess>();
        member.updater->setProcessEnvironment(environment);
        member.updater->setProcessChannelMode(QProcess::MergedChannels);
        member.updater->start(member.sandbox->installedUpdater(), QStringList());
    }
    for (Member &member : m_Crowd)
        ASSERT_TRUE(member.updater->waitForStarted());

    // Every run ends one way or the other within the limit.
    int over = 0;
    pollUntil(
        [&] {
            over = 0;
            for (Member &member : m_Crowd) {
                if (member.endedMs < 0 && (ended(member) || failed(member)))
                    member.endedMs = clock.elapsed();
                over += member.endedMs >= 0;
            }
            return over == int(m_Crowd.size());
        },
        crowd.timeLimitMs, 500);

    int atVersion2 = 0;
    qint64 slowestMs = 0;
    QString firstFailure;
    for (size_t i = 0; i < m_Crowd.size(); ++i) {
        const Member &member = m_Crowd[i];
        const QStringList starts = member.sandbox->clientStarts();
        const bool startedVersion2 = starts.size() == 1 && starts[0].startsWith("started 2 3.1.0");
        const QStringList differences = treeDifferences(trees(2), member.sandbox->installTree(), kNotInTrees);
        if (startedVersion2 && differences.isEmpty() && !failed(member)) {
            ++atVersion2;
            slowestMs = qMax(slowestMs, member.endedMs);
        } else if (firstFailure.isEmpty()) {
            firstFailure = QString("updater %1 (%2):\n%3\n%4")
                               .arg(i)
                               .arg(member.endedMs < 0 ? "still running" : "ended")
                               .arg(differences.mid(0, 10).join("\n"), member.sandbox->updaterLog().right(6000));
        }
    }

    // nginx logs each connection it had to close for want of room, and
    // answers the requests beyond limit_conn with 503.
    const int closedForRoom = countInErrorLog("worker_connections are not enough");
    const int limited = countInErrorLog("limiting connections by zone");
    int answered503 = 0;
    for (const NginxLogEntry &entry : m_Server.accessLog())
        answered503 += entry.status == 503;
    QString report;
    QTextStream(&report) << "crowd: " << atVersion2 << " of " << crowd.updaters << " updaters ended at version 2; "
                         << "slowest " << QString::number(slowestMs / 1000.0, 'f', 1) << " s; nginx ("
                         << crowd.connections << " worker connections, limit_conn " << crowd.limitConn << ", rate "
                         << crowd.rate << ") closed " << closedForRoom << " connections for want of room and refused "
                         << limited << " by limit_conn (" << answered503 << " answers 503); backoff scale "
                         << crowd.backoffScale;
    std::cout << report.toStdString() << std::endl;
    RecordProperty("crowd", report.toStdString());

    EXPECT_EQ(over, crowd.updaters) << "runs still going after the time limit";
    EXPECT_EQ(atVersion2, crowd.updaters) << firstFailure.toStdString();
}

} // namespace
