#pragma once
// The project's demo signing key pair (tests/keys), whose private half is
// public on purpose, and the rotation test key pair.
#include <QByteArray>
#include <QString>

namespace vm3test {

QByteArray demoPrivateKeyDer();
QByteArray demoPublicKeyDer();
// The rotation test key (3072 bits, modern scheme), also public: the key a
// publisher moves to; update_testbuild_nextkey trusts it alone.
QByteArray nextPrivateKeyDer();
QByteArray nextPublicKeyDer();

// Writes the DER bytes to dir/name and returns the path (empty on failure).
QString writeKeyFile(const QString &dir, const QString &name, const QByteArray &der);

} // namespace vm3test
