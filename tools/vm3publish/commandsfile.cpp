/*
 * Reads a commands file into InstallCommandSpec records, line by line, and stops at the first line
 * it cannot use with "path:line: reason" in *error. Each line is split into fields by the local
 * splitFields, and its phase and requirement words are checked. Its program is resolved against
 * the commands file's folder and must exist there as a file, and each argument is screened by
 * unusableArgument.
 */
#include "commandsfile.h"

#include "productinilines.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Splits at blanks; double quotes group. False for an unclosed quote.
bool splitFields(const QString &line, QStringList &fields)
{
    QString current;
    bool inQuotes = false;
    // Tracked apart from current so that a quoted empty field counts: a "" b gives three fields,
    // the middle one empty.
    bool haveField = false;
    for (const QChar c : line) {
        if (c == '"') {
            // Quotes toggle even inside a word and are dropped: ab"c d"e gives the single field
            // abc de.
            inQuotes = !inQuotes;
            haveField = true;
        } else if (!inQuotes && (c == ' ' || c == '\t')) {
            if (haveField)
                fields << current;
            current.clear();
            haveField = false;
        } else {
            current += c;
            haveField = true;
        }
    }
    if (haveField)
        fields << current;
    return !inQuotes;
}

// What the product ini's list syntax and the updater's "::" split cannot carry.
QString unusableArgument(const QString &argument)
{
    for (const char *bad : {",", vm3release::kFieldSeparator, "\"", "\\", ";"}) {
        if (argument.contains(QLatin1String(bad)))
            return QString("argument \"%1\" holds %2, which the product ini cannot carry").arg(argument, bad);
    }
    if (argument.startsWith('@'))
        return QString("argument \"%1\" starts with @, which the product ini reader takes as a type").arg(argument);
    // Also catches an empty argument written as "".
    if (argument.trimmed() != argument || argument.isEmpty())
        return QString("argument \"%1\" is empty or has blanks at its ends").arg(argument);
    return QString();
}

} // namespace

bool readCommandsFile(const QString &path, QList<InstallCommandSpec> &commands, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + ": cannot be read";
        return false;
    }
    const QDir folder = QFileInfo(path).absoluteDir();
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // trimmed also drops the '\r' of a line that ended in CRLF.
        const QString line = lines[i].trimmed();
        const QString where = QString("%1:%2: ").arg(path).arg(i + 1);
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        QStringList fields;
        if (!splitFields(line, fields)) {
            *error = where + "unclosed quote";
            return false;
        }
        if (fields.size() < 3) {
            *error = where + "expected: preinstall|postinstall required|optional PROGRAM [ARGUMENT ...]";
            return false;
        }
        InstallCommandSpec command;
        command.line = i + 1;
        if (fields[0] != "preinstall" && fields[0] != "postinstall") {
            *error = where + "\"" + fields[0] + "\" is neither preinstall nor postinstall";
            return false;
        }
        command.preInstall = fields[0] == "preinstall";
        if (fields[1] != "required" && fields[1] != "optional") {
            *error = where + "\"" + fields[1] + "\" is neither required nor optional";
            return false;
        }
        command.required = fields[1] == "required";
        // cleanPath resolves "..": sub/../../tool becomes ../tool and is refused below, while
        // sub/../tool becomes tool and passes.
        command.program = QDir::cleanPath(fields[2]);
        if (QDir::isAbsolutePath(command.program) || command.program.startsWith("../") || command.program == "..") {
            *error = where + "the program must lie in or below the commands file's folder";
            return false;
        }
        command.programPath = folder.absoluteFilePath(command.program);
        if (!QFileInfo(command.programPath).isFile()) {
            *error = where + command.programPath + ": no such file";
            return false;
        }
        // These are the fields after the program; each one is checked before the command is kept,
        // so one bad argument rejects the whole file.
        command.arguments = fields.mid(3);
        for (const QString &argument : command.arguments) {
            const QString problem = unusableArgument(argument);
            if (!problem.isEmpty()) {
                *error = where + problem;
                return false;
            }
        }
        commands << command;
    }
    return true;
}
