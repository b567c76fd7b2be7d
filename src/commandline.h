#pragma once
// The updater's command line, read and written in one place: what the
// client, a person or a first step asks for (a step option, client type,
// version number, display text and the hand-over mark), the argument file
// older first steps left instead, and the arguments the first step hands to
// the second.
#include "updatestep.h"

#include <QString>
#include <QStringList>

class CommandLine
{
public:
    enum class Form {
        Empty,           // nothing after the program
        StepOption,      // "--clientupdate" or "--nouser" first
        ClientArguments, // exactly a client type and a version number
        Unrecognised,    // anything else; the arguments are ignored
    };

    static const char *const kClientUpdateOption; // the client step
    static const char *const kNoUserOption;       // the updater step
    // Sixth argument of the hand-over to the client step: its version came
    // from the version server, not from the person (older updaters ignore
    // entries after the fifth).
    static const char *const kHandOverOption;
    // Fifth argument that stands for no display text.
    static const char *const kNoVersionText;

    // An argument list, entry 0 standing for the program. A list of at most
    // one entry is replaced by the argument file's.
    explicit CommandLine(const QStringList &arguments);

    // The list the form was taken from (the argument file's, if read).
    const QStringList &arguments() const { return m_Arguments; }
    Form form() const { return m_Form; }
    UpdateStep step() const { return m_Step; }
    // Index of the client type, which the version number follows; -1 when
    // the line names no client.
    int clientIndex() const;
    // The display text of the version: empty when none is given or "#".
    QString versionText() const;
    // The line is the person's own: neither the argument file nor the
    // hand-over of a first step whose version came from the version server.
    bool isOwn() const;

    // The client type a step runs with when the command line names none.
    static QString defaultClientType(UpdateStep step);
    // What the first step passes to the second: the client step option, its
    // client type, the version number, the display text or "#", and the
    // hand-over mark unless the person asked for this version.
    static QStringList secondStepArguments(int version, const QString &versionText, bool versionFromCommandLine);

    // The argument file "vm3clientupdateargs" in the system temporary folder,
    // where updaters before the working area leave it for the second step;
    // read only when this user made it and nobody else can write it.
    static QString argumentFilePath();
    // Its entries, an empty program entry first; empty when the file cannot
    // be read.
    static QStringList readArgumentFile();

private:
    QStringList m_Arguments;
    Form m_Form = Form::Empty;
    UpdateStep m_Step = UpdateStep::Updater;
    bool m_FromArgumentFile = false;
};
