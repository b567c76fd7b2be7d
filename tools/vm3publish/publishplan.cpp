// Which files, patches and deletions a release has, and the jobs that make its packed files and patches.
#include "publisherimpl.h"

#include "packing.h"
#include "productinilines.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>

namespace {

// What the staged updater of the first step needs: its bundle, the libraries
// and plug-ins its links lead to, and its translations.
bool belongsToUpdaterStep(const QString &path)
{
    // Frameworks/ and Plugins/ count as wholes, but among translations only files directly in the
    // folder count: "SharedSupport/translations/update_de.qm" does, while ".../sub/update_de.qm"
    // and ".../app_de.qm" do not.
    if (path.startsWith("SharedSupport/update.app/") || path.startsWith("Frameworks/") || path.startsWith("Plugins/"))
        return true;
    const QString translations = "SharedSupport/translations/";
    if (!path.startsWith(translations))
        return false;
    const QString name = path.mid(translations.size());
    return !name.contains('/') && name.startsWith("update_") && name.endsWith(".qm");
}

bool startsLikeExecutable(const QString &path)
{
    QFile file(path);
    // An unreadable file counts as not executable; only its first 4 bytes are read.
    return file.open(QIODevice::ReadOnly) && looksLikeExecutable(file.read(4));
}

} // namespace

// Gives one FilePlan per new file in path order, then one per install command; olderTrees[0] is
// the release being updated from, so only index 0 sets inOld, sameAsOld and baseIsOld.
void Publisher::Impl::planFiles()
{
    for (const TreeFile &file : newTree.files) {
        auto plan = std::make_unique<FilePlan>();
        plan->file = file;
        plan->updaterStep = belongsToUpdaterStep(file.path);
        plan->packed.name = file.path; // suffix chosen with the packing
        for (int i = 0; i < olderTrees.size(); ++i) {
            const auto older = olderTrees[i].files.constFind(file.path);
            if (older == olderTrees[i].files.constEnd())
                continue;
            plan->inOlder = true;
            if (i == 0) {
                plan->inOld = true;
                plan->sameAsOld = older->sha512 == file.sha512;
            }
            // A patch is keyed by its base's hash, so older trees holding identical bytes of the
            // file share one patch.
            const bool known = std::any_of(plan->patches.begin(), plan->patches.end(),
                                           [&](const PatchPlan &p) { return p.baseSha512 == older->sha512; });
            // An empty file cannot be mapped by the patch applier.
            if (older->sha512 == file.sha512 || older->size == 0 || known)
                continue;
            PatchPlan patch;
            patch.baseSha512 = older->sha512;
            patch.baseSize = older->size;
            patch.basePath = older->absolutePath;
            patch.baseIsOld = i == 0;
            // The name joins the path, the first kPatchKeyHashDigits hex digits of the base hash
            // and the patch key suffix, so patches of one file from different bases get different
            // names.
            patch.output.name = file.path + "." + older->sha512.left(kPatchKeyHashDigits) + vm3release::kPatchKeySuffix;
            plan->patches << patch;
        }
        plans.push_back(std::move(plan));
    }
    for (const InstallCommandSpec &command : commands) {
        auto plan = std::make_unique<FilePlan>();
        plan->command = true;
        plan->plain = true;
        // Command plans carry no hash and no patches; they sit under
        // kCommandsFolder/<version>/<program> and planJobs skips them.
        plan->file.path = QString("%1/%2/%3").arg(kCommandsFolder).arg(options.version).arg(command.program);
        plan->file.absolutePath = command.programPath;
        plans.push_back(std::move(plan));
    }
}

// Gathers the paths of any older tree that are missing from the new one; the QMap sorts them and
// keeps each once, and deletes and deleteKinds are filled as parallel lists in that order.
void Publisher::Impl::planDeletes()
{
    QSet<QString> seen;
    QStringList paths;
    QMap<QString, vm3release::DeleteKind> kinds;
    for (const ReleaseTree &older : olderTrees) {
        for (const TreeFile &file : older.files) {
            if (newTree.hasFile(file.path))
                continue;
            // The topmost folder that is gone entirely goes as a whole.
            QString gone = file.path;
            vm3release::DeleteKind kind = vm3release::DeleteKind::File;
            // Climbs from the file's folder toward the root while the new tree lacks the folder:
            // old "A/B/c.txt" with only "A" still present deletes "A/B" as a folder, but if "A/B"
            // still holds files, "A/B/c.txt" goes as a file.
            for (QString folder = QFileInfo(file.path).path(); folder != "."; folder = QFileInfo(folder).path()) {
                if (newTree.folders.contains(folder))
                    break;
                gone = folder;
                kind = vm3release::DeleteKind::Folder;
            }
            kinds.insert(gone, kind);
        }
    }
    // Command programs of earlier releases, if an installation still has them.
    kinds.insert(kCommandsFolder, vm3release::DeleteKind::Folder);
    for (auto it = kinds.constBegin(); it != kinds.constEnd(); ++it) {
        deletes << it.key();
        deleteKinds << vm3release::deleteValue(it.value());
    }
}

// Jobs point into plans and into each plan's patches, so neither may change while the jobs are in
// use.
std::vector<Job> Publisher::Impl::planJobs() const
{
    std::vector<Job> jobs;
    for (const auto &plan : plans) {
        if (plan->command)
            continue;
        const auto size = static_cast<uint64_t>(plan->file.size);
        Job packing;
        packing.plan = plan.get();
        // The +1 gives empty files a weight; a patch of a 10-byte file from a 6-byte base weighs
        // (10 + 6) * 4 + 1 = 65.
        packing.weight = size + 1;
        const bool executable = startsLikeExecutable(plan->file.absolutePath);
        packing.peak = packingPeakEstimate(size, executable);
        packing.leanPeak = packingPeakEstimate(size, executable, Generation::Lean);
        jobs.push_back(packing);
        for (PatchPlan &patch : plan->patches) {
            const auto baseSize = static_cast<uint64_t>(patch.baseSize);
            Job patching;
            patching.plan = plan.get();
            patching.patch = &patch;
            patching.weight = (size + baseSize) * 4 + 1;
            patching.peak = patchPeakEstimate(baseSize, size);
            patching.leanPeak = patchPeakEstimate(baseSize, size, Generation::Lean);
            jobs.push_back(patching);
        }
    }
    return jobs;
}
