#include "testconfiguration.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace vm3test {

std::unique_ptr<Configuration> makeConfiguration(int clientUpdate, int version, const QString &tempDir,
                                                 const QString &installDir, const QString &channelBaseUrl)
{
    // No update.ini of the user is found: an empty configuration directory.
    static QTemporaryDir emptyConfigDir;
    qputenv("VM3_CONFIG_DIR", emptyConfigDir.path().toUtf8());
    auto config = std::make_unique<Configuration>();
    const QStringList arguments{"", clientUpdate ? "--clientupdate" : "--nouser",
                                clientUpdate ? "client_macosx" : "update_macosx", QString::number(version)};
    EXPECT_TRUE(config->parseCommandLineOptions(arguments));
    EXPECT_TRUE(config->initalizeStart(tempDir, installDir));
    EXPECT_EQ(config->clientUpdate(), stepOf(clientUpdate));
    EXPECT_EQ(config->newVersion(), version);
    Configuration::setChannelBaseUrl(channelBaseUrl);
    return config;
}

} // namespace vm3test
