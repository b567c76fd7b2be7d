/*
 * Reads the product ini that an earlier task left in the temporary directory and fills UpdateLists
 * with deletions, pre- and post-install commands, downloads, replacements and, in the updater
 * step, staged files. run() first counts every key, which gives the progress fraction, and then a
 * Compilation walks each section. In a section, patch keys are parsed first into a table keyed by
 * unpacked name, and the remaining keys are handled as deletions, commands or files. For each file
 * it picks a patch whose base hash matches the installed copy, skips files that already have their
 * final hash, and queues a download only when the temporary directory lacks a correctly hashed
 * copy. Ini names are checked against the temporary and installation folders, and after all
 * sections each command receives the hashes collected for its file.
 */
#include "makedownloadreplacelistfunc.h"

#include "checksigfunc.h"
#include "configuration.h"
#include "confinedpath.h"
#include "productinilines.h"
#include "releasenames.h"
#include "updatelists.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSettings>

namespace {

// Whether the file's SHA-512 is expectedHash. An empty digest never matches:
// handed to the checker it would select the signature check instead.
bool hasHash(const QString &path, const QString &expectedHash)
{
    return !expectedHash.isEmpty() && CheckSigFunc(path, expectedHash).run();
}

// The SHA-512 of one installed file, read at most once however many patch
// bases and final hashes it is compared with.
class InstalledDigest
{
public:
    explicit InstalledDigest(const QString &path) : m_Path(path) {}

    bool matches(const QString &expectedHash)
    {
        if (expectedHash.isEmpty())
            return false;
        // m_Computed is set before the read, so even an unreadable file is read only once; after
        // that, every comparison with it returns false. For example, three patch bases and a final
        // hash cost a single read.
        if (!m_Computed) {
            m_Computed = true;
            m_Readable = CheckSigFunc(m_Path, expectedHash).sha512Hex(m_Hex);
        }
        // The comparison ignores case, so an uppercase hex digest in the ini matches the lowercase
        // one that is computed.
        return m_Readable && expectedHash.compare(m_Hex, Qt::CaseInsensitive) == 0;
    }

private:
    QString m_Path;
    QString m_Hex;
    bool m_Computed = false;
    bool m_Readable = false;
};

} // namespace

// One parsed patch line: key is the patch file's name in the temporary directory, patchHash and
// patchSize describe its download, unpackedName is the file it produces, and baseHash and baseSize
// describe the installed version it applies to.
struct MakeDownloadReplaceListFunc::PatchRecord {
    QString section;
    QString key;
    QString patchHash;
    quint64 patchSize = 0;
    QString unpackedName;
    QString baseHash;
    quint64 baseSize = 0;
};

// One run over one product ini.
class MakeDownloadReplaceListFunc::Compilation
{
public:
    // Works on the function's configuration and lists by reference; totalKeys is the progress
    // denominator, which run() only passes in when it is above zero.
    Compilation(MakeDownloadReplaceListFunc &func, QSettings &ini, int totalKeys)
        : m_Func(func), m_Config(*func.m_Config), m_Lists(*func.m_Lists), m_Ini(ini), m_TotalKeys(totalKeys)
    {}

    bool compileSection(const QString &section);
    // Gives every command the SHA-512s the ini names for its file.
    void attachCommandHashes();

private:
    void advanceProgress();
    void compileDeletions(const QStringList &keys);
    void compileCommands(const QString &section, const QStringList &keys);
    void compileFile(const QString &section, const QString &key, const QHash<QString, QList<PatchRecord>> &patches);
    void copyUnchangedUpdaterFile(const QString &installed, const QString &relativePath, const QString &hash);
    void warnInvalidLine(const QString &section);
    void addTempFileHash(const QString &name, const QString &hash)
    {
        // cleanPath makes "bin/./a" and "bin/a" one key; a name can collect several hashes, such
        // as a patch's hash and a packed file's hash.
        m_TempFileHashes[QDir::cleanPath(name)].append(hash);
    }
    // Both guards let ConfinedPath decide whether a name taken from the ini may be used under that
    // folder.
    bool insideTemp(const QString &name) const { return ConfinedPath::staysInside(m_Config.tempDir(), name); }
    bool insideInstallation(const QString &name) const
    {
        return ConfinedPath::staysInside(m_Config.installDir(), name);
    }

    MakeDownloadReplaceListFunc &m_Func;
    const Configuration &m_Config;
    UpdateLists &m_Lists;
    QSettings &m_Ini;
    int m_TotalKeys;
    int m_Handled = 0;
    // Files the update puts in the temporary directory, by their cleaned
    // relative path, with the SHA-512s the ini gives for them.
    QHash<QString, QStringList> m_TempFileHashes;
};

void MakeDownloadReplaceListFunc::Compilation::advanceProgress()
{
    ++m_Handled;
    // For example, with 200 keys in the ini, handling the 50th key reports 0.25.
    emit m_Func.progress(qreal(m_Handled) / qreal(m_TotalKeys));
}

void MakeDownloadReplaceListFunc::Compilation::warnInvalidLine(const QString &section)
{
    emit m_Func.message(
        MakeDownloadReplaceListFunc::tr("Warning: product ini contains invalid line in section %1").arg(section));
}

bool MakeDownloadReplaceListFunc::Compilation::compileSection(const QString &section)
{
    m_Ini.beginGroup(section);
    QStringList keys = m_Ini.allKeys();
    QStringList patchKeys;
    // Patch keys are taken out of the list first, so that the loops below see only deletions,
    // commands or files.
    for (auto it = keys.begin(); it != keys.end();) {
        if (vm3release::isPatchKey(*it)) {
            patchKeys << *it;
            it = keys.erase(it);
        } else {
            ++it;
        }
    }

    // The table is built anew for each section, so a file can only use patches listed in its own
    // section.
    QHash<QString, QList<PatchRecord>> patches;
    for (const QString &key : patchKeys) {
        vm3release::PatchLine line;
        // A malformed patch line stops the whole compilation, after leaving the group open no
        // longer; a well-formed patch outside the temporary directory is only warned about and
        // skipped.
        if (!vm3release::parsePatchLine(m_Ini.value(key).toString(), line)) {
            warnInvalidLine(section);
            m_Ini.endGroup();
            return false;
        }
        if (!insideTemp(key)) {
            warnInvalidLine(section);
            continue;
        }
        const PatchRecord record{section, key, line.hash, line.size, line.unpackedName, line.baseHash, line.baseSize};
        patches[record.unpackedName].append(record);
        addTempFileHash(key, record.patchHash);
        qDebug() << "ADD PATCH" << record.unpackedName << key << record.patchHash << record.patchSize << record.baseHash
                 << record.baseSize;
    }

    // Each section goes to exactly one handler: the delete section, a command section, or, for
    // every other name, file lines.
    if (section == QLatin1String(vm3release::kDeleteSection)) {
        compileDeletions(keys);
    } else if (vm3release::isCommandSection(section)) {
        compileCommands(section, keys);
    } else {
        for (const QString &key : keys) {
            advanceProgress();
            compileFile(section, key, patches);
        }
    }
    m_Ini.endGroup();
    return true;
}

void MakeDownloadReplaceListFunc::Compilation::compileDeletions(const QStringList &keys)
{
    for (const QString &key : keys) {
        advanceProgress();
        if (!insideInstallation(key)) {
            warnInvalidLine(QLatin1String(vm3release::kDeleteSection));
            continue;
        }
        // A broken symbolic link counts as present, so a link whose target is gone can still be
        // deleted.
        const QFileInfo target(m_Config.installDir() + "/" + key);
        if (!target.exists() && !target.isSymLink())
            continue;
        // The ini value is an integer kind; an Ignored kind drops the entry, and otherwise the
        // entry records whether a whole folder is removed.
        const vm3release::DeleteKind kind = vm3release::deleteKindOf(m_Ini.value(key).toInt());
        if (kind != vm3release::DeleteKind::Ignored)
            m_Lists.deleteList.append(DeleteEntry{key, kind == vm3release::DeleteKind::Folder});
    }
}

void MakeDownloadReplaceListFunc::Compilation::compileCommands(const QString &section, const QStringList &keys)
{
    // Only the pre-install section fills the pre-install list; every other command section goes to
    // the post-install list.
    QList<InstallCommand> &list = section == QLatin1String(vm3release::kPreInstallSection) ? m_Lists.preInstallList
                                                                                           : m_Lists.postInstallList;
    for (const QString &key : keys) {
        const QStringList value = m_Ini.value(key).toStringList();
        qDebug() << "prepostinstall cmd" << key << "v" << value;
        vm3release::CommandLine command;
        // A value that does not parse as a command is skipped without a warning, whereas a command
        // whose file lies outside the temporary directory is warned about.
        if (!vm3release::parseCommandLine(value, command))
            continue;
        if (!insideTemp(key)) {
            warnInvalidLine(section);
            continue;
        }
        qDebug() << "--->" << key << "os list" << command.osNames << "args" << command.arguments << "required"
                 << (command.required ? "true" : "false");
        // Every occurrence of the placeholder in every argument becomes the installation folder,
        // before the system names are looked at.
        for (QString &arg : command.arguments)
            arg.replace(QLatin1String(vm3release::kInstallDirPlaceholder), m_Config.installDir());
        qDebug() << "replaced args: " << command.arguments;
        // An entry is added once for each of the command's system names whose code is this
        // system's code; names for other systems add nothing.
        for (const QString &os : command.osNames) {
            if (vm3release::osCode(os) == vm3release::kOwnOsCode)
                list.append(InstallCommand{key, command.arguments, command.required, {}});
        }
    }
}

void MakeDownloadReplaceListFunc::Compilation::compileFile(const QString &section, const QString &key,
                                                           const QHash<QString, QList<PatchRecord>> &patches)
{
    // The packed hash and size from the line go to the download, and the unpacked hash and size go
    // to the replacement.
    DownloadEntry download{section, key, QString(), 0};
    ReplaceEntry replace;
    replace.section = section;
    replace.name = key;
    vm3release::FileLine line;
    if (!vm3release::parseFileLine(m_Ini.value(key).toString(), line)) {
        warnInvalidLine(section);
        return;
    }
    download.hash = line.hash;
    download.size = line.size;
    replace.hash = line.unpackedHash;
    replace.size = line.unpackedSize;
    replace.unpackedName = line.unpackedName;

    // The final file's path relative to either root; it has to stay inside both the installation
    // and the temporary directory, because either step may write it.
    const QString relativePath = replace.targetPath(QString());
    // The download lands in the temporary directory; the final file goes to
    // the installation, or to the staged updater in the temporary directory.
    if (!insideTemp(key) || !insideInstallation(relativePath) || !insideTemp(relativePath)) {
        warnInvalidLine(section);
        return;
    }
    const QString installed = m_Config.installDir() + "/" + relativePath;
    const bool exists = QFileInfo::exists(installed);
    const bool hasPatches = patches.contains(replace.unpackedName);
    qDebug() << "CHECK PATCH" << replace.unpackedName << (exists ? "true" : "false") << (hasPatches ? "true" : "false");

    InstalledDigest installedDigest(installed);
    bool patchChosen = false;
    // A patch is tried only when the installed file exists, the entry names an unpacked file and
    // its section lists patches for that name.
    if (exists && replace.hasUnpackedName() && hasPatches) {
        const QList<PatchRecord> &candidates = patches[replace.unpackedName];
        // Candidates are checked from the last listed to the first, and the first whose base hash
        // matches the installed file wins; for example, with patches from versions 3 and 4 both
        // listed, the one added later is checked first.
        for (auto it = candidates.crbegin(); it != candidates.crend(); ++it) { // most recently added first
            const bool match = installedDigest.matches(it->baseHash);
            qDebug() << "Check Sig" << installed << it->baseHash << "=>" << (match ? "true" : "false");
            if (match) {
                // The download switches to the patch, and the packed file's name, hash and size
                // are kept as its container, both in the download and in the replacement.
                replace.patchName = it->key;
                // The packed file is the fallback when the patch cannot be downloaded or used.
                replace.containerHash = download.hash;
                replace.containerSize = download.size;
                download.containerName = download.name;
                download.containerHash = download.hash;
                download.containerSize = download.size;
                download.name = it->key;
                download.hash = it->patchHash;
                download.size = it->patchSize;
                qDebug() << "Found patch for" << key << installed;
                patchChosen = true;
                break;
            }
        }
    }
    // The hash the installed file must end with: the unpacked hash when the entry has an unpacked
    // name, otherwise the line's own hash, because the downloaded file is the final one.
    const QString finalHash = replace.hasUnpackedName() ? replace.hash : line.hash;
    const bool updaterStep = m_Config.clientUpdate() == UpdateStep::Updater;
    // The packed file's hash is recorded under its key, and in the updater step the staged file's
    // hash under its relative path, so that commands naming either file can check it.
    addTempFileHash(key, line.hash);
    if (updaterStep) {
        // In the updater step every file is staged, changed or not, because a complete updater is
        // assembled in the temporary directory.
        m_Lists.stagedList.append(StagedFile{relativePath, finalHash});
        addTempFileHash(relativePath, finalHash);
    }
    // An installed file that already has its final hash, with no patch chosen, needs no download
    // and no replacement; the updater step only copies it into the staging area.
    if (exists && !patchChosen && installedDigest.matches(finalHash)) {
        if (updaterStep)
            copyUnchangedUpdaterFile(installed, relativePath, finalHash);
        return;
    }

    // A file in the temporary directory is reused only when its SHA-512 matches; otherwise it is
    // downloaded again.
    const auto inTempAlready = [&](const QString &name, const QString &hash) {
        const QString path = m_Config.tempDir() + "/" + name;
        return QFileInfo::exists(path) && hasHash(path, hash);
    };
    if (!inTempAlready(download.name, download.hash)) {
        // When the chosen patch is missing but a checked packed file is present, patchName is
        // cleared, so the replacement uses the packed file and nothing is queued.
        if (patchChosen && inTempAlready(download.containerName, download.containerHash)) {
            // An earlier run that fell back from this patch left the packed
            // file, checked, in the temporary directory: it is used as it is.
            qDebug() << "Using the packed file of an earlier run:" << download.containerName;
            replace.patchName.clear();
        } else {
            m_Lists.downloadList.append(download);
            qDebug() << "Queueing download:" << download.name;
        }
    }
    // The replacement is listed whether or not a download was queued, because the file in the
    // temporary directory may come from an earlier run.
    m_Lists.replaceList.append(replace);
}

void MakeDownloadReplaceListFunc::Compilation::attachCommandHashes()
{
    // Runs after all sections, so a command can take hashes from files listed in any section; a
    // command whose file appears nowhere in the ini gets an empty list.
    for (QList<InstallCommand> *list : {&m_Lists.preInstallList, &m_Lists.postInstallList}) {
        for (InstallCommand &command : *list)
            command.hashes = m_TempFileHashes.value(QDir::cleanPath(command.name));
    }
}

// The updater step stages a complete updater; files that did not change are
// taken from the running installation.
void MakeDownloadReplaceListFunc::Compilation::copyUnchangedUpdaterFile(const QString &installed,
                                                                        const QString &relativePath,
                                                                        const QString &hash)
{
    const QString destination = m_Config.tempDir() + "/" + relativePath;
    // A copy left by an earlier run is kept only while it is still right: the
    // staging step refuses a staged file that differs from the ini.
    if (QFileInfo::exists(destination) && !hasHash(destination, hash))
        QFile::remove(destination);
    const QString folder = QFileInfo(destination).path();
    if (!QFileInfo(folder).isDir())
        QDir().mkpath(folder);
    const bool copied = QFile::copy(installed, destination);
    qDebug() << "Copying updater files:" << installed << "to" << destination << (copied ? "true" : "false");
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(const Configuration *config, UpdateLists *lists)
    : m_Config(config), m_Lists(lists)
{}

bool MakeDownloadReplaceListFunc::run()
{
    *m_Lists = UpdateLists();
    // The ini's name depends on the step, so each step reads its own product ini from the
    // temporary directory.
    const QString path = m_Config->tempDir() + "/" + vm3release::productIniName(m_Config->clientUpdate());
    qDebug() << "prodIni" << path;
    emit message(tr("Compiling download and replace list for ") + (m_Config->clientUpdate() == UpdateStep::Updater
                                                                       ? QStringLiteral("updater")
                                                                       : QStringLiteral("client")));

    QSettings ini(path, QSettings::IniFormat);
    const QStringList sections = ini.childGroups();
    int totalKeys = 0;
    for (const QString &section : sections) {
        ini.beginGroup(section);
        // Patch, deletion and command keys are counted too, so the total covers every key in the
        // file.
        totalKeys += ini.allKeys().size();
        ini.endGroup();
    }
    // A missing or unreadable ini has no groups, so it also ends here with zero keys and a failed
    // compilation.
    if (totalKeys == 0) {
        emit message(tr("No files in product ini"));
        return false;
    }

    Compilation compilation(*this, ini, totalKeys);
    for (const QString &section : sections) {
        // The first section that fails stops the run and leaves the lists as far as they were
        // filled; the lists were emptied at the start of run(), so a second run never appends to
        // an earlier one.
        if (!compilation.compileSection(section))
            return false;
    }
    compilation.attachCommandHashes();
    return true;
}
