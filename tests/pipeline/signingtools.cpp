/*
 * Runs the built vm3sign tool as a child process and signs files through it with the demo private
 * key.
 */
#include "signingtools.h"

#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace vm3test {

int runVm3sign(const QStringList &arguments, QByteArray *output, QByteArray *errors)
{
    QProcess process;
    process.start(binaryDir() + "/tools/vm3sign", arguments);
    // A run longer than 60 s or one that crashes returns -1 before any output is read.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (output)
        *output = process.readAllStandardOutput();
    if (errors)
        *errors = process.readAllStandardError();
    return process.exitCode();
}

bool signWithDemoKey(const QString &file)
{
    QTemporaryDir keyDir;
    const QString key = writeKeyFile(keyDir.path(), "demo_private.der", demoPrivateKeyDer());
    // The key file lives in keyDir, which is removed only when the function returns, after vm3sign
    // has finished.
    return !key.isEmpty() && runVm3sign({"sign", key, file}) == 0;
}

} // namespace vm3test
