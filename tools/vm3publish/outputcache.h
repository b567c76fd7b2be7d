#pragma once
// Packed files and patches kept across runs (vm3publish --cache DIR), so that
// rebuilding a release or adding older versions makes only what is new.
//
// An entry is keyed by the SHA-512 of what decides its bytes: the generator's
// version, the kind of output and the digests of its inputs. It is written to
// a temporary file and renamed into place, and it carries the SHA-512 of its
// bytes: a damaged or truncated entry is found on reading, dropped and made
// again, never published.
#include <QByteArray>
#include <QString>
#include <QStringList>

class OutputCache
{
public:
    enum class Lookup { Missing, Found, Damaged };

    // An empty folder: no cache, nothing is found or kept.
    explicit OutputCache(QString dir);

    bool enabled() const { return !m_Dir.isEmpty(); }
    // False with a message when the folder cannot be created.
    bool prepare(QString *error) const;

    // What the outputs of this build depend on beyond their inputs: bumped
    // by hand when vm3publish changes how it makes an output, plus the
    // patching library's source digest and the compression libraries' versions.
    static QString generatorVersion();
    static QString key(const QString &kind, const QStringList &inputDigests);

    // A found entry's bytes and their SHA-512 (checked on reading).
    Lookup find(const QString &key, QByteArray &output, QString &outputSha512) const;
    // Keeps output, whose SHA-512 the caller has computed. Empty when kept,
    // else why not (the run goes on without it).
    QString store(const QString &key, const QByteArray &output, const QString &outputSha512) const;

private:
    QString entryPath(const QString &key) const;
    QString m_Dir;
};
