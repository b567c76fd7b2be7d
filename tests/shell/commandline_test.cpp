/*
 * Tests how CommandLine sorts the updater's arguments into a form, a step, a client index and a
 * version text, how the first step builds the arguments it hands to the second, and how the
 * argument file "vm3clientupdateargs" in the sandbox's temp directory stands in for a short line.
 * The fixture's sandbox holds that file between the writes of a test and the reads that follow.
 * readArgumentFile accepts only a plain file that this user made and that no one else may write.
 * The CommandLine constructor consults the file only when the given list is empty or holds just
 * the program name.
 */
#include "commandline.h"
#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using vm3test::Sandbox;

namespace {

class CommandLineTest : public ::testing::Test
{
protected:
    // Every test writes into the sandbox, so an invalid sandbox stops the test before anything is
    // written.
    void SetUp() override { ASSERT_TRUE(sandbox.isValid()); }

    void writeArgumentFile(const QByteArray &content)
    {
        // This is the path that readArgumentFile and the CommandLine constructor read in the tests
        // below.
        Sandbox::writeFile(sandbox.tempDir() + "/vm3clientupdateargs", content);
    }

    Sandbox sandbox;
};

} // namespace

TEST_F(CommandLineTest, FormsOfTheGrammar)
{
    using Form = CommandLine::Form;
    const struct {
        QStringList arguments;
        Form form;
        UpdateStep step;
        int clientIndex;
        QString versionText;
        bool own;
    } cases[] = {
        {{"prog", "--nouser"}, Form::StepOption, UpdateStep::Updater, -1, "", true},
        {{"prog", "--clientupdate", "ignored"}, Form::StepOption, UpdateStep::Client, -1, "", true},
        {{"prog", "--clientupdate", "client_macosx", "12"}, Form::StepOption, UpdateStep::Client, 2, "", true},
        {{"prog", "--nouser", "t", "12", "#"}, Form::StepOption, UpdateStep::Updater, 2, "", true},
        {{"prog", "--nouser", "t", "12", "1.2"}, Form::StepOption, UpdateStep::Updater, 2, "1.2", true},
        {{"prog", "--clientupdate", "t", "12", "1.2", "--handed-over"},
         Form::StepOption,
         UpdateStep::Client,
         2,
         "1.2",
         false},
        {{"prog", "--clientupdate", "t", "12", "1.2", "other"}, Form::StepOption, UpdateStep::Client, 2, "1.2", true},
        {{"prog", "mytype", "55"}, Form::ClientArguments, UpdateStep::Updater, 1, "", true},
        {{"prog", "mytype", "55", "5.5"}, Form::Unrecognised, UpdateStep::Updater, -1, "", true},
        {{"prog", "--CLIENTUPDATE"}, Form::Unrecognised, UpdateStep::Updater, -1, "", true},
        // Without an argument file an empty line stays empty, and is not the person's.
        {{"prog"}, Form::Empty, UpdateStep::Updater, -1, "", false},
    };
    // Only the exact lowercase "--nouser" (Updater) or "--clientupdate" (Client) selects
    // StepOption. With a type and a number after it, clientIndex is 2 and the fifth item is the
    // version text, where "#" means none. A trailing "--handed-over" makes the line not the
    // person's own; any other trailing word does not. Without an option, exactly two words give
    // ClientArguments with clientIndex 1, and three give Unrecognised.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLine line(c.arguments);
        EXPECT_EQ(line.form(), c.form);
        EXPECT_EQ(line.step(), c.step);
        EXPECT_EQ(line.clientIndex(), c.clientIndex);
        EXPECT_EQ(line.versionText(), c.versionText);
        EXPECT_EQ(line.isOwn(), c.own);
    }
}

// What the first step hands over, the second step reads back as asked.
TEST_F(CommandLineTest, SecondStepReadsWhatTheFirstHandsOver)
{
    const struct {
        int version;
        QString versionText;
        bool fromCommandLine;
        QStringList expected;
    } cases[] = {
        {12, "1.2 beta", true, {"--clientupdate", "client_macosx", "12", "1.2 beta"}},
        {12, "", true, {"--clientupdate", "client_macosx", "12", "#"}},
        {4711, "", false, {"--clientupdate", "client_macosx", "4711", "#", "--handed-over"}},
        {7, "3.1 'q' $(x)", false, {"--clientupdate", "client_macosx", "7", "3.1 'q' $(x)", "--handed-over"}},
    };
    for (const auto &c : cases) {
        // The arguments always name the client step and its default type. An empty version text is
        // written as "#", and "--handed-over" is added only when the version did not come from the
        // command line. Text holding quotes and "$(x)" stays one list element and reads back
        // unchanged.
        const QStringList arguments = CommandLine::secondStepArguments(c.version, c.versionText, c.fromCommandLine);
        EXPECT_EQ(arguments, c.expected);
        const CommandLine line(QStringList{"prog"} + arguments);
        EXPECT_EQ(line.form(), CommandLine::Form::StepOption);
        EXPECT_EQ(line.step(), UpdateStep::Client);
        ASSERT_EQ(line.clientIndex(), 2);
        EXPECT_EQ(line.arguments()[2], CommandLine::defaultClientType(UpdateStep::Client));
        EXPECT_EQ(line.arguments()[3].toInt(), c.version);
        EXPECT_EQ(line.versionText(), c.versionText);
        EXPECT_EQ(line.isOwn(), c.fromCommandLine);
    }
}

TEST_F(CommandLineTest, ArgumentFileRules)
{
    const struct {
        const char *what;
        QByteArray content;
        QStringList expected;
    } cases[] = {
        {"entries", "--clientupdate\nclient_macosx\n42\n", {"", "--clientupdate", "client_macosx", "42"}},
        {"empty entries dropped", "\n\na\n\n\nb", {"", "a", "b"}},
        {"carriage returns kept", "a\r\nb\r\n", {"", "a\r", "b\r"}},
        {"cut at the first NUL", QByteArray("a\nb\0c\nd", 7), {"", "a", "b"}},
        {"NUL first", QByteArray("\0a\nb", 4), {""}},
        {"Latin-1", "\xe9t\xe9\n", {"", QString::fromUtf8("\xc3\xa9t\xc3\xa9")}},
        {"empty file", "", {""}},
    };
    // The result starts with an empty string in place of the program name. Empty lines are
    // dropped, "\r" is kept, everything from the first NUL on is ignored, and bytes are read as
    // Latin-1, so 0xe9 becomes é.
    for (const auto &c : cases) {
        writeArgumentFile(c.content);
        EXPECT_EQ(CommandLine::readArgumentFile(), c.expected) << c.what;
    }

    QFile::remove(sandbox.tempDir() + "/vm3clientupdateargs");
    // A missing file gives an empty list rather than {""}, so a caller can tell no file from an
    // empty one. A directory at the same path reads the same way.
    EXPECT_EQ(CommandLine::readArgumentFile(), QStringList()) << "missing file";
    ASSERT_TRUE(QDir().mkpath(sandbox.tempDir() + "/vm3clientupdateargs"));
    EXPECT_EQ(CommandLine::readArgumentFile(), QStringList()) << "unreadable file";
}

TEST_F(CommandLineTest, ArgumentFileNotOfThisUsersOwnMakingIsIgnored)
{
    const QString path = sandbox.tempDir() + "/vm3clientupdateargs";
    const QByteArray content = "--nouser\nupdate_macosx\n1\n";
    const QString own = Sandbox::writeFile(sandbox.root() + "/own-args", content);
    const struct {
        const char *what;
        std::function<bool()> plant;
    } cases[] = {
        {"writable by others",
         [&] { return QFile::copy(own, path) && ::chmod(QFile::encodeName(path).constData(), 0666) == 0; }},
        {"writable by the group",
         [&] { return QFile::copy(own, path) && ::chmod(QFile::encodeName(path).constData(), 0620) == 0; }},
        {"a link to a file of ours", [&] { return QFile::link(own, path); }},
        {"a pipe", [&] { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }},
        {"of another user",
         [&] {
             // Changing the owner works only as root; as any other user the plant returns false
             // and the case is skipped.
             return ::geteuid() == 0 && QFile::copy(own, path) &&
                    ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
         }},
    };
    // Each plant leaves something at the path that the reader must refuse: a file others or the
    // group may write, a symlink even to our own file, a pipe, or another user's file.
    for (const auto &c : cases) {
        QFile::remove(path);
        if (!c.plant()) {
            EXPECT_NE(::geteuid(), 0u) << c.what << ": only the other user's file needs root";
            continue;
        }
        EXPECT_EQ(CommandLine::readArgumentFile(), QStringList()) << c.what;
    }
}

TEST_F(CommandLineTest, ArgumentFileStandsInForAShortLineOnly)
{
    writeArgumentFile("--clientupdate\nclient_macosx\n42\n");
    // An empty list and a program name alone are both replaced by the file's entries, led by an
    // empty program name.
    for (const QStringList &arguments : {QStringList{"prog"}, QStringList{}}) {
        const CommandLine line(arguments);
        EXPECT_EQ(line.arguments(), (QStringList{"", "--clientupdate", "client_macosx", "42"}));
        EXPECT_FALSE(line.isOwn()) << "an argument file is never the person's own line";
    }
    // A line with any argument of its own ignores the file, even though the file is still present.
    EXPECT_EQ(CommandLine({"prog", "--nouser"}).arguments(), (QStringList{"prog", "--nouser"}));
}
