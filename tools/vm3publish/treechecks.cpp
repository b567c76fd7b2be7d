// What the new tree must not hold.
#include "publisherimpl.h"

#include "productinilines.h"
#include "releasenames.h"
#include "treechecks.h"

#include <QFile>
#include <QFileInfo>

namespace {

// File systems hold names of at most 255 bytes, and the updater's working
// names add to a name: "." + 16 digits + "_patch_" for a patch, its partial
// download suffix while it downloads (the journal's ".vm3update-new" is shorter).
const int kLongestName = 255 - (1 + kPatchKeyHashDigits + int(sizeof vm3release::kPatchKeySuffix - 1)) -
                         int(sizeof vm3release::kPartialDownloadSuffix - 1);

// What the product ini format or the updater's file handling cannot carry.
QString unusablePath(const QString &path)
{
    for (const QString &name : path.split('/')) {
        const int bytes = QFile::encodeName(name).size();
        if (bytes > kLongestName)
            return QString("holds a name of %1 bytes; the updater needs names of at most %2 bytes")
                .arg(bytes)
                .arg(kLongestName);
    }
    if (path.contains('\\'))
        return "holds a backslash, which the ini reader turns into a folder separator";
    if (path.contains(vm3release::kFieldSeparator))
        return "holds \"::\", the field separator of product ini lines";
    if (vm3release::isPatchKey(path))
        return "ends with \"_patch_\", which marks patch lines";
    // The updater keeps a file's new and old version and its journal beside it
    // in the installation, and its partial downloads beside the finished ones.
    if (path.contains(".vm3update"))
        return "holds \".vm3update\", which marks the updater's working files in an installation";
    if (path.startsWith(QLatin1String(kCommandsFolder) + "/") || path == kCommandsFolder)
        return QString("lies in %1, where vm3publish ships install commands").arg(kCommandsFolder);
    return QString();
}

} // namespace

QString executeBitWarning(const QString &path, bool executable)
{
    if (executable == vm3release::needsExecutePermission(path))
        return QString();
    return path + (executable ? ": executable here, but the updater installs it without execute permission"
                              : ": not executable here, but the updater makes it executable");
}

bool Publisher::Impl::checkPaths()
{
    for (const TreeFile &file : newTree.files) {
        const QString problem = unusablePath(file.path);
        if (!problem.isEmpty())
            return fail(options.newTree + "/" + file.path + ": " + problem);
        for (const ReleaseTree &older : olderTrees) {
            if (older.folders.contains(file.path))
                return fail(file.path + " is a folder in " + older.root +
                            " and a file now; the updater cannot replace a folder by a file");
            for (QString folder = QFileInfo(file.path).path(); folder != "."; folder = QFileInfo(folder).path()) {
                if (older.hasFile(folder))
                    return fail(folder + " is a file in " + older.root +
                                " and a folder now; the updater cannot replace a file by a folder");
            }
        }
        const QString permission = executeBitWarning(file.path, file.executable);
        if (!permission.isEmpty())
            summary.warnings << permission;
    }
    return true;
}
