/*
 * Reads and writes the updater's state file with QSettings in INI format. The current group holds
 * the running update's record, the installed group holds the last installed release, and further
 * groups are carried over when the file is copied to another directory. get reports a record only
 * if its version parses, its type is set and its directory still exists. modify writes the record,
 * and removeRecord drops it and deletes the file once nothing else is left. Each write syncs and
 * returns whether QSettings reported no error.
 */
#include "updateinidata.h"

#include "commandline.h"
#include "installationpaths.h"
#include "releasenames.h"
#include "releasestatement.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

const char *const kIniName = vm3release::kStateFileName;
const char kCurrentGroup[] = "current";
const char kInstalledGroup[] = "installed";

typedef QList<QPair<QString, QVariant>> SettingsGroup;

SettingsGroup readGroup(const QString &path, const QString &group)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(group);
    SettingsGroup values;
    // Inside a group, allKeys lists keys relative to that group, nested ones included;
    // replaceGroup puts the group prefix back.
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys)
        values.append({key, settings.value(key)});
    return values;
}

// Read before writing: source and target may be the same file.
void replaceGroup(QSettings &target, const QString &group, const SettingsGroup &values)
{
    // Removing the group first drops target keys the source lacks; an empty source leaves the
    // group removed.
    target.remove(group);
    for (const auto &value : values)
        target.setValue(group + "/" + value.first, value.second);
}

void writeRecord(QSettings &settings, int version, const QString &dir, const QString &vm3dir, const QString &type)
{
    settings.beginGroup(kCurrentGroup);
    settings.setValue("version", version);
    settings.setValue("dir", dir);
    settings.setValue("vm3dir", vm3dir);
    settings.setValue("type", type);
    settings.endGroup();
}

} // namespace

QString UpdateIniData::iniPath()
{
    // No separator is added here, so the file lands inside updaterBaseDir() only if that value
    // ends with one.
    return QFileInfo(updaterBaseDir() + kIniName).absoluteFilePath();
}

bool UpdateIniData::get(int *version, QString *dir, QString *vm3dir, QString *type)
{
    const QString path = iniPath();
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(kCurrentGroup);
    bool versionOk = false;
    // toInt fails for a missing or non-numeric version, which makes the record invalid below.
    const int iniVersion = settings.value("version").toInt(&versionOk);
    const QString iniDir = settings.value("dir").toString();
    const QString iniVm3Dir = settings.value("vm3dir").toString();
    const QString iniType = settings.value("type").toString();
    settings.endGroup();

    qDebug() << "get" << path << iniVersion << iniDir << iniVm3Dir << iniType;

    // A dir removed by the system's temp cleaning leaves nothing to continue.
    const bool valid = versionOk && !iniType.isEmpty() && !iniDir.isEmpty() && QDir(iniDir).exists();
    if (!valid)
        return false;
    // Outputs are written only after validation, and a null pointer skips its field. On false, all
    // outputs keep their previous values.
    if (version)
        *version = iniVersion;
    if (dir)
        *dir = iniDir;
    if (vm3dir)
        *vm3dir = iniVm3Dir;
    if (type)
        *type = iniType;
    return true;
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &vm3dir, const QString &type)
{
    const QString path = iniPath();
    qDebug() << "modify" << path << version << dir << vm3dir << type;

    QSettings settings(path, QSettings::IniFormat);
    writeRecord(settings, version, dir, vm3dir, type);
    // sync writes to disk so that status reflects the file write, not only the in-memory change.
    settings.sync();
    const QSettings::Status status = settings.status();
    qDebug() << "UpdateiniData::modify write result" << status;
    return status == QSettings::NoError;
}

bool UpdateIniData::modifyTempIni(const QString &targetDirectory)
{
    const QString targetPath = targetDirectory + "/" + kIniName;
    qDebug() << "modifyTempIni" << targetPath;

    int version = 0;
    QString type;
    QString dir;
    QString vm3dir;
    if (!get(&version, &dir, &vm3dir, &type)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }

    const SettingsGroup channel = readGroup(iniPath(), "Channel");
    const SettingsGroup network = readGroup(iniPath(), "update");
    const SettingsGroup installed = readGroup(iniPath(), kInstalledGroup);
    QSettings target(targetPath, QSettings::IniFormat);
    // The copy always records the client-step type, whatever type the current record holds;
    // version and directories are copied unchanged.
    writeRecord(target, version, dir, vm3dir, CommandLine::defaultClientType(UpdateStep::Client));
    replaceGroup(target, "Channel", channel);
    replaceGroup(target, "update", network);
    replaceGroup(target, kInstalledGroup, installed);
    target.sync();
    const QSettings::Status status = target.status();
    qDebug() << "UpdateiniData::modifyTempIni write result" << status;
    return status == QSettings::NoError;
}

QString UpdateIniData::installationIniPath(const QString &installDir)
{
    return QFileInfo(installDir + "/SharedSupport/" + kIniName).absoluteFilePath();
}

InstalledRelease UpdateIniData::installedRelease(const QString &iniPath)
{
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup(kInstalledGroup);
    InstalledRelease release;
    // A missing file or group yields version 0 and statementSeen false.
    release.version = settings.value("version", 0).toInt();
    release.statementSeen = settings.value("statement", false).toBool();
    return release;
}

bool UpdateIniData::recordInstalledRelease(const QString &iniPath, const InstalledRelease &release)
{
    qDebug() << "recordInstalledRelease" << iniPath << release.version << release.statementSeen;
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup(kInstalledGroup);
    settings.setValue("version", release.version);
    settings.setValue("statement", release.statementSeen);
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool UpdateIniData::removeRecord()
{
    const QString path = iniPath();
    if (!QFileInfo::exists(path))
        return true;
    bool emptied = false;
    QSettings::Status status;
    {
        // Scoped so this QSettings is destroyed before QFile::remove runs, and cannot write the
        // file again afterwards.
        QSettings settings(path, QSettings::IniFormat);
        settings.remove(kCurrentGroup);
        settings.sync();
        status = settings.status();
        emptied = settings.allKeys().isEmpty();
    }
    if (status != QSettings::NoError)
        return false;
    // Example: a file holding only the current group is empty after the removal and is deleted;
    // one that also has an installed group stays.
    return !emptied || QFile::remove(path);
}
