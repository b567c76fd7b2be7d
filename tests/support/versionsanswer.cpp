/*
 * Builds a versions answer in protocol buffer wire format. Field 1 is the licence agreement id,
 * then one length-delimited field 2 per channel holding its name, version number and optional
 * version string, then an optional field 3.
 */
#include "versionsanswer.h"

namespace vm3test {

namespace {

void putVarint(QByteArray &out, quint64 value)
{
    // Base-128, low 7 bits first, with the high bit set on every byte but the last: 300 gives 0xAC
    // 0x02.
    while (value >= 0x80) {
        out.append(char(value | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

// int32 fields are sign-extended to 64 bits on the wire.
void putInt32Field(QByteArray &out, int field, qint32 value)
{
    putVarint(out, quint64(field) << 3);
    // Any negative value therefore takes the full ten bytes.
    putVarint(out, quint64(qint64(value)));
}

void putBytesField(QByteArray &out, int field, const QByteArray &bytes)
{
    // Wire type 2: the tag, then the length, then the bytes.
    putVarint(out, (quint64(field) << 3) | 2);
    putVarint(out, quint64(bytes.size()));
    out.append(bytes);
}

} // namespace

QByteArray encodeVersionsAnswer(qint32 licenseAgreementId, const QList<AnswerChannel> &channels, bool withMinId,
                                qint32 licenseAgreementIdMin)
{
    QByteArray out;
    putInt32Field(out, 1, licenseAgreementId);
    for (const AnswerChannel &channel : channels) {
        QByteArray inner;
        putBytesField(inner, 1, channel.name);
        putInt32Field(inner, 2, channel.versionNumber);
        if (channel.withVersionString)
            putBytesField(inner, 3, channel.versionString);
        putBytesField(out, 2, inner);
    }
    if (withMinId)
        putInt32Field(out, 3, licenseAgreementIdMin);
    return out;
}

} // namespace vm3test
