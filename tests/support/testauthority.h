#pragma once
// A certificate authority and server certificates it signs, made with openssl
// for tests that serve https.
#include <QString>

namespace vm3test {

class TestAuthority
{
public:
    // Makes the authority's key and certificate in `dir` (isValid() tells).
    TestAuthority(const QString &dir, const QString &name);
    bool isValid() const { return m_Valid; }
    QString certificate() const { return m_Dir + "/" + m_Name + ".pem"; }

    // Issues a server certificate for `subjectAltName` (e.g. "IP:127.0.0.1");
    // returns the base path of "<base>.pem" and "<base>.key", empty on failure.
    QString issue(const QString &base, const QString &subjectAltName) const;

private:
    QString m_Dir;
    QString m_Name;
    bool m_Valid = false;
};

} // namespace vm3test
