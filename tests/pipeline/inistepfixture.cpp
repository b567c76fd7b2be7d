/*
 * Drives the ini download step against a local test server. Crypto is set up once per suite, and
 * the server listens before each test. sign writes the ini into the published folder, signs that
 * file with the demo key and returns the packed bytes together with the signature. serve routes
 * both under remote's version path, which is the base URL that runStep's configuration gives the
 * step.
 */
#include "inistepfixture.h"

#include "crypto.h"
#include "inidownloadtaskspecification.h"
#include "packedfiles.h"
#include "signingtools.h"
#include "testconfiguration.h"

namespace vm3test {

void IniStepTest::SetUpTestSuite()
{
    initCrypto();
}

void IniStepTest::SetUp()
{
    ASSERT_TRUE(m_Server.listen());
}

IniStepTest::Published IniStepTest::sign(const QByteArray &ini)
{
    const QString path = m_Published.path() + "/p.ini";
    EXPECT_TRUE(writeBytes(path, ini));
    EXPECT_TRUE(signWithDemoKey(path));
    return {plainContainer(ini), readBytes(path + ".sig")};
}

void IniStepTest::serve(const QString &iniName, const Published &published)
{
    m_Server.route(remote(iniName + "._lzma2_"), HttpResponse::ok(published.packed));
    m_Server.route(remote(iniName + ".sig"), HttpResponse::ok(published.signature));
}

QString IniStepTest::remote(const QString &name)
{
    return "/images/" + QString::number(kVersion) + "/" + name;
}

qint32 IniStepTest::runStep(int clientUpdate, const QString &tempDir, TaskProbe **probeOut)
{
    m_Config = makeConfiguration(clientUpdate, kVersion, tempDir, tempDir, m_Server.baseUrl() + "/images/");
    auto *task = new IniDownloadTaskSpecification(&m_Network, m_Config.get(), &m_Owner, 0.1);
    auto *probe = new TaskProbe(task);
    // The probe is parented to m_Owner, so the fixture frees it, and a caller may keep the pointer
    // until the test ends.
    probe->setParent(&m_Owner);
    if (probeOut)
        *probeOut = probe;
    return probe->run();
}

} // namespace vm3test
