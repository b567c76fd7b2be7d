#pragma once
// File housekeeping of the installation and the client bundle, without UI:
// removing what older updater versions left behind, emptying temporary
// directories, and repairing the library links of the bundle's auxiliary
// applications after a client update. The engine and the window call it.
#include <QString>

class BundleMaintenance
{
public:
    BundleMaintenance() = delete;

    // Removes the "_old_" files older updater versions left in dir.
    static void removeOldFiles(const QString &dir);
    // Removes the library frameworks of the old toolkit generation from the
    // client bundle and their links from the sibling applications. base is the
    // updater base directory, ending with a separator.
    static void removeQt4Files(const QString &base);

    // Deletes the files, links and subdirectories below path; links are
    // removed as links, never followed, and a path that is a link is not
    // entered.
    static void removeDirContents(const QString &path);
    // Empties dir and removes it from its parent; false when there is no
    // parent or the removal failed.
    static bool removeTempDir(const QString &dir, bool *hasParent = nullptr);

    // Links the auxiliary applications in installDir + "SharedSupport/" to the
    // client's libraries and resources. installDir is the client bundle's
    // contents folder, ending with a separator. Failures are only logged.
    static void repairClientLinks(const QString &installDir);
};
