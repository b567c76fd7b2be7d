#pragma once
// The project's demo signing key pair (tests/keys), whose private half is
// public on purpose.
#include <QByteArray>
#include <QString>

namespace vm3test {

QByteArray demoPrivateKeyDer();
QByteArray demoPublicKeyDer();

// Writes the DER bytes to dir/name and returns the path (empty on failure).
QString writeKeyFile(const QString &dir, const QString &name, const QByteArray &der);

} // namespace vm3test
