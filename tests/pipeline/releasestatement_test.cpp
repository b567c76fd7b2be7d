// The product ini step acting on the signed release statement, only after
// the signature check (the statement's forms and rules are tested with the
// release format).
#include "inidownloadtaskspecification.h"
#include "inistepfixture.h"
#include "installationpaths.h"
#include "packedfiles.h"
#include "releasenames.h"
#include "releasestatement.h"
#include "testconfiguration.h"
#include "updateinidata.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

// Builds the statement comment line that starts the ini. For example, (800, "client") gives ";
// vm3-release version=800 step=client published=…".
QByteArray statementLine(int version, const char *step)
{
    return "; vm3-release version=" + QByteArray::number(version) + " step=" + step +
           " published=2026-12-12T21:30:00Z\n";
}

class StatementCheckTest : public IniStepTest
{
protected:
    // The base SetUp runs first. The override then points the installed-release ini at m_Base, and
    // TearDown clears the override so that later tests see the default folder.
    void SetUp() override
    {
        IniStepTest::SetUp();
        setUpdaterBaseDirOverride(m_Base.path() + "/");
    }
    void TearDown() override { setUpdaterBaseDirOverride(QString()); }

    // Signs ini with the demo key and serves it packed for the step.
    void publish(int clientUpdate, const QByteArray &ini)
    {
        // Uses the product ini name of the step that clientUpdate selects, so the step fetches
        // this signed copy.
        serve(vm3release::productIniName(vm3test::stepOf(clientUpdate)), sign(ini));
    }

    // Runs the step in a fresh temporary folder.
    qint32 runStep(int clientUpdate, TaskProbe **probeOut)
    {
        // temp is deleted when the method returns, so whether the ini was left behind must be
        // recorded before that.
        QTemporaryDir temp;
        const qint32 state = IniStepTest::runStep(clientUpdate, temp.path(), probeOut);
        m_LeftIni = QFile::exists(temp.path() + "/" + vm3release::productIniName(vm3test::stepOf(clientUpdate)));
        return state;
    }

    QTemporaryDir m_Base;
    bool m_LeftIni = false;
};

} // namespace

TEST_F(StatementCheckTest, TheVerifiedIniMustStateTheRequestedReleaseOfThisStep)
{
    const QByteArray body = "[client]\na.txt=aa::1\n";
    struct Case {
        const char *what;
        int step;
        QByteArray ini;
        InstalledRelease installed;
        QString error;
    };
    // An empty error means the step must finish. A nonzero installed version is written into the
    // ini first, to stand for a statement seen by an earlier run.
    const QList<Case> cases{
        {"statement of this release", 1, statementLine(kVersion, "client") + body, {}, ""},
        {"updater step", 0, statementLine(kVersion, "updater") + body, {700, true}, ""},
        {"no statement, never seen one", 1, body, {}, ""},
        {"served under another version",
         1,
         statementLine(800, "client") + body,
         {},
         "The product ini describes version 800, not the requested version 815. Aborting"},
        {"another step's ini",
         0,
         statementLine(kVersion, "client") + body,
         {},
         "The product ini is meant for the client step, not the updater step. Aborting"},
        {"no statement, one seen before",
         1,
         body,
         {700, true},
         "The product ini carries no release statement, but this installation requires one. Aborting"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the ini so that one case's recorded release does not carry into the next.
        QFile::remove(UpdateIniData::iniPath());
        if (c.installed.version) {
            ASSERT_TRUE(UpdateIniData::recordInstalledRelease(UpdateIniData::iniPath(), c.installed));
        }
        publish(c.step, c.ini);
        TaskProbe *probe = nullptr;
        const qint32 state = runStep(c.step, &probe);
        if (c.error.isEmpty()) {
            EXPECT_EQ(state, TaskSpecification::TASK_FINISHED) << probe->messages.join('\n').toStdString();
            EXPECT_TRUE(probe->errors.isEmpty());
            continue;
        }
        // A refused ini yields exactly one error, no finished download, and no ini file left in
        // the temporary folder.
        EXPECT_EQ(state, TaskSpecification::TASK_FAILED);
        EXPECT_EQ(probe->errors, QStringList{c.error});
        EXPECT_EQ(probe->m_Finished, 0);
        EXPECT_FALSE(m_LeftIni) << "the refused ini is fetched afresh by the next run";
    }
}

TEST_F(StatementCheckTest, AnUnsignedStatementIsNeverRead)
{
    // A valid statement on a file whose signature fails: only the signature
    // failure is reported.
    publish(1, statementLine(kVersion, "client") + "[client]\na.txt=aa::1\n");
    // Replaces the packed ini served for the client step with an unsigned container whose
    // statement names version 800. If that statement were read, the version error would appear
    // among the errors.
    m_Server.route("/images/815/vm3_client_macosx.ini._lzma2_",
                   HttpResponse::ok(plainContainer(statementLine(800, "client") + "[client]\na.txt=aa::1\n")));
    TaskProbe *probe = nullptr;
    EXPECT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    // The version mismatch would be reported in errors, so an empty list shows the statement was
    // never parsed.
    EXPECT_TRUE(probe->errors.isEmpty()) << probe->errors.join('\n').toStdString();
    EXPECT_EQ(probe->messages.last(), "Could not verify the product ini file. Aborting");
}
