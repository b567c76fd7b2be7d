/*
 * Sets up and tears down a private test environment. The constructor creates the folders, clears
 * XDG_DATA_HOME and XDG_CACHE_HOME, and points TMPDIR, HOME, VM3_CONFIG_DIR and the updater base
 * directory into the sandbox. Every variable goes through setEnv, which keeps the value from
 * before its first change so the destructor can restore it.
 */
#include "sandbox.h"

#include "installationpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace vm3test {

Sandbox::Sandbox()
{
    for (const QString &dir : {tempDir(), homeDir(), configDir(), baseDir()})
        QDir().mkpath(dir);
    setEnv("TMPDIR", QFile::encodeName(tempDir()));
    setEnv("HOME", QFile::encodeName(homeDir()));
    setEnv("XDG_DATA_HOME", QByteArray());
    setEnv("XDG_CACHE_HOME", QByteArray());
    setEnv("VM3_CONFIG_DIR", QFile::encodeName(configDir()));
    setUpdaterBaseDirOverride(baseDir());
}

QString Sandbox::workingArea() const
{
    // The name uses the effective user id, so uid 501 gives tmp/velmorine-501.
    return tempDir() + "/velmorine-" + QString::number(::geteuid());
}

QString Sandbox::makeWorkingArea() const
{
    const QString area = workingArea();
    QDir().mkpath(area);
    // Owner-only permissions: mode 0700.
    QFile::setPermissions(area, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return area;
}

Sandbox::~Sandbox()
{
    setUpdaterBaseDirOverride(QString());
    for (auto it = m_SavedEnv.constBegin(); it != m_SavedEnv.constEnd(); ++it) {
        // A null saved value means the variable was unset, so it is removed rather than set to
        // empty.
        if (it.value().isNull())
            qunsetenv(it.key().constData());
        else
            qputenv(it.key().constData(), it.value());
    }
}

void Sandbox::setEnv(const char *name, const QByteArray &value)
{
    // Only the first change is recorded, so a variable set twice is still restored to its value
    // from before the sandbox.
    if (!m_SavedEnv.contains(name))
        m_SavedEnv.insert(name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

QString Sandbox::writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed open is ignored, and the path is still returned.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    return path;
}

} // namespace vm3test
