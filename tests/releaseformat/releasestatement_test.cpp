// The signed release statement in the first line of a product ini: the line
// the publisher writes, its forms, and what it allows and refuses against the
// requested version, the step and what update.ini remembers.
#include "releasestatement.h"

#include <QDateTime>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Only the version and the step vary here; the published time is always the same, and the line
// ends in "\n" as in a file.
QByteArray statementLine(int version, const char *step)
{
    return "; vm3-release version=" + QByteArray::number(version) + " step=" + step +
           " published=2026-12-12T21:30:00Z\n";
}

} // namespace

TEST(ReleaseStatementTest, FirstLineForms)
{
    struct Case {
        QByteArray line;
        ReleaseStatement::Form form;
        int version;
        bool client;
    };
    const QList<Case> cases{
        {statementLine(815, "client"), ReleaseStatement::VALID, 815, true},
        {"; vm3-release version=3 step=updater published=2026-01-31T23:59:59Z\r\n", ReleaseStatement::VALID, 3, false},
        {"[client]\n", ReleaseStatement::ABSENT, 0, false},
        {"; an ordinary comment\n", ReleaseStatement::ABSENT, 0, false},
        {"; vm3-releases are described below\n", ReleaseStatement::ABSENT, 0, false},
        {"", ReleaseStatement::ABSENT, 0, false},
        {"; vm3-release\n", ReleaseStatement::MALFORMED, 0, false},
        {"; vm3-release version=815 step=client\n", ReleaseStatement::MALFORMED, 0, false},
        {"; vm3-release version=815 step=server published=2026-12-12T21:30:00Z\n", ReleaseStatement::MALFORMED, 0,
         false},
        {"; vm3-release version=-815 step=client published=2026-12-12T21:30:00Z\n", ReleaseStatement::MALFORMED, 0,
         false},
        {"; vm3-release version=99999999999 step=client published=2026-12-12T21:30:00Z\n", ReleaseStatement::MALFORMED,
         0, false},
        {"; vm3-release version=815 step=client published=2026-13-12T21:30:00Z\n", ReleaseStatement::MALFORMED, 0,
         false},
        {"; vm3-release version=815 step=client published=2026-12-12T21:30:00Z extra\n", ReleaseStatement::MALFORMED, 0,
         false},
        {"; vm3-release  version=815 step=client published=2026-12-12T21:30:00Z\n", ReleaseStatement::MALFORMED, 0,
         false},
    };
    // A statement attempt is "; vm3-release" followed by a blank or the line end, so ";
    // vm3-releases" and other comments stay ABSENT. Once that prefix is present, any flaw makes
    // the line MALFORMED: a missing field, an unknown step, a negative or oversized version, an
    // impossible month, trailing text or a doubled blank. "\r\n" is accepted as the line end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const ReleaseStatement statement = ReleaseStatement::parse(c.line);
        EXPECT_EQ(statement.form(), c.form);
        // Version, step and published time are checked only for VALID; no value of the other forms
        // is relied on.
        if (c.form == ReleaseStatement::VALID) {
            EXPECT_EQ(statement.version(), c.version);
            EXPECT_EQ(statement.step(), c.client ? UpdateStep::Client : UpdateStep::Updater);
            EXPECT_TRUE(statement.published().isValid());
        }
    }
    // The trailing "Z" makes the published time UTC.
    EXPECT_EQ(ReleaseStatement::parse(statementLine(1, "client")).published(),
              QDateTime(QDate(2026, 12, 12), QTime(21, 30), Qt::UTC));
}

TEST(ReleaseStatementTest, WhatIsRefused)
{
    const ReleaseStatement client815 = ReleaseStatement::parse(statementLine(815, "client"));
    const ReleaseStatement updater815 = ReleaseStatement::parse(statementLine(815, "updater"));
    const ReleaseStatement none = ReleaseStatement::parse("[client]\n");
    const ReleaseStatement broken = ReleaseStatement::parse("; vm3-release version=815\n");
    const InstalledRelease fresh;
    // With its flag set, an installation refuses a product ini that has no statement; the
    // default-built fresh one accepts it.
    const InstalledRelease at900{900, true};
    const InstalledRelease at700{700, true};
    struct Case {
        const char *what;
        const ReleaseStatement &statement;
        int asked;
        UpdateStep step;
        InstalledRelease installed;
        bool explicitVersion;
        QString rejection;
    };
    // An explicit version waives only the refusal of a version older than the installed one.
    // Installed 900 refuses 815 when the version server asked for it, but takes it when the
    // command line did. A wrong version, a wrong step, a missing statement or an unreadable
    // statement is refused either way, and installing 815 over 815 passes.
    const std::vector<Case> cases{
        {"matching client ini", client815, 815, UpdateStep::Client, fresh, false, ""},
        {"matching updater ini", updater815, 815, UpdateStep::Updater, at700, false, ""},
        {"the same version again", client815, 815, UpdateStep::Client, {815, true}, false, ""},
        {"no statement on an installation that never saw one", none, 815, UpdateStep::Client, fresh, false, ""},
        {"another version's ini", client815, 816, UpdateStep::Client, fresh, true,
         "The product ini describes version 815, not the requested version 816. Aborting"},
        {"the updater ini in the client step", updater815, 815, UpdateStep::Client, fresh, false,
         "The product ini is meant for the updater step, not the client step. Aborting"},
        {"the client ini in the updater step", client815, 815, UpdateStep::Updater, fresh, false,
         "The product ini is meant for the client step, not the updater step. Aborting"},
        {"an older version asked for by the version server", client815, 815, UpdateStep::Client, at900, false,
         "Version 815 is older than the installed version 900; an older version is only installed when the command "
         "line asks for it. Aborting"},
        {"an older version asked for on the command line", client815, 815, UpdateStep::Client, at900, true, ""},
        {"no statement after one was seen", none, 815, UpdateStep::Client, at700, false,
         "The product ini carries no release statement, but this installation requires one. Aborting"},
        {"no statement, explicit version", none, 815, UpdateStep::Client, at700, true,
         "The product ini carries no release statement, but this installation requires one. Aborting"},
        {"an unreadable statement", broken, 815, UpdateStep::Client, fresh, false,
         "The product ini's release statement cannot be read. Aborting"},
    };
    // rejection returns an empty string when the ini may be used, and otherwise the message to
    // report.
    for (const Case &c : cases)
        EXPECT_EQ(c.statement.rejection(c.asked, c.step, c.installed, c.explicitVersion), c.rejection) << c.what;
}

TEST(ReleaseStatementTest, WhatThePublisherWritesReadsBack)
{
    const QDateTime published(QDate(2026, 12, 12), QTime(21, 30), Qt::UTC);
    // text() gives the line without its newline; adding one reproduces the helper's line byte for
    // byte.
    EXPECT_EQ(ReleaseStatement::text(815, UpdateStep::Client, published).toUtf8() + "\n", statementLine(815, "client"));
    for (UpdateStep step : {UpdateStep::Client, UpdateStep::Updater}) {
        // Written from another time zone, the statement still names the UTC time.
        const QDateTime local = published.toOffsetFromUtc(3600);
        const ReleaseStatement statement = ReleaseStatement::parse(ReleaseStatement::text(7, step, local).toUtf8());
        EXPECT_EQ(statement.form(), ReleaseStatement::VALID);
        EXPECT_EQ(statement.version(), 7);
        EXPECT_EQ(statement.step(), step);
        EXPECT_EQ(statement.published(), published);
    }
}
