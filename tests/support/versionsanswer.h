#pragma once
// Builds version-server answers byte by byte, independently of the generated
// message code, so that tests also pin the wire format (field numbers, types).
#include <QByteArray>
#include <QList>

namespace vm3test {

struct AnswerChannel {
    QByteArray name;
    qint32 versionNumber = 0;
    QByteArray versionString;
    bool withVersionString = true; // false leaves the required field out
};

// A `Versions` message: licenseAgreementId (field 1), the channels (field 2)
// and, when withMinId, licenseAgreementIdMin (field 3).
QByteArray encodeVersionsAnswer(qint32 licenseAgreementId, const QList<AnswerChannel> &channels, bool withMinId = false,
                                qint32 licenseAgreementIdMin = 0);

} // namespace vm3test
