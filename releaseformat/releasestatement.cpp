/*
 * Reads, writes and checks the release statement, an optional first comment line of a product ini
 * naming version, step and publication time. parse sorts a first line into no statement, MALFORMED
 * or VALID. text builds the line in the form parse accepts. rejection compares a parsed statement
 * with the requested version and step and with the installed release, returning an empty string
 * when installation may go on.
 */
#include "releasestatement.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

namespace {

const QByteArray kMarker = "; vm3-release";

QString tr(const char *text)
{
    return QCoreApplication::translate("ReleaseStatement", text);
}

QString stepName(UpdateStep step)
{
    return step == UpdateStep::Client ? QStringLiteral("client") : QStringLiteral("updater");
}

} // namespace

ReleaseStatement ReleaseStatement::read(const QString &iniPath)
{
    QFile file(iniPath);
    if (!file.open(QIODevice::ReadOnly))
        return ReleaseStatement();
    // Only the first line is read, with a bounded length; a file that cannot be opened gives the
    // same default statement as a first line without the marker.
    return parse(file.readLine(4096));
}

ReleaseStatement ReleaseStatement::parse(const QByteArray &firstLine)
{
    QByteArray line = firstLine;
    // Both CR and LF are stripped so that files with CRLF endings still match the regular
    // expression, which is anchored with $.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    ReleaseStatement statement;
    // Any other first line is an ini of a publisher that writes no statement.
    if (!line.startsWith(kMarker) || (line.size() > kMarker.size() && line.at(kMarker.size()) != ' '))
        return statement;

    // The marker, followed by a space or by nothing, makes this a statement attempt, so every
    // failure from here on leaves it MALFORMED. For example, "; vm3-release x" is malformed, while
    // "; vm3-releases" is no statement at all.
    statement.m_Form = MALFORMED;
    // At most 9 version digits keep toInt within int's range; the time must be UTC, ending in Z.
    static const QRegularExpression form(QStringLiteral("^; vm3-release version=(\\d{1,9}) step=(client|updater) "
                                                        "published=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(line));
    if (!match.hasMatch())
        return statement;
    // The expression checks only the shape; fromString also rejects impossible values such as
    // month 13.
    const QDateTime published = QDateTime::fromString(match.captured(3), Qt::ISODate);
    if (!published.isValid())
        return statement;
    statement.m_Form = VALID;
    statement.m_Version = match.captured(1).toInt();
    statement.m_Step = match.captured(2) == QLatin1String("client") ? UpdateStep::Client : UpdateStep::Updater;
    statement.m_Published = published;
    return statement;
}

QString ReleaseStatement::text(int version, UpdateStep step, const QDateTime &published)
{
    // Converting to UTC first makes the Z suffix true and gives the exact form parse requires.
    return QString("%1 version=%2 step=%3 published=%4")
        .arg(QString::fromLatin1(kMarker))
        .arg(version)
        .arg(stepName(step))
        .arg(published.toUTC().toString("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QString ReleaseStatement::rejection(int askedVersion, UpdateStep step, const InstalledRelease &installed,
                                    bool explicitVersion) const
{
    switch (m_Form) {
    case MALFORMED:
        return tr("The product ini's release statement cannot be read. Aborting");
    case ABSENT:
        // A missing statement is accepted unless this installation has already seen one.
        if (installed.statementSeen)
            return tr("The product ini carries no release statement, but this installation requires one. Aborting");
        break;
    case VALID:
        if (m_Version != askedVersion)
            return tr("The product ini describes version %1, not the requested version %2. Aborting")
                .arg(m_Version)
                .arg(askedVersion);
        if (m_Step != step)
            return tr("The product ini is meant for the %1 step, not the %2 step. Aborting")
                .arg(stepName(m_Step), stepName(step));
        break;
    }
    // The downgrade check applies to every statement not rejected above. installed.version 0 means
    // no installed version is known. With 12 installed and 11 asked without explicitVersion, the
    // release is rejected.
    if (installed.version > 0 && askedVersion < installed.version && !explicitVersion)
        return tr("Version %1 is older than the installed version %2; an older version is only installed when the "
                  "command line asks for it. Aborting")
            .arg(askedVersion)
            .arg(installed.version);
    return QString();
}
