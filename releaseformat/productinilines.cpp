/*
 * Converts between the typed line structs and the "::"-joined text values of a product ini, and
 * maps delete numbers and OS names to codes. Each parse function checks the field count first and
 * returns false without touching the struct when it is wrong. Each text function writes the fields
 * in the order the matching parse function reads them.
 */
#include "productinilines.h"

#include <QHash>

namespace vm3release {

namespace {

const char kOptional[] = "optional";

QStringList fieldsOf(const QString &value)
{
    // QString::split keeps empty parts, so "abc::" has two fields: hash "abc" and an empty size,
    // which reads as 0.
    return value.split(QLatin1String(kFieldSeparator));
}

QString joinedFields(const QStringList &fields)
{
    return fields.join(QLatin1String(kFieldSeparator));
}

} // namespace

bool isPatchKey(const QString &key)
{
    return key.endsWith(QLatin1String(kPatchKeySuffix));
}

bool isCommandSection(const QString &section)
{
    return section == QLatin1String(kPreInstallSection) || section == QLatin1String(kPostInstallSection);
}

bool parseFileLine(const QString &value, FileLine &line)
{
    const QStringList fields = fieldsOf(value);
    if (fields.size() != 2 && fields.size() != 5)
        return false;
    // Reset so that unpacked fields from an earlier packed line do not survive into a plain line.
    line = FileLine();
    line.hash = fields[0];
    // toULongLong yields 0 for text that is not a number, so a bad size is not an error here.
    line.size = fields[1].toULongLong();
    line.packed = fields.size() == 5;
    if (line.packed) {
        line.unpackedHash = fields[2];
        line.unpackedSize = fields[3].toULongLong();
        line.unpackedName = fields[4];
    }
    return true;
}

QString fileLineText(const FileLine &line)
{
    QStringList fields{line.hash, QString::number(line.size)};
    if (line.packed)
        fields << line.unpackedHash << QString::number(line.unpackedSize) << line.unpackedName;
    return joinedFields(fields);
}

bool parsePatchLine(const QString &value, PatchLine &line)
{
    const QStringList fields = fieldsOf(value);
    if (fields.size() != 5)
        return false;
    line.hash = fields[0];
    line.size = fields[1].toULongLong();
    line.baseHash = fields[2];
    line.baseSize = fields[3].toULongLong();
    line.unpackedName = fields[4];
    return true;
}

QString patchLineText(const PatchLine &line)
{
    return joinedFields(
        {line.hash, QString::number(line.size), line.baseHash, QString::number(line.baseSize), line.unpackedName});
}

DeleteKind deleteKindOf(int value)
{
    // Worked cases: 1 and 11 give File, 2 gives Folder, 10 and 12 give Ignored, and any value
    // below 10 other than 2 (0 or negatives too) gives File.
    if (value >= 10 && value != 11)
        return DeleteKind::Ignored;
    return value == 2 ? DeleteKind::Folder : DeleteKind::File;
}

int deleteValue(DeleteKind kind)
{
    switch (kind) {
    case DeleteKind::File:
        return 1;
    case DeleteKind::Folder:
        return 2;
    case DeleteKind::Ignored:
        break;
    }
    // Ignored is written as 10, which deleteKindOf reads back as Ignored.
    return 10;
}

qint32 osCode(const QString &name)
{
    static const QHash<QString, qint32> codes{
        {"win32", 1}, {"win64", 2}, {"linux32", 3}, {"linux64", 4}, {kOwnOsName, kOwnOsCode}};
    // The name is lowercased first, so "Win64" gives 2; an unknown name gives 0.
    return codes.value(name.toLower(), 0);
}

bool parseCommandLine(const QStringList &value, CommandLine &line)
{
    if (value.isEmpty())
        return false;
    line.osNames = fieldsOf(value.at(0));
    line.arguments = value.size() > 1 ? fieldsOf(value.at(1)) : QStringList();
    // A command is optional only when the third element is exactly "optional"; elements after the
    // third are ignored.
    line.required = value.size() < 3 || value.at(2) != QLatin1String(kOptional);
    return true;
}

QStringList commandLineValue(const CommandLine &line)
{
    QStringList value{joinedFields(line.osNames)};
    // The arguments element is also written, empty, for an optional command with none, so
    // "optional" stays in the third position that parseCommandLine checks.
    if (!line.arguments.isEmpty() || !line.required)
        value << joinedFields(line.arguments);
    if (!line.required)
        value << kOptional;
    return value;
}

} // namespace vm3release
