#pragma once
// Checks one file: its SHA-512 against an expected hexadecimal digest, or,
// when no digest is given, its detached RSA signatures (file + ".sig", and
// file + ".sigs" when present) against the built-in keys. A task's worker,
// or used directly on a worker thread.
#include "asyncfunc.h"

#include <QByteArray>
#include <QString>

class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT

public:
    CheckSigFunc(const QString &filePath, const QString &expectedHash);

    bool run() override;
    bool checkRSA();
    bool checkSHA512();
    // The file's SHA-512 as lower-case hexadecimal digits; false when it cannot be read.
    bool sha512Hex(QString &hex);
    // Reads the whole file; emits the reason and returns false on failure.
    bool readFile(const QString &path, QByteArray &data);

private:
    // SHA-512 of the file, read in pieces; same failure reports as readFile.
    bool hashFile(const QString &path, QByteArray &digest);

    QString m_FilePath;
    QString m_ExpectedHash;
};
