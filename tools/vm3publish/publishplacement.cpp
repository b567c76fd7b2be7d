// The version folder is built aside and moved into place at the end; versions.pb is replaced after it.
#include "publisherimpl.h"

#include "UpdateMessage.pb.h"
#include "publishinterrupts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mutex>
#include <sys/stat.h>

// The interrupt state's mutex is held through the whole step, so anything else that locks it sees
// the staging folder and the Building phase together.
bool Publisher::Impl::createStaging()
{
    InterruptState &state = interruptState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!QFileInfo(options.imageDir).isDir()) {
        if (!QDir().mkpath(options.imageDir))
            return fail(options.imageDir + ": cannot be created");
        createdImageDir = true;
    }
    // QTemporaryDir fills the XXXXXX with random characters; the folder lies beside versionDir, so
    // the later rename only changes a name within one folder.
    staging = std::make_unique<QTemporaryDir>(versionDir + ".tmp-XXXXXX");
    state.phase = InterruptState::Building;
    if (!staging->isValid())
        return fail(options.imageDir + ": cannot create a folder in it");
    // A temporary folder is private; the version folder is served like the rest.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::chmod(QFile::encodeName(staging->path()).constData(), 0777 & ~mask) != 0)
        return fail(staging->path() + ": cannot set its permissions");
    return true;
}

bool Publisher::Impl::moveIntoPlace()
{
    // Auto-removal is off while the folder is renamed, so the QTemporaryDir's destructor cannot
    // delete it once it has become versionDir; each failure turns it back on so the staging folder
    // is removed.
    staging->setAutoRemove(false);
    const QString stagingPath = staging->path();
    QString replaced;
    if (QFileInfo::exists(versionDir)) {
        // The staging name's random tail names the old folder: a staging folder ending in
        // "tmp-Ab12Cd" moves the old version to versionDir + ".replaced-Ab12Cd".
        replaced = versionDir + ".replaced-" + QFileInfo(stagingPath).fileName().section('-', -1);
        if (!QDir().rename(versionDir, replaced)) {
            staging->setAutoRemove(true);
            return fail(versionDir + ": cannot be moved aside");
        }
    }
    if (!QDir().rename(stagingPath, versionDir)) {
        staging->setAutoRemove(true);
        if (!replaced.isEmpty())
            QDir().rename(replaced, versionDir);
        return fail(stagingPath + ": cannot be renamed to " + versionDir);
    }
    staging.reset();
    if (!replaced.isEmpty())
        QDir(replaced).removeRecursively();
    return true;
}

// The file is filled and flushed but not committed, so its target keeps its old content until
// commitVersions.
bool Publisher::Impl::writeVersions(QSaveFile &file)
{
    com::velmorine::update::Versions versions;
    versions.set_licenseagreementid(0);
    for (const ChannelSpec &spec : channels) {
        com::velmorine::update::Channel *channel = versions.add_channels();
        channel->set_name(spec.name.toStdString());
        channel->set_version_number(spec.version);
        channel->set_version_string(spec.text.toStdString());
    }
    std::string bytes;
    if (!versions.SerializeToString(&bytes))
        return fail("the version answer cannot be encoded");
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !file.flush())
        return fail(file.fileName() + ": cannot be written (" + file.errorString() + ")");
    return true;
}

bool Publisher::Impl::commitVersions(QSaveFile &file)
{
    if (!file.commit())
        return fail(file.fileName() + ": cannot be written (" + file.errorString() + "; the version folder " +
                    versionDir + " is in place)");
    return true;
}
