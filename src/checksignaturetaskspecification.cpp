/*
 * Feeds CheckSigFunc into the task framework and turns its boolean into the task's outcome,
 * announcing each verdict through checkDone before concluding.
 */
#include "checksignaturetaskspecification.h"

#include "checksigfunc.h"

#include <QDebug>

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString &filePath, const QString &expectedHash,
                                                                 OnMismatch onMismatch, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_FilePath(filePath), m_ExpectedHash(expectedHash),
      m_FailOnMismatch(onMismatch == OnMismatch::Fail)
{}

ASyncFunc *CheckSignatureTaskSpecification::createFunc()
{
    return new CheckSigFunc(m_FilePath, m_ExpectedHash);
}

void CheckSignatureTaskSpecification::runDone(bool ok)
{
    // A result arriving after the task has concluded is dropped without a checkDone.
    if (m_State != TASK_RUNNING)
        return;
    if (ok) {
        // The verdict is announced before the task concludes.
        emit checkDone(true, this);
        setFinished();
        return;
    }
    qDebug() << "Signature check failed for" << m_FilePath
             << (m_ExpectedHash.isEmpty() ? "(RSA signature)" : "(SHA-512 named by the product ini)");
    emit message(tr("Signature check failed for %1").arg(m_FilePath));
    emit checkDone(false, this);
    // With OnMismatch::Finish a failed check still finishes the task; only checkDone(false)
    // carries the failure.
    if (m_FailOnMismatch)
        setFailed();
    else
        setFinished();
}
