#pragma once
// Checks a file on a worker thread (SHA-512 against an expected digest, or the
// RSA signature when the digest is empty) and reports through checkDone.
#include "asynctaskspecification.h"

#include <QString>

class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    CheckSignatureTaskSpecification(const QString &filePath, const QString &expectedHash, bool failOnMismatch,
                                    QObject *parent, qreal weight);

    const QString &filePath() const { return m_FilePath; }

signals:
    void checkDone(bool pass, CheckSignatureTaskSpecification *task);

protected:
    ASyncFunc *createFunc() override;
    void runDone(bool ok) override;

private:
    QString m_FilePath;
    QString m_ExpectedHash;
    bool m_FailOnMismatch;
};
