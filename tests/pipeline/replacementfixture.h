#pragma once
// An installation, a temporary directory and an updater base folder in one
// scratch directory, with the downloads the replacement tasks read.
#include "configuration.h"
#include "updatelists.h"

#include <QByteArray>
#include <QFileDevice>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace vm3test {

// The modes the updater gives: 0644 for data, 0755 for programs and libraries.
inline constexpr QFileDevice::Permissions kMode644 = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ReadUser | QFileDevice::WriteUser |
                                                     QFileDevice::ReadGroup | QFileDevice::ReadOther;
inline constexpr QFileDevice::Permissions kMode755 = kMode644 | QFileDevice::ExeOwner | QFileDevice::ExeUser |
                                                     QFileDevice::ExeGroup | QFileDevice::ExeOther;

struct FileState {
    QByteArray content; // a symbolic link: "-> " + its target
    QFileDevice::Permissions permissions;
    bool isDir = false;

    bool operator==(const FileState &other) const
    {
        return content == other.content && permissions == other.permissions && isDir == other.isDir;
    }
};

// Every file, link and folder below a directory, by relative path; paths
// starting with excludedPrefix (when given) are left out.
using TreeState = QMap<QString, FileState>;
TreeState treeState(const QString &dir, const QString &excludedPrefix = QString());
std::string describe(const TreeState &tree);

QString sha512Hex(const QByteArray &data);

// Content that differs per name and edition, long enough to compress.
QByteArray sampleContent(const QString &name, const char *edition, int lines = 400);

class ReplacementSandbox
{
public:
    // clientUpdate 1 for the client step, 0 for the updater step.
    explicit ReplacementSandbox(int clientUpdate);
    ~ReplacementSandbox();

    QString tempDir() const { return m_Root.path() + "/temp"; }
    QString installDir() const { return m_Root.path() + "/install"; }
    QString baseDir() const { return m_Root.path() + "/base"; }
    Configuration *config() const { return m_Config.get(); }

    bool install(const QString &target, const QByteArray &content, QFileDevice::Permissions permissions = {});

    // Entries with their downloads written into the temporary directory.
    ReplaceEntry plainFile(const QString &section, const QString &name, const QByteArray &content);
    ReplaceEntry container(const QString &section, const QString &unpackedName, const QByteArray &content);
    ReplaceEntry gzipFile(const QString &section, const QString &unpackedName, const QByteArray &content);
    // A patch from the installed file (or from oldContent) to newContent.
    ReplaceEntry patch(const QString &section, const QString &unpackedName, const QByteArray &oldContent,
                       const QByteArray &newContent);

private:
    ReplaceEntry packedEntry(const QString &section, const QString &unpackedName, const QString &suffix,
                             const QByteArray &content, const QByteArray &packed);

    QTemporaryDir m_Root;
    std::unique_ptr<Configuration> m_Config;
};

} // namespace vm3test
