/*
 * Loads the test key pairs kept as hex text under tests/keys in the source tree and turns them
 * into DER bytes; writeKeyFile() puts such bytes into a file for code that wants a key path. Lines
 * beginning with # are skipped, and the rest are trimmed and joined before decoding.
 */
#include "demokeys.h"

#include "testpaths.h"

#include <QDir>
#include <QFile>

namespace vm3test {

namespace {

QByteArray readHexKey(const QString &name)
{
    QFile file(sourceDir() + "/tests/keys/" + name);
    // An unreadable key file gives an empty result, not an error.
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

QByteArray demoPrivateKeyDer()
{
    return readHexKey("demo_private_key.der.hex");
}
QByteArray demoPublicKeyDer()
{
    return readHexKey("demo_public_key.der.hex");
}
QByteArray nextPrivateKeyDer()
{
    return readHexKey("next_private_key.der.hex");
}
QByteArray nextPublicKeyDer()
{
    return readHexKey("next_public_key.der.hex");
}

QString writeKeyFile(const QString &dir, const QString &name, const QByteArray &der)
{
    QDir().mkpath(dir);
    const QString path = dir + "/" + name;
    QFile file(path);
    // Succeeds only when the file opened and every byte was written; otherwise the caller gets an
    // empty path.
    const bool ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(der) == der.size();
    return ok ? path : QString();
}

} // namespace vm3test
