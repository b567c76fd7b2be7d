// The figures of a run.
#include "publisherimpl.h"

#include <QDirIterator>

// imageBytes comes from walking versionDir on disk, so it counts whatever the version folder holds
// when this runs.
void Publisher::Impl::summarize()
{
    for (const auto &plan : plans) {
        const FilePlan &p = *plan;
        const qint64 transfer = p.plain ? p.file.size : p.packed.size;
        // Command programs count only toward updating from the old release.
        if (p.command) {
            ++summary.commands;
            summary.updateFromOldBytes += transfer;
            continue;
        }
        ++summary.files;
        summary.treeBytes += p.file.size;
        summary.fullDownloadBytes += transfer;
        if (p.updaterStep)
            ++summary.updaterFiles;
        for (const PatchPlan &patch : p.patches)
            summary.patches += patch.used ? 1 : 0;
        if (!p.inOld) {
            ++summary.newFiles;
            summary.updateFromOldBytes += transfer;
        } else if (p.sameAsOld) {
            ++summary.unchangedFiles;
        } else {
            ++summary.changedFiles;
            // A used patch from the old release replaces the full transfer: a file packed to 900
            // bytes with such a patch of 120 bytes adds 120.
            qint64 cost = transfer;
            for (const PatchPlan &patch : p.patches) {
                if (patch.used && patch.baseIsOld)
                    cost = patch.output.size;
            }
            summary.updateFromOldBytes += cost;
        }
    }
    summary.deletedPaths = static_cast<int>(
        std::count_if(deletes.begin(), deletes.end(), [](const QString &path) { return path != kCommandsFolder; }));
    QDirIterator it(versionDir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        summary.imageBytes += it.fileInfo().size();
    }
    for (const ReleaseTree &older : olderTrees)
        summary.warnings << older.warnings;
    summary.warnings.removeDuplicates();
}
