/*
 * Snapshots a directory tree into a map from relative path to content, permissions and kind, and
 * prints such a map for failure messages. ReplacementSandbox creates temp, install and base
 * folders under one temporary root. For its lifetime it points the updater base override at the
 * base folder, and it builds a configuration over the temp and install folders. Its entry builders
 * write each download into the temp folder and return the ReplaceEntry naming it. Packed and patch
 * entries also carry the SHA-512 hex and size of the unpacked content. The destructor clears the
 * override.
 */
#include "replacementfixture.h"

#include "installationpaths.h"
#include "packedfiles.h"
#include "sha512.h"
#include "signingtools.h"
#include "testconfiguration.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sstream>

namespace vm3test {

TreeState treeState(const QString &dir, const QString &excludedPrefix)
{
    TreeState tree;
    // Hidden and System are included so that dot-files and links such as the journal are listed as
    // well.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(dir).relativeFilePath(path);
        if (!excludedPrefix.isEmpty() && name.startsWith(excludedPrefix))
            continue;
        const QFileInfo info(path);
        FileState state;
        state.permissions = info.permissions();
        // The link test comes first because isDir follows a link, so a link to a folder is
        // recorded as a link with its target rather than as a folder.
        if (info.isSymLink())
            state.content = "-> " + info.symLinkTarget().toUtf8();
        else if (info.isDir())
            state.isDir = true;
        else
            state.content = readBytes(path);
        // The map is keyed by relative path, so two snapshots compare equal regardless of the
        // order the iterator visited entries.
        tree.insert(name, state);
    }
    return tree;
}

std::string describe(const TreeState &tree)
{
    std::ostringstream out;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it)
        out << it.key().toStdString() << (it->isDir ? "/" : "") << " mode " << std::oct << int(it->permissions)
            << std::dec << " " << it->content.size() << " bytes\n";
    return out.str();
}

QString sha512Hex(const QByteArray &data)
{
    return Sha512::hexOf(data);
}

QByteArray sampleContent(const QString &name, const char *edition, int lines)
{
    QByteArray out;
    for (int i = 0; i < lines; ++i)
        out += name.toUtf8() + " line " + QByteArray::number(i * 7) + " of the " + edition + " edition\n";
    return out;
}

ReplacementSandbox::ReplacementSandbox(int clientUpdate)
{
    // The three folders exist before the override and the configuration refer to them.
    QDir().mkpath(tempDir());
    QDir().mkpath(installDir());
    QDir().mkpath(baseDir());
    setUpdaterBaseDirOverride(baseDir());
    m_Config = makeConfiguration(clientUpdate, 7, tempDir(), installDir(), "http://127.0.0.1:9/");
}

ReplacementSandbox::~ReplacementSandbox()
{
    setUpdaterBaseDirOverride(QString());
}

bool ReplacementSandbox::install(const QString &target, const QByteArray &content, QFileDevice::Permissions permissions)
{
    const QString path = installDir() + "/" + target;
    // Empty permissions leave the mode writeBytes produced. Only nonzero permissions are applied.
    return writeBytes(path, content) && (!permissions || QFile::setPermissions(path, permissions));
}

ReplaceEntry ReplacementSandbox::plainFile(const QString &section, const QString &name, const QByteArray &content)
{
    // A plain entry sets no hash, size or unpacked name; its download lies under its own name.
    EXPECT_TRUE(writeBytes(tempDir() + "/" + name, content));
    ReplaceEntry entry;
    entry.section = section;
    entry.name = name;
    return entry;
}

// A download that unpacks to content: the packed bytes lie in the temporary
// directory under unpackedName + suffix.
ReplaceEntry ReplacementSandbox::packedEntry(const QString &section, const QString &unpackedName, const QString &suffix,
                                             const QByteArray &content, const QByteArray &packed)
{
    ReplaceEntry entry;
    entry.section = section;
    entry.name = unpackedName + suffix;
    entry.unpackedName = unpackedName;
    // The hash and size describe the unpacked content, not the packed bytes written below.
    entry.hash = sha512Hex(content);
    entry.size = quint64(content.size());
    EXPECT_FALSE(packed.isEmpty());
    EXPECT_TRUE(writeBytes(tempDir() + "/" + entry.name, packed));
    return entry;
}

ReplaceEntry ReplacementSandbox::container(const QString &section, const QString &unpackedName,
                                           const QByteArray &content)
{
    return packedEntry(section, unpackedName, "._lzma2_", content, plainContainer(content));
}

ReplaceEntry ReplacementSandbox::gzipFile(const QString &section, const QString &unpackedName,
                                          const QByteArray &content)
{
    return packedEntry(section, unpackedName, ".gz", content, gzipped(content));
}

ReplaceEntry ReplacementSandbox::patch(const QString &section, const QString &unpackedName,
                                       const QByteArray &oldContent, const QByteArray &newContent)
{
    ReplaceEntry entry;
    entry.section = section;
    // The entry is named with the "._lzma2_" suffix, but only the patch bytes are written, under
    // unpackedName + ".patch".
    entry.name = unpackedName + "._lzma2_";
    entry.unpackedName = unpackedName;
    entry.hash = sha512Hex(newContent);
    entry.size = quint64(newContent.size());
    entry.patchName = unpackedName + ".patch";
    const QByteArray patchBytes = ensemblePatch(oldContent, newContent);
    EXPECT_FALSE(patchBytes.isEmpty());
    EXPECT_TRUE(writeBytes(tempDir() + "/" + entry.patchName, patchBytes));
    return entry;
}

} // namespace vm3test
