/*
 * Creates a short-lived certificate authority and server certificates with the openssl command
 * line, writing keys, certificates and helper files into one folder. The constructor makes a
 * self-signed P-256 authority valid for two days. issue() writes an extension file, makes a key
 * and signing request, then signs it with the authority's key.
 */
#include "testauthority.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>

namespace vm3test {

namespace {

// Runs openssl with the arguments in `dir`; false (with its output logged) on failure.
bool openssl(const QString &dir, const QStringList &arguments)
{
    QProcess process;
    // Runs in dir, so the relative file names in the arguments land there. Merged output goes into
    // the failure message.
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", arguments);
    const bool ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    // ADD_FAILURE marks the current test failed but lets it continue, so callers still receive
    // false.
    if (!ok)
        ADD_FAILURE() << "openssl " << arguments.join(' ').toStdString() << ":\n" << process.readAll().toStdString();
    return ok;
}

} // namespace

TestAuthority::TestAuthority(const QString &dir, const QString &name) : m_Dir(dir), m_Name(name)
{
    // -nodes leaves the key unencrypted, so it can be read without a passphrase. The critical CA
    // and keyCertSign extensions let it sign the server certificates.
    m_Valid = openssl(dir,
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name, "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

QString TestAuthority::issue(const QString &base, const QString &subjectAltName) const
{
    QFile extensions(m_Dir + "/" + base + ".ext");
    if (!extensions.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        extensions.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" +
                         subjectAltName.toLatin1() + "\n") < 0)
        return QString();
    extensions.close();
    // Signing runs only if the key and request were made. -CAcreateserial creates the authority's
    // serial file when none exists yet.
    const bool ok = openssl(m_Dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                    "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=vm3 test server"}) &&
                    openssl(m_Dir,
                            {"x509", "-req", "-in", base + ".csr", "-CA", m_Name + ".pem", "-CAkey", m_Name + ".key",
                             "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext"});
    return ok ? m_Dir + "/" + base : QString();
}

} // namespace vm3test
