#include "checksigfunc.h"

#include "crypto.h"
#include "sha512.h"
#include "signatureset.h"

#include <QDebug>
#include <QFile>
#include <limits>
#include <vector>

namespace {
// Large enough to keep the read calls cheap, small enough to stay in cache.
constexpr qint64 kHashPiece = 1 << 20;
}

CheckSigFunc::CheckSigFunc(const QString &filePath, const QString &expectedHash)
    : m_FilePath(filePath), m_ExpectedHash(expectedHash)
{}

bool CheckSigFunc::run()
{
    return m_ExpectedHash.isEmpty() ? checkRSA() : checkSHA512();
}

bool CheckSigFunc::readFile(const QString &path, QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(tr("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    // A QByteArray holds less than 2 GiB; a larger file cannot be read whole.
    const bool fits = size < std::numeric_limits<int>::max();
    if (fits)
        data.resize(int(size));
    if (!fits || file.read(data.data(), size) != size) {
        data.clear();
        emit message(tr("could not read file %1 correctly").arg(path));
        return false;
    }
    file.close();
    return true;
}

// The file is hashed as it is read instead of being held in memory as a
// whole: same result, same failure reports, a fraction of the memory.
bool CheckSigFunc::hashFile(const QString &path, QByteArray &digest)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        emit message(tr("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    std::vector<char> buffer(size_t(qMin(size, kHashPiece)) + 1);
    Sha512 hash;
    qint64 total = 0;
    for (;;) {
        const qint64 n = file.read(buffer.data(), qint64(buffer.size()));
        if (n < 0) {
            total = -1;
            break;
        }
        if (n == 0)
            break;
        hash.addData(buffer.data(), n);
        total += n;
    }
    if (total != size) {
        emit message(tr("could not read file %1 correctly").arg(path));
        return false;
    }
    digest = hash.result();
    return true;
}

bool CheckSigFunc::sha512Hex(QString &hex)
{
    QByteArray digest;
    if (!hashFile(m_FilePath, digest))
        return false;
    hex = QString::fromLatin1(digest.toHex());
    return true;
}

bool CheckSigFunc::checkSHA512()
{
    QString computed;
    if (!sha512Hex(computed))
        return false;
    const bool equal = m_ExpectedHash.compare(computed, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << m_ExpectedHash << computed << "=>" << (equal ? "true" : "false");
    return equal;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray content;
    if (!readFile(m_FilePath, content)) {
        qDebug() << "RSA check failed, could not read" << m_FilePath;
        return false;
    }
    const QString sigPath = m_FilePath + ".sig";
    QByteArray signature;
    if (!readFile(sigPath, signature)) {
        qDebug() << "RSA check failed, could not read" << sigPath;
        return false;
    }
    // The signatures of further keys, in releases signed by more than one;
    // older releases have none. More than the form allows is malformed,
    // so no more is read.
    QByteArray extra;
    QFile extraFile(m_FilePath + ".sigs");
    if (extraFile.open(QIODevice::ReadOnly))
        extra = extraFile.read(qint64(vm3sign::kMaxExtraSignaturesSize) + 1);
    bool extraMalformed = false;
    const bool valid = verifyWithTrustedKeys(content, signature, extra, &extraMalformed);
    if (extraMalformed)
        qDebug() << "RSA check ignores the malformed" << extraFile.fileName();
    qDebug() << "RSA check" << (valid ? "true" : "false");
    return valid;
}
