#include "confinedpath.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

bool ConfinedPath::staysInside(const QString &baseDir, const QString &relativePath)
{
    return lexicallyInside(relativePath) && existingFoldersInside(baseDir, relativePath);
}

bool ConfinedPath::lexicallyInside(const QString &relativePath)
{
    if (relativePath.isEmpty() || QDir::isAbsolutePath(relativePath))
        return false;
    int depth = 0;
    const QStringList segments = relativePath.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        depth += segment == QLatin1String("..") ? -1 : 1;
        if (depth < 0)
            return false;
    }
    return depth > 0;
}

// The deepest folder of the path that exists, with every link on the way
// resolved, must still lie inside the base: a link inside the installation
// that points elsewhere is not a way out. Folders that do not exist yet are
// created below that one, so they stay inside too.
bool ConfinedPath::existingFoldersInside(const QString &baseDir, const QString &relativePath)
{
    const QString base = QFileInfo(baseDir).canonicalFilePath();
    if (base.isEmpty())
        return true; // nothing exists below a missing base either
    QString folder = QFileInfo(QDir::cleanPath(baseDir + QLatin1Char('/') + relativePath)).path();
    QString resolved = QFileInfo(folder).canonicalFilePath();
    while (resolved.isEmpty()) {
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            return false;
        folder = parent;
        resolved = QFileInfo(folder).canonicalFilePath();
    }
    return resolved == base || resolved.startsWith(base + QLatin1Char('/'));
}
