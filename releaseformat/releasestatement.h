#pragma once
// The signed statement of which release a product ini describes. The
// publishing tool writes it as the first line of every product ini it signs,
// an INI comment that older updaters skip:
//   "; vm3-release version=<N> step=<client|updater> published=<YYYY-MM-DDTHH:MM:SSZ>"
// Read only from an ini whose signature has been checked, it lets the updater
// refuse an older release replayed from the image server, or one version's
// ini served under another version's path.
#include "updatestep.h"

#include <QDateTime>
#include <QString>

// What update.ini remembers of the releases this installation received.
struct InstalledRelease {
    int version = 0;            // last version installed with a statement; 0 = not known
    bool statementSeen = false; // from now on every product ini must carry a statement
};

class ReleaseStatement
{
public:
    enum Form { ABSENT, VALID, MALFORMED };

    // The statement in the first line of the file (ABSENT when the file
    // cannot be read or its first line is no statement).
    static ReleaseStatement read(const QString &iniPath);
    static ReleaseStatement parse(const QByteArray &firstLine);
    // The line the publisher writes (without its line end).
    static QString text(int version, UpdateStep step, const QDateTime &published);

    // Why this product ini must not be used, or an empty text when it may.
    // askedVersion is the target version; explicitVersion says the command
    // line asked for it, which alone allows an older version than installed.
    QString rejection(int askedVersion, UpdateStep step, const InstalledRelease &installed, bool explicitVersion) const;

    Form form() const { return m_Form; }
    int version() const { return m_Version; }
    UpdateStep step() const { return m_Step; }
    QDateTime published() const { return m_Published; }

private:
    Form m_Form = ABSENT;
    int m_Version = 0;
    UpdateStep m_Step = UpdateStep::Updater;
    QDateTime m_Published;
};
