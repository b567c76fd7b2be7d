#pragma once
// Names the product ini gives for files, deletions and commands are relative
// to the installation or the temporary directory. A signed ini is trusted, but
// a publishing mistake or a stolen key must not reach anything outside them.
#include <QString>

class ConfinedPath
{
public:
    // Whether relativePath names something strictly inside baseDir: not
    // absolute, its ".." segments never climbing above baseDir, not baseDir
    // itself, and its existing folders (symbolic links resolved) inside
    // baseDir. The last segment itself may be a link: it is replaced or
    // deleted as a link, never followed.
    static bool staysInside(const QString &baseDir, const QString &relativePath);

private:
    static bool lexicallyInside(const QString &relativePath);
    static bool existingFoldersInside(const QString &baseDir, const QString &relativePath);
};
