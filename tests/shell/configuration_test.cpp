/*
 * Checks how Configuration settles the update step, client type, target version and channel from a
 * command line, an argument file in the temporary folder and update.ini files, and when it asks a
 * version server instead. Each test points a fresh Configuration at the fixture's local
 * TestHttpServer, records its ready, fatalError and updateQueryFailed signals with QSignalSpy, and
 * then reads its getters. A version query counts as running while the configuration has an
 * UpdateChecker child. The Sandbox supplies the folders and environment the tests write into, and
 * later tests cover creating the temporary working folder and reading network settings.
 */
#include "commandline.h"
#include "configuration.h"
#include "httpdownloader.h"
#include "installationpaths.h"
#include "sandbox.h"
#include "signalwait.h"
#include "testhttpserver.h"
#include "updatechecker.h"
#include "versionsanswer.h"
#include "workingarea.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <memory>

using vm3test::HttpResponse;
using vm3test::Sandbox;

namespace {

// Base URL the channel tests expect whenever no alpha URL is configured; stable and beta share it.
const QString kDefaultBaseUrl = QStringLiteral("http://") + VM3_IMAGE_SERVER_HOST + "/updater-images/client/";

class ConfigurationTest : public ::testing::Test
{
protected:
    // Runs once, before any configuration of the suite can start a version query.
    static void SetUpTestSuite() { registerUpdateVersionsMetaType(); }

    void SetUp() override
    {
        // Both checks are fatal: without the sandbox folders or a listening server no case below
        // means anything.
        ASSERT_TRUE(sandbox.isValid());
        ASSERT_TRUE(server.listen());
        // Every test starts with one answer holding all three channels, so an expected version
        // tells which entry was taken: 500 "5.0" for stable, 600 "6.0 beta" for beta, 700 "7.0a"
        // for alpha.
        serveAnswer(vm3test::encodeVersionsAnswer(
            1, {{"stable", 500, "5.0"}, {"beta", 600, "6.0 beta"}, {"alpha", 700, "7.0a"}}));
    }

    void TearDown() override
    {
        // A query still under way would outlive the test otherwise.
        EXPECT_TRUE(vm3test::waitUntil([] { return HTTPDownloader::liveCount() == 0; }));
    }

    // The path must match the one makeConfiguration sets; routing this path again replaces the
    // answer for every configuration made afterwards.
    void serveAnswer(const QByteArray &answer) { server.route("/vm3-client-2", HttpResponse::ok(answer)); }

    // A configuration whose version query goes to the test server.
    std::unique_ptr<Configuration> makeConfiguration()
    {
        auto config = std::make_unique<Configuration>();
        // Must come before parseCommandLineOptions, because parsing starts the query at once when
        // no version is given (queryStarted is already true right after it).
        config->setVersionServerUrl(server.url("/vm3-client-2"));
        return config;
    }

    // The installation folder's update.ini; ChannelSelection shows it is read only when the
    // configuration folder has none.
    void writeInstallIni(const QByteArray &content) { Sandbox::writeFile(sandbox.baseDir() + "/update.ini", content); }
    void writeConfigIni(const QByteArray &content) { Sandbox::writeFile(sandbox.configDir() + "/update.ini", content); }
    void writeArgumentFile(const QByteArray &content)
    {
        // Its lines stand for the entries after the program name when the real command line has
        // nothing after it.
        Sandbox::writeFile(sandbox.tempDir() + "/vm3clientupdateargs", content);
    }

    // Only meaningful right after parsing: the checker is gone once it has answered (see
    // BetaChannelTakesTheBetaEntryOfTheAnswer).
    static bool queryStarted(const Configuration &config) { return config.findChild<UpdateChecker *>() != nullptr; }

    Sandbox sandbox;
    vm3test::TestHttpServer server;
};

// Signals of one configuration, recorded.
struct Signals {
    // The spies record from construction on, so a Signals must exist before the call that emits;
    // anything emitted earlier is lost.
    explicit Signals(Configuration *config)
        : ready(config, &Configuration::ready), fatal(config, &Configuration::fatalError),
          queryFailed(config, &Configuration::updateQueryFailed)
    {}

    QStringList fatalTexts() const
    {
        // First argument of every fatalError emission, in order; an empty list means none was
        // emitted.
        QStringList texts;
        for (const auto &args : fatal)
            texts << args.value(0).toString();
        return texts;
    }

    QSignalSpy ready;
    QSignalSpy fatal;
    QSignalSpy queryFailed;
};

// The rows give the accepted forms. --clientupdate selects the client step with default type
// client_macosx; --nouser or no option selects the updater step with update_macosx. After an
// option, entries 2 and 3 are type and version, entry 4 the display text ("#" meaning none), and
// later entries are ignored; with no option, exactly two entries, type and version, are accepted.
// Any other shape keeps the defaults and starts a query, which then yields the stable 500 "5.0".
TEST_F(ConfigurationTest, CommandLineGrammar)
{
    const struct {
        const char *what;
        QStringList arguments;
        UpdateStep clientUpdate;
        QString clientType;
        int version; // the answer's 500 when a query runs
        QString versionString;
        bool query;
    } cases[] = {
        {"no arguments", {"prog"}, UpdateStep::Updater, "update_macosx", 500, "5.0", true},
        {"client step alone", {"prog", "--clientupdate"}, UpdateStep::Client, "client_macosx", 500, "5.0", true},
        {"updater step alone", {"prog", "--nouser"}, UpdateStep::Updater, "update_macosx", 500, "5.0", true},
        {"one argument after the option",
         {"prog", "--clientupdate", "ignored"},
         UpdateStep::Client,
         "client_macosx",
         500,
         "5.0",
         true},
        {"type and version",
         {"prog", "--clientupdate", "client_macosx", "123"},
         UpdateStep::Client,
         "client_macosx",
         123,
         "",
         false},
        {"display text",
         {"prog", "--nouser", "custom", "77", "7.7 beta"},
         UpdateStep::Updater,
         "custom",
         77,
         "7.7 beta",
         false},
        {"placeholder text",
         {"prog", "--nouser", "update_macosx", "77", "#"},
         UpdateStep::Updater,
         "update_macosx",
         77,
         "",
         false},
        {"entries after the fifth",
         {"prog", "--nouser", "t", "78", "7.8", "x", "y"},
         UpdateStep::Updater,
         "t",
         78,
         "7.8",
         false},
        {"type and version without option", {"prog", "mytype", "55"}, UpdateStep::Updater, "mytype", 55, "", false},
        {"version 0 without option", {"prog", "mytype", "0"}, UpdateStep::Updater, "mytype", 0, "", false},
        {"version 0 after an option",
         {"prog", "--clientupdate", "client_macosx", "0"},
         UpdateStep::Client,
         "client_macosx",
         500,
         "5.0",
         true},
        {"three arguments without option",
         {"prog", "a", "b", "c"},
         UpdateStep::Updater,
         "update_macosx",
         500,
         "5.0",
         true},
        {"one argument without option", {"prog", "only"}, UpdateStep::Updater, "update_macosx", 500, "5.0", true},
        {"options are case-sensitive",
         {"prog", "--CLIENTUPDATE"},
         UpdateStep::Updater,
         "update_macosx",
         500,
         "5.0",
         true},
        {"empty list", {}, UpdateStep::Updater, "update_macosx", 500, "5.0", true},
    };
    // Note the two rows with version 0: without an option 0 is kept as the version and no query
    // runs, while after an option it starts a query.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto config = makeConfiguration();
        Signals spies(config.get());
        // ASSERT ends the remaining rows too, so a parse failure is reported once, with this row's
        // trace.
        ASSERT_TRUE(config->parseCommandLineOptions(c.arguments));
        EXPECT_EQ(config->clientUpdate(), c.clientUpdate);
        EXPECT_EQ(config->clientType(), c.clientType);
        EXPECT_EQ(queryStarted(*config), c.query);
        EXPECT_EQ(config->isReady(), !c.query) << "a running query leaves the configuration incomplete";
        if (c.query) {
            // Until the answer arrives the version stays 0 and the configuration is not ready;
            // ready() follows once the stable entry is taken.
            EXPECT_EQ(config->newVersion(), 0);
            ASSERT_TRUE(vm3test::waitForCount(spies.ready, 1));
            EXPECT_TRUE(config->isReady());
        }
        EXPECT_EQ(config->newVersion(), c.version);
        EXPECT_EQ(config->newVersionString(), c.versionString);
        EXPECT_TRUE(spies.fatal.isEmpty());
        // channelBaseUrl is read through the class, so one value is shared by every configuration;
        // without any update.ini, parsing leaves it at the default.
        EXPECT_EQ(config->channel(), Configuration::Channel::Stable);
        EXPECT_EQ(Configuration::channelBaseUrl(), kDefaultBaseUrl);
    }
}

// Version entries must be whole numbers: "12x", "abc", an empty entry and "1.5" are all refused,
// and the fatal text shows the entry as given, in brackets.
TEST_F(ConfigurationTest, RejectedCommandLinesNameTheProblem)
{
    const struct {
        QStringList arguments;
        QString fatal;
    } cases[] = {
        {{"prog", "--clientupdate", "client_macosx", "12x"}, "Invalid version nr (12x)"},
        {{"prog", "mytype", "abc"}, "Invalid version nr (abc)"},
        {{"prog", "--nouser", "t", ""}, "Invalid version nr ()"},
        {{"prog", "--nouser", "t", "1.5", "text"}, "Invalid version nr (1.5)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        auto config = makeConfiguration();
        Signals spies(config.get());
        // A refused line returns false, emits exactly one fatal error and starts no query, leaving
        // the configuration not ready.
        EXPECT_FALSE(config->parseCommandLineOptions(c.arguments));
        EXPECT_EQ(spies.fatalTexts(), QStringList{c.fatal});
        EXPECT_FALSE(config->isReady());
        EXPECT_FALSE(queryStarted(*config));
    }
}

// The index names the type entry and the version follows it: with {"prog", "x", "t", "9"} and
// index 2 the type is "t" and the version 9.
TEST_F(ConfigurationTest, MissingClientArgumentsAreFatal)
{
    auto config = makeConfiguration();
    Signals spies(config.get());
    EXPECT_FALSE(config->takeClientArguments({"prog"}, 1));
    // The type is kept even though the call fails for want of a version.
    EXPECT_FALSE(config->takeClientArguments({"prog", "mytype"}, 1));
    EXPECT_EQ(config->clientType(), "mytype");
    EXPECT_EQ(spies.fatalTexts(), (QStringList{"No client type specified", "No client version specified"}));
    EXPECT_TRUE(config->takeClientArguments({"prog", "x", "t", "9"}, 2));
    EXPECT_EQ(config->newVersion(), 9);
}

TEST_F(ConfigurationTest, ArgumentFileStandsInForAnEmptyCommandLine)
{
    // Four lines, one entry each, the last keeping its inner space: the same as --clientupdate
    // client_macosx 42 "4.2 final" typed on the command line.
    writeArgumentFile("--clientupdate\nclient_macosx\n42\n4.2 final\n");
    // A lone program name and an empty list both count as an empty command line.
    for (const QStringList &arguments : {QStringList{"prog"}, QStringList{}}) {
        auto config = makeConfiguration();
        ASSERT_TRUE(config->parseCommandLineOptions(arguments));
        EXPECT_EQ(config->clientUpdate(), UpdateStep::Client);
        EXPECT_EQ(config->clientType(), "client_macosx");
        EXPECT_EQ(config->newVersion(), 42);
        EXPECT_EQ(config->newVersionString(), "4.2 final");
        EXPECT_TRUE(config->isReady());
    }

    // A real command line wins over the file.
    auto config = makeConfiguration();
    Signals spies(config.get());
    // --nouser alone gives no version, so a query starts instead of the file's 42 being used.
    ASSERT_TRUE(config->parseCommandLineOptions({"prog", "--nouser"}));
    EXPECT_EQ(config->clientUpdate(), UpdateStep::Updater);
    EXPECT_TRUE(queryStarted(*config));
    ASSERT_TRUE(vm3test::waitForCount(spies.ready, 1));
}

// versionFromCommandLine is true only for a version typed on the command line; the same 42 from
// the argument file, or with CommandLine::kHandOverOption appended, does not count.
TEST_F(ConfigurationTest, OnlyThePersonsOwnCommandLineMayAskForAnOlderVersion)
{
    // The file's "#" means no display text, as it does on the command line.
    writeArgumentFile("--clientupdate\nclient_macosx\n42\n#\n");
    const struct {
        QStringList arguments;
        bool own;
    } cases[] = {
        {{"prog", "--nouser", "update_macosx", "42"}, true},
        {{"prog", "client_macosx", "42"}, true},
        {{"prog", "--clientupdate", "client_macosx", "42", "#"}, true},
        {{"prog", "--clientupdate", "client_macosx", "42", "#", CommandLine::kHandOverOption}, false},
        {{"prog"}, false}, // the argument file's
    };
    for (const auto &c : cases) {
        auto config = makeConfiguration();
        ASSERT_TRUE(config->parseCommandLineOptions(c.arguments));
        EXPECT_EQ(config->newVersion(), 42) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(config->versionFromCommandLine(), c.own) << c.arguments.join(' ').toStdString();
    }
}

TEST_F(ConfigurationTest, ArgumentFileWithWindowsLineEndsIsNotUnderstood)
{
    // "--clientupdate\r" is no option, and four entries match no other form.
    writeArgumentFile("--clientupdate\r\nclient_macosx\r\n42\r\n");
    auto config = makeConfiguration();
    Signals spies(config.get());
    // Parsing still succeeds: the defaults stay and a query starts, as for any shape that matches
    // no form.
    ASSERT_TRUE(config->parseCommandLineOptions({"prog"}));
    EXPECT_EQ(config->clientUpdate(), UpdateStep::Updater);
    EXPECT_EQ(config->clientType(), "update_macosx");
    EXPECT_TRUE(queryStarted(*config));
    ASSERT_TRUE(vm3test::waitForCount(spies.ready, 1));
}

// The rows trace the precedence: an alpha URL beats beta=true, a true beta or Beta key selects
// beta, and alphaRevno becomes the version. A file in the configuration folder, once present, is
// the only one read, even when it has no [Channel] group.
TEST_F(ConfigurationTest, ChannelSelection)
{
    using Channel = Configuration::Channel;
    const struct {
        const char *what;
        QByteArray configIni;  // null: no file in the configuration directory
        QByteArray installIni; // null: no file in the installation folder
        Channel channel;
        // The alpha URL ends in exactly one slash: ".../img" becomes ".../img/", while ".../img/"
        // stays as it is.
        QString baseUrl;
        // alphaRevno when set, 0 otherwise, since getUpdateChannel alone never queries.
        int version;
    } cases[] = {
        {"no file anywhere", QByteArray(), QByteArray(), Channel::Stable, kDefaultBaseUrl, 0},
        {"stable in the installation", QByteArray(), "[Channel]\nbeta=false\n", Channel::Stable, kDefaultBaseUrl, 0},
        {"beta in the installation", QByteArray(), "[Channel]\nbeta=true\n", Channel::Beta, kDefaultBaseUrl, 0},
        {"Beta in the installation", QByteArray(), "[Channel]\nbeta=false\nBeta=true\n", Channel::Beta, kDefaultBaseUrl,
         0},
        {"alpha gets a slash", QByteArray(), "[Channel]\nalpha=http://alpha.example/img\nbeta=true\n", Channel::Alpha,
         "http://alpha.example/img/", 0},
        {"alpha keeps its slash", QByteArray(), "[Channel]\nalpha=http://alpha.example/img/\nalphaRevno=31\n",
         Channel::Alpha, "http://alpha.example/img/", 31},
        {"configuration directory first", "[Channel]\nbeta=true\n", "[Channel]\nalpha=http://alpha.example/\n",
         Channel::Beta, kDefaultBaseUrl, 0},
        {"configuration file without channel group", "[update]\nstreams=2\n", "[Channel]\nbeta=true\n", Channel::Stable,
         kDefaultBaseUrl, 0},
        {"alpha from the configuration directory", "[Channel]\nalpha=http://user.example/a\nalphaRevno=8\n",
         QByteArray(), Channel::Alpha, "http://user.example/a/", 8},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh folders per case: the settings class caches files by path.
        const QString caseDir = sandbox.root() + "/case" + QString::number(index++);
        // Both folders are redirected per case and stay redirected for the rest of the test.
        sandbox.setEnv("VM3_CONFIG_DIR", (caseDir + "/config").toUtf8());
        setUpdaterBaseDirOverride(caseDir + "/base");
        if (!c.configIni.isNull())
            Sandbox::writeFile(caseDir + "/config/update.ini", c.configIni);
        if (!c.installIni.isNull())
            Sandbox::writeFile(caseDir + "/base/update.ini", c.installIni);
        Configuration config;
        // Called directly, without parsing a command line, so no query runs and the version can
        // only come from alphaRevno.
        config.getUpdateChannel();
        EXPECT_EQ(config.channel(), c.channel);
        EXPECT_EQ(Configuration::channelBaseUrl(), c.baseUrl);
        EXPECT_EQ(config.newVersion(), c.version);
    }
}

// configDir() takes VM3_CONFIG_DIR with exactly one trailing separator; when the variable is unset
// or empty, it falls back to the user's data folder under the sandbox home.
TEST_F(ConfigurationTest, ConfigurationDirectoryFallsBackToTheUsersDataLocation)
{
    EXPECT_EQ(configDir(), sandbox.configDir() + "/") << "a separator is appended";
    sandbox.setEnv("VM3_CONFIG_DIR", sandbox.configDir().toUtf8() + "/");
    EXPECT_EQ(configDir(), sandbox.configDir() + "/");

    const QString userDir = sandbox.homeDir() + "/.local/share/Velmorine 3/";
    // A null value unsets the variable and "" sets it empty; both lead to the fallback.
    for (const QByteArray &unset : {QByteArray(), QByteArray("")}) {
        sandbox.setEnv("VM3_CONFIG_DIR", unset);
        EXPECT_EQ(configDir(), userDir);
    }
    // An update.ini in the fallback folder is read like any other, here with the capitalised Beta
    // key.
    Sandbox::writeFile(userDir + "update.ini", "[Channel]\nBeta=true\n");
    Configuration config;
    config.getUpdateChannel();
    EXPECT_EQ(config.channel(), Configuration::Channel::Beta);
}

// A configured alphaRevno wins over every command-line version, even one that is not a number, or
// 0: there is no fatal error and no query, and the version is 123. Only the client type still
// comes from the arguments.
TEST_F(ConfigurationTest, AlphaRevnoTakesPrecedence)
{
    writeInstallIni("[Channel]\nalpha=http://alpha.example/img\nalphaRevno=123\n");
    const struct {
        QStringList arguments;
        QString clientType;
    } cases[] = {
        {{"prog", "--clientupdate", "client_macosx", "456"}, "client_macosx"},
        {{"prog", "mytype", "not a number"}, "mytype"},
        {{"prog"}, "update_macosx"},
        {{"prog", "--clientupdate", "client_macosx", "0"}, "client_macosx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        auto config = makeConfiguration();
        Signals spies(config.get());
        ASSERT_TRUE(config->parseCommandLineOptions(c.arguments));
        EXPECT_EQ(config->channel(), Configuration::Channel::Alpha);
        EXPECT_EQ(config->newVersion(), 123);
        EXPECT_EQ(config->clientType(), c.clientType);
        EXPECT_FALSE(queryStarted(*config));
        EXPECT_TRUE(config->isReady());
        EXPECT_TRUE(spies.fatal.isEmpty());
    }
    // No row reached the version server at all.
    EXPECT_EQ(server.requestCount(), 0);
}

// Without alphaRevno the alpha channel behaves like the others: a given version is used, and when
// none is given the query takes the alpha entry.
TEST_F(ConfigurationTest, AlphaWithoutRevnoUsesTheCommandLineOrAsksForTheAlphaVersion)
{
    writeInstallIni("[Channel]\nalpha=http://alpha.example/img\n");
    auto given = makeConfiguration();
    ASSERT_TRUE(given->parseCommandLineOptions({"prog", "--clientupdate", "client_macosx", "456"}));
    EXPECT_EQ(given->newVersion(), 456);

    auto asked = makeConfiguration();
    Signals spies(asked.get());
    ASSERT_TRUE(asked->parseCommandLineOptions({"prog"}));
    ASSERT_TRUE(vm3test::waitForCount(spies.ready, 1));
    EXPECT_EQ(asked->newVersion(), 700);
    EXPECT_EQ(asked->newVersionString(), "7.0a");
}

TEST_F(ConfigurationTest, BetaChannelTakesTheBetaEntryOfTheAnswer)
{
    writeInstallIni("[Channel]\nbeta=true\n");
    auto config = makeConfiguration();
    Signals spies(config.get());
    // A version of 0 after the option means "ask", but the given text is shown until the answer
    // replaces it with the beta entry's text.
    ASSERT_TRUE(config->parseCommandLineOptions({"prog", "--nouser", "t", "0", "shown until the answer"}));
    EXPECT_EQ(config->newVersionString(), "shown until the answer");
    ASSERT_TRUE(vm3test::waitForCount(spies.ready, 1));
    EXPECT_EQ(config->newVersion(), 600);
    EXPECT_EQ(config->newVersionString(), "6.0 beta");
    // The checker is gone once it answered; only one request and one ready().
    EXPECT_TRUE(vm3test::waitUntil([] { return HTTPDownloader::liveCount() == 0; }));
    EXPECT_EQ(spies.ready.count(), 1);
    // Counting by path counts only the version queries.
    EXPECT_EQ(server.requestCount("/vm3-client-2"), 1);
}

// There are two kinds of failure. A transport or format failure emits updateQueryFailed with a
// fixed text, while a readable answer that lacks the channel's entry or carries an impossible
// number emits fatalError. The -1 is reported as 4294967295, its unsigned 32-bit reading. In no
// row does ready() come, and the version stays 0.
TEST_F(ConfigurationTest, UnusableAnswersEndTheConfiguration)
{
    const struct {
        const char *what;
        HttpResponse response;
        QString fatal; // empty: the query counts as failed instead
    } cases[] = {
        {"server error", HttpResponse::withStatus(404), QString()},
        {"not a message", HttpResponse::ok("<html/>"), QString()},
        {"channel missing", HttpResponse::ok(vm3test::encodeVersionsAnswer(1, {{"beta", 600, "6"}})),
         "Update server returned no version"},
        {"number -1", HttpResponse::ok(vm3test::encodeVersionsAnswer(1, {{"stable", -1, "x"}})),
         "Update server returned invalid version nr (4294967295)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the fixture's answer for this row and the rows after it.
        server.route("/vm3-client-2", c.response);
        auto config = makeConfiguration();
        Signals spies(config.get());
        ASSERT_TRUE(config->parseCommandLineOptions({"prog"}));
        // Waits for whichever of the two signals the row produces; the checks below then tell
        // which one it was.
        ASSERT_TRUE(vm3test::waitUntil([&] { return !spies.fatal.isEmpty() || !spies.queryFailed.isEmpty(); }));
        EXPECT_TRUE(vm3test::waitUntil([] { return HTTPDownloader::liveCount() == 0; }));
        if (c.fatal.isEmpty()) {
            ASSERT_EQ(spies.queryFailed.count(), 1);
            EXPECT_EQ(spies.queryFailed.first().value(0).toString(),
                      "Failed to query latest client\nversion from update server.");
            EXPECT_TRUE(spies.fatal.isEmpty());
        } else {
            EXPECT_EQ(spies.fatalTexts(), QStringList{c.fatal});
            EXPECT_TRUE(spies.queryFailed.isEmpty());
        }
        EXPECT_TRUE(spies.ready.isEmpty());
        EXPECT_FALSE(config->isReady());
        EXPECT_EQ(config->newVersion(), 0);
    }
}

// Given folders are taken as they stand and nothing is created. With empty ones, a private working
// area is made, its first candidate velmorine_temp_0 becomes the temp folder, and the install
// folder defaults to the updater base folder plus "../".
TEST_F(ConfigurationTest, InitalizeStartTakesGivenDirectoriesOrDefaults)
{
    Configuration given;
    ASSERT_TRUE(given.initalizeStart("/given/temp", "/given/install"));
    EXPECT_EQ(given.tempDir(), "/given/temp");
    EXPECT_EQ(given.installDir(), "/given/install");
    EXPECT_FALSE(QFileInfo::exists(sandbox.tempDir() + "/velmorine_temp_0"));

    Configuration defaults;
    ASSERT_TRUE(defaults.initalizeStart(QString(), QString()));
    EXPECT_EQ(defaults.tempDir(), sandbox.workingArea() + "/velmorine_temp_0");
    EXPECT_TRUE(WorkingArea::isPrivateDirectory(defaults.tempDir()));
    EXPECT_TRUE(WorkingArea::isPrivateDirectory(sandbox.workingArea()));
    EXPECT_EQ(defaults.installDir(), updaterBaseDir() + "../");
    EXPECT_EQ(defaultInstallDir(), sandbox.baseDir() + "/../");
}

// Candidates are tried from 0 upward, and a name already taken, by a folder or a file, is skipped:
// here 0, 1 and 2 are taken, so 3 is made and 4 is never reached.
TEST_F(ConfigurationTest, CreateTempDirSkipsCandidatesThatExist)
{
    const QString prefix = sandbox.makeWorkingArea() + "/velmorine_temp_";
    ASSERT_TRUE(QDir().mkpath(prefix + "0"));
    ASSERT_TRUE(QDir().mkpath(prefix + "1"));
    Sandbox::writeFile(prefix + "2", "a file, not a folder");
    ASSERT_TRUE(QDir().mkpath(prefix + "4"));

    Configuration config;
    ASSERT_TRUE(config.createTempDir());
    EXPECT_EQ(config.tempDir(), prefix + "3");
    EXPECT_TRUE(QFileInfo(prefix + "3").isDir());
    EXPECT_TRUE(QFileInfo(prefix + "2").isFile());
    EXPECT_TRUE(QDir(prefix + "0").isEmpty()) << "existing candidates are left alone";
}

TEST_F(ConfigurationTest, CreateTempDirNeedsATemporaryFolder)
{
    // Qt reports no temporary folder at all when TMPDIR names none.
    sandbox.setEnv("TMPDIR", (sandbox.root() + "/not/there").toUtf8());
    Configuration config;
    Signals spies(&config);
    // initalizeStart emits the fatal error itself and leaves the temp folder empty.
    EXPECT_FALSE(config.initalizeStart(QString(), QString()));
    EXPECT_EQ(spies.fatalTexts(), QStringList{"Unable to get temp directory."});
    EXPECT_EQ(config.tempDir(), QString());
    // No part of the missing path is created.
    EXPECT_FALSE(QFileInfo::exists(sandbox.root() + "/not"));
}

// A thousand names taken directly in the shared temporary folder do not count: candidates are
// numbered inside the working area, where 0 is still free.
TEST_F(ConfigurationTest, CandidatesInTheSharedTemporaryFolderDoNotStopTheUpdate)
{
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(QDir().mkdir(sandbox.tempDir() + "/velmorine_temp_" + QString::number(i)));
    Configuration config;
    ASSERT_TRUE(config.createTempDir());
    EXPECT_EQ(config.tempDir(), sandbox.workingArea() + "/velmorine_temp_0");
}

// With 0 to 999 taken in the working area, creation stops after those thousand candidates and 1000
// is never tried.
TEST_F(ConfigurationTest, CreateTempDirGivesUpAfterAThousandCandidates)
{
    const QString prefix = sandbox.makeWorkingArea() + "/velmorine_temp_";
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(QDir().mkdir(prefix + QString::number(i)));
    // No leading zeros: "velmorine_temp_0999" is not a candidate.
    ASSERT_TRUE(QDir().mkdir(prefix + "0999"));

    Configuration config;
    Signals spies(&config);
    // A failed temp folder also leaves installDir empty, even though one was given: the install
    // folder is stored only after the temp folder exists.
    EXPECT_FALSE(config.initalizeStart(QString(), "/install"));
    EXPECT_EQ(spies.fatalTexts(), QStringList{"Unable to create temp directory."});
    EXPECT_EQ(config.tempDir(), QString());
    EXPECT_EQ(config.installDir(), QString());
    EXPECT_FALSE(QFileInfo::exists(prefix + "1000"));
}

TEST_F(ConfigurationTest, WithoutAPrivatePlaceNoSharedOneIsUsed)
{
    // A temporary folder that cannot hold the area: the user's cache folder
    // takes it instead.
    const QString blocker = Sandbox::writeFile(sandbox.root() + "/blocker", "x");
    sandbox.setEnv("TMPDIR", blocker.toUtf8());
    Configuration cached;
    ASSERT_TRUE(cached.createTempDir());
    // When TMPDIR names a file, the working area moves into the home's cache folder.
    EXPECT_EQ(cached.tempDir(), sandbox.homeDir() + "/.cache/velmorine-update/velmorine_temp_0");

    // Neither place private (the cache's area readable by all): a clear
    // failure, nothing made anywhere.
    sandbox.setEnv("HOME", QFile::encodeName(sandbox.root() + "/home2"));
    const QString shared = sandbox.root() + "/home2/.cache/velmorine-update";
    ASSERT_TRUE(QDir().mkpath(shared));
    // Owner rwx plus others r-x is mode 0705, which the fatal text must quote.
    ASSERT_TRUE(QFile::setPermissions(shared, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                  QFileDevice::ReadOther | QFileDevice::ExeOther));
    Configuration config;
    Signals spies(&config);
    EXPECT_FALSE(config.createTempDir());
    ASSERT_EQ(spies.fatalTexts().size(), 1);
    EXPECT_TRUE(spies.fatalTexts()[0].startsWith("No private working folder for the update ("))
        << spies.fatalTexts()[0].toStdString();
    EXPECT_TRUE(spies.fatalTexts()[0].contains("mode 0705")) << spies.fatalTexts()[0].toStdString();
    // The refused folder stays empty: nothing is created in a place others can read.
    EXPECT_TRUE(QDir(shared).isEmpty());
}

// Settings come from the [update] group of the installation folder's update.ini. streams falls
// back to 6 when it is missing, zero, negative or not a number, keys in another group are ignored,
// and a missing proxy reads as empty.
TEST_F(ConfigurationTest, NetworkSettings)
{
    const struct {
        QByteArray ini; // null: no file
        QString proxy;
        int streams;
    } cases[] = {
        {QByteArray(), "", 6},
        {"[update]\nproxy=http://proxy.example:3128\nstreams=3\n", "http://proxy.example:3128", 3},
        {"[update]\nstreams=0\n", "", 6},
        {"[update]\nstreams=-4\n", "", 6},
        {"[update]\nstreams=many\n", "", 6},
        {"[Channel]\nstreams=2\nproxy=p\n", "", 6},
    };
    int index = 0;
    for (const auto &c : cases) {
        // A new folder per case, because of the same caching by path noted in ChannelSelection.
        const QString base = sandbox.root() + "/net" + QString::number(index++);
        setUpdaterBaseDirOverride(base);
        if (!c.ini.isNull())
            Sandbox::writeFile(base + "/update.ini", c.ini);
        Configuration config;
        // Only this call reads the file; no command line is parsed first.
        config.readNetworkSettings();
        EXPECT_EQ(config.proxy(), c.proxy) << c.ini.constData();
        EXPECT_EQ(config.streams(), c.streams) << c.ini.constData();
    }
}

} // namespace
