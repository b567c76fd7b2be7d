/*
 * Deletes leftovers of older updaters and rebuilds links inside the client bundle. The name tables
 * below fix exactly which entries are touched. Directory contents and trees go through
 * ConfinedRemoval; single files and links go through QFile::remove, whose result is not checked.
 */
#include "bundlemaintenance.h"

#include "confinedremoval.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Each name is looked up with an "_old_" prefix by removeOldFiles.
const char *const kOldFileNames[] = {
    "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
    "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
    "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
    "libsqlite.so",
};

const char *const kQt4Frameworks[] = {"QtCore.framework", "QtGui.framework", "QtNetwork.framework", "QtSql.framework"};

// Looked up as base + name + ".app"; their Contents/Frameworks entries named in kQt4Frameworks are
// deleted.
const char *const kSiblingApplications[] = {"fault_reporter", "addon_installer", "update"};

// Creates link -> target; an existing entry at link is replaced.
void replaceLink(const QString &target, const QString &link)
{
    // Linking first leaves a missing entry to a single call; QFile::link does not overwrite, so
    // only an occupied link path leads to the removal.
    if (QFile::link(target, link))
        return;
    // When the old entry cannot be removed, the function returns without logging.
    if (!QFile::remove(link))
        return;
    if (!QFile::link(target, link))
        qDebug() << "Failed to create symlink" << target << "->" << link;
}

} // namespace

bool BundleMaintenance::removeTempDir(const QString &dir, bool *hasParent)
{
    // Contents go first, because rmdir below removes only an empty directory.
    removeDirContents(dir);
    QDir parent(dir);
    // Taken before cdUp moves the QDir: for "/tmp/x/work" the name is "work" and the parent
    // "/tmp/x".
    const QString name = parent.dirName();
    const bool up = parent.cdUp();
    if (hasParent)
        *hasParent = up;
    // If anything inside could not be deleted, rmdir fails and false is returned although
    // hasParent is true.
    return up && parent.rmdir(name);
}

void BundleMaintenance::removeDirContents(const QString &path)
{
    // Links inside go as links, never followed; a path that is itself a link
    // is not entered: nothing outside the directory is touched.
    ConfinedRemoval::removeContents(path, ConfinedRemoval::Links::Remove);
}

void BundleMaintenance::removeOldFiles(const QString &dir)
{
    const QDir folder(dir);
    for (const char *name : kOldFileNames) {
        const QString path = folder.absoluteFilePath(QStringLiteral("_old_") + name);
        if (QFile::exists(path))
            qDebug() << "Remove old file:" << path;
        // Removed whether or not the check above found it; a missing file just makes the call
        // fail.
        QFile::remove(path);
    }
}

void BundleMaintenance::removeQt4Files(const QString &base)
{
    // For base "/B/Contents/MacOS/" this gives "/B/Contents/MacOS/../Frameworks".
    const QString frameworks = base + "../Frameworks";
    for (const char *name : kQt4Frameworks) {
        const QFileInfo entry(frameworks + "/" + name);
        // exists() follows links, so a dangling link reports false; isSymLink keeps it in the
        // removal.
        if (!entry.exists() && !entry.isSymLink())
            continue;
        qDebug() << "Remove Qt4 dir:" << entry.absoluteFilePath();
        // A link goes as a link: removing recursively through it would empty its target.
        ConfinedRemoval::removeTree(entry.absoluteFilePath());
    }
    for (const char *application : kSiblingApplications) {
        const QString links = base + application + ".app/Contents/Frameworks/";
        for (const char *name : kQt4Frameworks)
            QFile::remove(links + name);
    }
}

void BundleMaintenance::repairClientLinks(const QString &installDir)
{
    // The auxiliary applications share the client's libraries through links
    // that a client update may have broken or never created.
    const QString shared = installDir + "SharedSupport/";
    // From an app's Contents/Frameworks folder, four levels up is installDir, so these targets
    // resolve to installDir + "Frameworks/".
    const QString frameworksFromApp = "../../../../Frameworks/";
    for (const char *app : {"update", "addon_installer", "fault_reporter", "QtWebEngineProcess"}) {
        for (const char *module : {"Core", "Gui", "Widgets", "Network", "PrintSupport", "Quick", "Qml", "WebChannel",
                                   "WebEngineCore", "WebEngineWidgets", "Positioning"}) {
            const QString library = QStringLiteral("libQt5") + module + ".dylib";
            const QString dir = shared + app + ".app/Contents/Frameworks";
            // Any existing entry is left as it is; only missing libraries are linked.
            if (QFile::exists(dir + "/" + library))
                continue;
            // Creates only the last level, so without the app's Contents folder the link below
            // cannot be made.
            QDir().mkdir(dir);
            QFile::link(frameworksFromApp + library, dir + "/" + library);
            qDebug() << "Creating tools framework symlink:" << frameworksFromApp + library;
        }
    }
    // Replaced whatever is there, unlike the libraries above, so a stale entry is renewed.
    replaceLink(frameworksFromApp + "libquazip.dylib",
                shared + "fault_reporter.app/Contents/Frameworks/libquazip.dylib");
    // From Contents/MacOS, four levels up is again installDir, so the resource links point into
    // installDir + "Data/resources/".
    const QString webEngine = shared + "QtWebEngineProcess.app/Contents/MacOS/";
    for (const char *name : {"icudtl.dat", "qtwebengine_resources.pak", "qtwebengine_resources_100p.pak",
                             "qtwebengine_resources_200p.pak"})
        replaceLink(QStringLiteral("../../../../Data/resources/") + name, webEngine + name);
    replaceLink("../../../../qtwebengine_locales", webEngine + "qtwebengine_locales");
}
