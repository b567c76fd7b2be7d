#include "signingtools.h"

#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace vm3test {

namespace {

QByteArray readHexKey(const QString &name)
{
    QFile file(sourceDir() + "/tests/keys/" + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray hex;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.startsWith('#'))
            hex += line.trimmed();
    }
    return QByteArray::fromHex(hex);
}

} // namespace

QByteArray demoPrivateKeyDer() { return readHexKey("demo_private_key.der.hex"); }
QByteArray demoPublicKeyDer() { return readHexKey("demo_public_key.der.hex"); }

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

QString writeKeyFile(const QString &dir, const QString &name, const QByteArray &der)
{
    const QString path = dir + "/" + name;
    return writeBytes(path, der) ? path : QString();
}

int runVm3sign(const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.start(binaryDir() + "/tools/vm3sign", arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitCode();
}

bool signWithDemoKey(const QString &file)
{
    QTemporaryDir keyDir;
    const QString key = writeKeyFile(keyDir.path(), "demo_private.der", demoPrivateKeyDer());
    return !key.isEmpty() && runVm3sign({"sign", key, file}) == 0;
}

} // namespace vm3test
