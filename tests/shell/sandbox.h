#pragma once
// A private world for tests of the shell: its own temporary folder (TMPDIR),
// home, configuration directory and updater base directory, all below one
// temporary directory, so nothing touches the real system. Restores the
// environment and the base directory when destroyed.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTemporaryDir>

namespace vm3test {

class Sandbox
{
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    bool isValid() const { return m_Root.isValid(); }
    QString root() const { return m_Root.path(); }
    QString tempDir() const { return root() + "/tmp"; }
    QString homeDir() const { return root() + "/home"; }
    QString configDir() const { return root() + "/config"; } // VM3_CONFIG_DIR
    QString baseDir() const { return root() + "/base"; }     // updaterBaseDir()
    // The updater's working area below tempDir() (made by the updater).
    QString workingArea() const;
    // Makes it as the updater would (mode 0700); returns it.
    QString makeWorkingArea() const;

    // Sets or (with a null value) unsets a variable until the sandbox ends.
    void setEnv(const char *name, const QByteArray &value);

    // Writes `content` to a file, creating its folder; returns the path.
    static QString writeFile(const QString &path, const QByteArray &content);

private:
    QTemporaryDir m_Root;
    QHash<QByteArray, QByteArray> m_SavedEnv; // null: was unset
};

} // namespace vm3test
