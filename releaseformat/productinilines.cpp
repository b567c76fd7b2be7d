#include "productinilines.h"

#include <QHash>

namespace vm3release {

namespace {

const char kOptional[] = "optional";

QStringList fieldsOf(const QString &value)
{
    return value.split(QLatin1String(kFieldSeparator));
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
    line = FileLine();
    line.hash = fields[0];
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
    if (!line.packed)
        return QString("%1::%2").arg(line.hash).arg(line.size);
    return QString("%1::%2::%3::%4::%5")
        .arg(line.hash)
        .arg(line.size)
        .arg(line.unpackedHash)
        .arg(line.unpackedSize)
        .arg(line.unpackedName);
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
    return QString("%1::%2::%3::%4::%5")
        .arg(line.hash)
        .arg(line.size)
        .arg(line.baseHash)
        .arg(line.baseSize)
        .arg(line.unpackedName);
}

DeleteKind deleteKindOf(int value)
{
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
    return 10;
}

qint32 osCode(const QString &name)
{
    static const QHash<QString, qint32> codes{
        {"win32", 1}, {"win64", 2}, {"linux32", 3}, {"linux64", 4}, {kOwnOsName, kOwnOsCode}};
    return codes.value(name.toLower(), 0);
}

bool parseCommandLine(const QStringList &value, CommandLine &line)
{
    if (value.isEmpty())
        return false;
    line.osNames = fieldsOf(value.at(0));
    line.arguments = value.size() > 1 ? fieldsOf(value.at(1)) : QStringList();
    line.required = value.size() < 3 || value.at(2) != QLatin1String(kOptional);
    return true;
}

QStringList commandLineValue(const CommandLine &line)
{
    QStringList value{line.osNames.join(QLatin1String(kFieldSeparator))};
    if (!line.arguments.isEmpty() || !line.required)
        value << line.arguments.join(QLatin1String(kFieldSeparator));
    if (!line.required)
        value << kOptional;
    return value;
}

} // namespace vm3release
