#include "signingtools.h"

#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace vm3test {

bool writeBytes(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int runVm3sign(const QStringList &arguments, QByteArray *output, QByteArray *errors)
{
    QProcess process;
    process.start(binaryDir() + "/tools/vm3sign", arguments);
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
    return !key.isEmpty() && runVm3sign({"sign", key, file}) == 0;
}

} // namespace vm3test
