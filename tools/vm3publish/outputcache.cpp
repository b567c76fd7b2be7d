/*
 * Keeps packed files and patches as files in the cache folder, each named by a SHA-512 key over
 * the generator version, the output kind and the input digests, and spread into subfolders by the
 * key's first two characters. An entry is a fixed magic line, the output's 128-digit SHA-512 and a
 * line feed, followed by the output bytes. find() hashes the bytes again and deletes any entry
 * whose header or digest does not match; store() writes through QSaveFile, so a partly written
 * entry never has the final name. With an empty folder both do nothing.
 */
#include "outputcache.h"

#include "patchingdigest.h"
#include "releasetree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <lzma.h>
#include <zlib.h>

#include <utility>

namespace {

// Bump whenever vm3publish itself changes the bytes of a packed file or patch
// (packing levels, the choice of container form, a new output kind).
const int kGeneratorRevision = 1;
const QByteArray kEntryMagic = "vm3publish cache entry 1\n";
const int kDigestDigits = 128;

} // namespace

OutputCache::OutputCache(QString dir) : m_Dir(std::move(dir)) {}

bool OutputCache::prepare(QString *error) const
{
    if (!enabled() || QDir().mkpath(m_Dir))
        return true;
    *error = "--cache " + m_Dir + ": cannot be created";
    return false;
}

QString OutputCache::generatorVersion()
{
    return QString("vm3publish %1; patching %2; lzma %3; zlib %4")
        .arg(kGeneratorRevision)
        .arg(QLatin1String(VM3_PATCHING_SOURCE_DIGEST))
        .arg(lzma_version_number())
        .arg(QLatin1String(zlibVersion()));
}

QString OutputCache::key(const QString &kind, const QStringList &inputDigests)
{
    // Computed once per process, since the libraries' versions cannot change during a run.
    static const QString version = generatorVersion();
    return sha512Hex((version + "\n" + kind + "\n" + inputDigests.join("\n")).toUtf8());
}

QString OutputCache::entryPath(const QString &key) const
{
    // A key starting "ab" lands in DIR/ab/ab…, keeping any one folder small.
    return m_Dir + "/" + key.left(2) + "/" + key;
}

OutputCache::Lookup OutputCache::find(const QString &key, QByteArray &output, QString &outputSha512) const
{
    if (!enabled())
        return Lookup::Missing;
    QFile file(entryPath(key));
    if (!file.open(QIODevice::ReadOnly))
        return Lookup::Missing;
    const QByteArray entry = file.readAll();
    file.close();
    // The magic line is 25 bytes, so the output starts at byte 25 + 128 + 1 = 154; a shorter entry
    // gives empty slices and fails the size check below.
    const int header = kEntryMagic.size() + kDigestDigits + 1;
    const QByteArray digest = entry.mid(kEntryMagic.size(), kDigestDigits);
    output = entry.mid(header);
    outputSha512 = sha512Hex(output);
    if (entry.size() >= header && entry.startsWith(kEntryMagic) && entry.at(header - 1) == '\n' &&
        outputSha512.toLatin1() == digest)
        return Lookup::Found;
    outputSha512.clear();
    output.clear();
    // A damaged entry is deleted so that the output made again can be stored under the same key.
    QFile::remove(file.fileName());
    return Lookup::Damaged;
}

QString OutputCache::store(const QString &key, const QByteArray &output, const QString &outputSha512) const
{
    if (!enabled())
        return QString();
    const QString path = entryPath(key);
    QSaveFile file(path);
    // The subfolder is created on each store, as the first entry with a given prefix needs it.
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) ||
        file.write(kEntryMagic + outputSha512.toLatin1() + "\n") <= 0 || file.write(output) != output.size() ||
        !file.commit())
        return path + ": cannot be written (" + file.errorString() + ")";
    return QString();
}
