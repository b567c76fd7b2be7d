/*
 * Wraps libtomcrypt's SHA-512 state behind an opaque pointer: the constructor initialises it,
 * addData feeds bytes over any number of calls, and result finalises it into 64 raw bytes.
 */
#include "sha512.h"

#include <tomcrypt.h>

struct Sha512::State {
    hash_state md;
};

Sha512::Sha512() : m_State(new State)
{
    sha512_init(&m_State->md);
}

Sha512::~Sha512() = default;

void Sha512::addData(const char *data, qint64 length)
{
    // sha512_process takes an unsigned long length; feed huge buffers in slices.
    constexpr qint64 kSlice = qint64(1) << 30;
    while (length > 0) {
        // With a slice of 1 << 30, a 3 GiB buffer goes in as three calls of 1 GiB each.
        const qint64 n = qMin(length, kSlice);
        sha512_process(&m_State->md, reinterpret_cast<const unsigned char *>(data), static_cast<unsigned long>(n));
        data += n;
        length -= n;
    }
}

QByteArray Sha512::result()
{
    QByteArray digest(64, '\0');
    sha512_done(&m_State->md, reinterpret_cast<unsigned char *>(digest.data()));
    return digest;
}

QString Sha512::hexOf(const QByteArray &data)
{
    Sha512 hash;
    hash.addData(data);
    return QString::fromLatin1(hash.result().toHex());
}
