#pragma once
// The product ini step against a test server: the publisher's side signs an
// ini with the demo key and serves it packed with its signature; runStep runs
// the step.
#include "configuration.h"
#include "taskprobe.h"
#include "testhttpserver.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace vm3test {

class IniStepTest : public ::testing::Test
{
protected:
    static constexpr int kVersion = 815;

    static void SetUpTestSuite();
    void SetUp() override;

    // An ini as published: packed, with its demo-key signature.
    struct Published {
        QByteArray packed;
        QByteArray signature;
    };
    Published sign(const QByteArray &ini);
    // Serves a published ini as iniName of this version.
    void serve(const QString &iniName, const Published &published);

    static QString remote(const QString &name);

    // Runs the step with tempDir as its temporary and installation folder;
    // the probe (owned by the fixture) goes to *probeOut where asked.
    qint32 runStep(int clientUpdate, const QString &tempDir, TaskProbe **probeOut = nullptr);

    QTemporaryDir m_Published;
    TestHttpServer m_Server;
    QNetworkAccessManager m_Network;
    std::unique_ptr<Configuration> m_Config;
    QObject m_Owner;
};

} // namespace vm3test
