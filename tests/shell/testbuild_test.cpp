// The test build of the updater, run as a program: the environment points
// its version query and its image server at a server of the test's own.
#include "sandbox.h"
#include "signalwait.h"
#include "testhttpserver.h"
#include "testpaths.h"
#include "versionsanswer.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

using vm3test::Sandbox;

TEST(TestBuild, EnvironmentPointsVersionQueryAndImageServerAtLocalServers)
{
    Sandbox sandbox;
    vm3test::TestHttpServer server;
    ASSERT_TRUE(server.listen());
    server.route("/vm3-client-2", vm3test::HttpResponse::ok(
                                      vm3test::encodeVersionsAnswer(1, {{"stable", 7, "3.7"}, {"beta", 8, "3.8"}})));

    // Installed like the real one, so that its update.ini lands in the sandbox.
    const QString updater = sandbox.root() +
                            "/Velmorine 3 Client.app/Contents/SharedSupport/update.app/Contents/MacOS/update";
    Sandbox::writeFile(updater, "");
    QFile::remove(updater);
    ASSERT_TRUE(QFile::copy(vm3test::binaryDir() + "/src/update_testbuild", updater));

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VM3_TEST_VERSION_SERVER_URL", server.baseUrl() + "/vm3-client-2");
    environment.insert("VM3_TEST_IMAGE_SERVER_URL", server.baseUrl() + "/images");
    process.setProcessEnvironment(environment);
    process.start(updater, QStringList());
    ASSERT_TRUE(process.waitForStarted());

    // The stable version of the answer is fetched from the image server (no
    // product there: the run would fail with an error box).
    const auto productRequested = [&] {
        for (const vm3test::HttpRequest &request : server.requests())
            if (request.path.startsWith("/images/7/"))
                return true;
        return false;
    };
    EXPECT_TRUE(vm3test::waitUntil(productRequested));
    EXPECT_EQ(server.requestCount("/vm3-client-2"), 1);
    process.kill();
    process.waitForFinished();
}

} // namespace
