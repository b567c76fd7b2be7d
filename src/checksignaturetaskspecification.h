#pragma once
// Checks a file on a worker thread (SHA-512 against an expected digest, or the
// RSA signature when the digest is empty) and reports through checkDone.
#include "asynctaskspecification.h"

#include <QString>

class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    // What a failed check does to the task: the product ini and installed
    // files must pass; a download that fails is fetched again instead.
    enum class OnMismatch { Finish, Fail };

    CheckSignatureTaskSpecification(const QString &filePath, const QString &expectedHash, OnMismatch onMismatch,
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
