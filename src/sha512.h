#pragma once
// Incremental SHA-512 over libtomcrypt's implementation, which hashes large
// files markedly faster than QCryptographicHash.
#include <QByteArray>
#include <QString>
#include <memory>

class QIODevice;

class Sha512
{
public:
    Sha512();
    ~Sha512();
    Sha512(const Sha512 &) = delete;
    Sha512 &operator=(const Sha512 &) = delete;

    void addData(const char *data, qint64 length);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    // The 64-byte digest; the object must not be fed afterwards.
    QByteArray result();

    // Lower-case hexadecimal digest of data.
    static QString hexOf(const QByteArray &data);

private:
    struct State;
    std::unique_ptr<State> m_State;
};
