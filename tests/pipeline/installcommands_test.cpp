// Install commands: processes started from the temporary directory whose
// exit codes decide success, failure or a reboot request.
#include "configuration.h"
#include "mainwindow.h"
#include "prepostinstalllisttaskspecification.h"
#include "prepostinstalltaskspecification.h"
#include "sha512.h"
#include "signingtools.h"
#include "taskprobe.h"
#include "testconfiguration.h"
#include "updatelists.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

// The main window, counting the reboot questions it is asked instead of
// showing them and keeping the event loop running.
class RebootCounter : public MainWindow
{
public:
    using MainWindow::MainWindow;
    int requests = 0;

protected:
    QMessageBox::StandardButton askQuestion(const QString &, const QString &, QMessageBox::StandardButton) override
    {
        ++requests;
        return QMessageBox::No;
    }
    void exitEventLoop(int) override {}
};

InstallCommand command(const QString &name, bool required, const QStringList &args = {})
{
    InstallCommand c;
    c.name = name;
    c.args = args;
    c.required = required;
    return c;
}

class InstallCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Config = makeConfiguration(1, 7, m_Dir.path(), m_Dir.path(), "http://127.0.0.1:1/");
        // The answered question leaves its marker file in the system
        // temporary folder: here the test's own.
        m_OldTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(m_Dir.path()));
        m_Window = std::make_unique<RebootCounter>(m_Config.get());
    }
    void TearDown() override
    {
        m_Window.reset();
        qputenv("TMPDIR", m_OldTmpDir);
    }

    QString path(const QString &name) const { return m_Config->tempDir() + "/" + name; }

    // A shell script in the temporary directory, ready to run.
    // The product ini lists it with its SHA-512 unless told otherwise.
    void addScript(const QString &name, const QByteArray &body)
    {
        const QByteArray content = "#!/bin/sh\n" + body + "\n";
        ASSERT_TRUE(writeBytes(path(name), content));
        ASSERT_TRUE(QFile::setPermissions(path(name), QFile::permissions(path(name)) | QFile::ExeOwner));
        m_Published[name] = Sha512::hexOf(content);
    }

    // Commands without hashes get those of the published scripts.
    qint32 runList(QList<InstallCommand> *commands, QStringList *messages)
    {
        for (InstallCommand &c : *commands) {
            if (c.hashes.isEmpty() && m_Published.contains(c.name))
                c.hashes = QStringList{m_Published[c.name]};
        }
        return runTask(new PrePostInstallListTaskSpecification(commands, m_Config.get(), &m_Owner, 0.1), messages);
    }

    QTemporaryDir m_Dir;
    std::unique_ptr<Configuration> m_Config;
    QByteArray m_OldTmpDir;
    std::unique_ptr<RebootCounter> m_Window;
    QObject m_Owner;
    QHash<QString, QString> m_Published;
};

} // namespace

TEST_F(InstallCommandsTest, EmptyListFinishesAtOnceWithoutText)
{
    QList<InstallCommand> commands;
    QStringList messages;
    EXPECT_EQ(runList(&commands, &messages), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(messages, QStringList());
}

TEST_F(InstallCommandsTest, CommandsRunInOrderWithPrefixedArgumentsAndPassOnARebootRequest)
{
    addScript("first.sh", "for a in \"$@\"; do echo \"$a\" >> \"$(dirname \"$0\")/ran\"; done");
    addScript("reboot.sh", "echo reboot >> \"$(dirname \"$0\")/ran\"; exit 1010");
    addScript("last.sh", "echo last >> \"$(dirname \"$0\")/ran\"");
    QList<InstallCommand> commands = {command("first.sh", true, {"a", "b=c"}), command("reboot.sh", true),
                                      command("last.sh", true)};
    QStringList messages;
    EXPECT_EQ(runList(&commands, &messages), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readBytes(path("ran")), QByteArray("--a\n--b=c\nreboot\nlast\n"));
    EXPECT_EQ(messages,
              QStringList({"Starting install condition", "Starting first.sh", "first.sh completed sucessfully",
                           "Starting reboot.sh", "reboot.sh completed sucessfully, reboot required", "Starting last.sh",
                           "last.sh completed sucessfully"}));
    EXPECT_EQ(m_Window->requests, 1);
    EXPECT_TRUE(QFile::exists(path("vm3_force_update_check")));
}

TEST_F(InstallCommandsTest, RebootRequestWithoutAWindowGoesNowhere)
{
    m_Window.reset();
    ASSERT_EQ(MainWindow::instance(), nullptr);
    addScript("reboot.sh", "exit 1010");
    QList<InstallCommand> commands = {command("reboot.sh", true)};
    QStringList messages;
    EXPECT_EQ(runList(&commands, &messages), TaskSpecification::TASK_FINISHED);
    EXPECT_FALSE(QFile::exists(path("vm3_force_update_check")));
}

// A failing command fails the list only when it is required; an optional one
// leaves its texts and the list goes on with the next command.
TEST_F(InstallCommandsTest, FailedCommandFailsTheListOnlyWhenRequired)
{
    addScript("exit1.sh", "exit 1");
    addScript("exit2.sh", "exit 2");
    addScript("crash.sh", "kill -SEGV $$");
    addScript("next.sh", "echo next >> \"$(dirname \"$0\")/ran\"");
    struct Case {
        const char *name;
        QStringList texts; // between "Starting <name>" and the next command's texts
    };
    const Case cases[] = {
        {"exit1.sh", {"Failed to complete exit1.sh, exit code: 1"}},
        {"exit2.sh", {}},
        {"crash.sh", {}},
        {"missing.sh", {"Failed to start missing.sh: "}},
    };
    for (const Case &c : cases) {
        for (const bool required : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (required ? " required" : " optional"));
            QFile::remove(path("ran"));
            QList<InstallCommand> commands = {command(c.name, required), command("next.sh", true)};
            QStringList messages;
            const qint32 state = runList(&commands, &messages);

            QStringList expected = QStringList({"Starting install condition", QString("Starting ") + c.name}) + c.texts;
            if (!required)
                expected << "Starting next.sh"
                         << "next.sh completed sucessfully";
            // The process's own error text follows a failed start.
            if (c.texts.size() == 1 && c.texts[0].endsWith(": ") && messages.size() > 2) {
                EXPECT_GT(messages[2].size(), c.texts[0].size()) << "the start failure names its reason";
                messages[2] = messages[2].left(c.texts[0].size());
            }
            EXPECT_EQ(messages, expected);
            EXPECT_EQ(state, required ? TaskSpecification::TASK_FAILED : TaskSpecification::TASK_FINISHED);
            EXPECT_EQ(QFile::exists(path("ran")), !required) << "a failed required command stops the list";
            EXPECT_EQ(m_Window->requests, 0);
        }
    }
}

// A command file in the temporary directory runs only when its content is
// one the product ini names for it: a tampered or unlisted file is refused,
// failing the list when required and skipped when optional.
TEST_F(InstallCommandsTest, OnlyAFileWithTheHashOfTheIniRuns)
{
    addScript("run.sh", "echo ran >> \"$(dirname \"$0\")/ran\"");
    const QString published = m_Published["run.sh"];
    const QString other = Sha512::hexOf("#!/bin/sh\necho something else\n");
    addScript("next.sh", "echo next >> \"$(dirname \"$0\")/next\"");
    struct Case {
        const char *what;
        QStringList hashes;
        bool runs;
    };
    const QList<Case> cases{
        {"the ini's hash", {published}, true},
        {"in capitals", {published.toUpper()}, true},
        {"one of two lines naming the file", {other, published}, true},
        {"another content's hash", {other}, false},
        {"not listed in the ini", {}, false},
        {"an empty hash", {QString()}, false},
    };
    for (const Case &c : cases) {
        for (const bool required : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (required ? " required" : " optional"));
            QFile::remove(path("ran"));
            QFile::remove(path("next"));
            InstallCommand run = command("run.sh", required);
            run.hashes = c.hashes;
            if (c.hashes.isEmpty())
                m_Published.remove("run.sh"); // listed nowhere: no hash at all
            QList<InstallCommand> commands = {run, command("next.sh", true)};
            QStringList messages;
            const qint32 state = runList(&commands, &messages);
            m_Published["run.sh"] = published;
            EXPECT_EQ(QFile::exists(path("ran")), c.runs);
            if (c.runs) {
                EXPECT_EQ(state, TaskSpecification::TASK_FINISHED);
                continue;
            }
            EXPECT_TRUE(messages.contains("run.sh does not match the product ini and is not run"))
                << messages.join('\n').toStdString();
            EXPECT_EQ(state, required ? TaskSpecification::TASK_FAILED : TaskSpecification::TASK_FINISHED);
            EXPECT_EQ(QFile::exists(path("next")), !required);
        }
    }
}
