// The form each file travels in: plain, packed, and with which patches.
#include "publisherimpl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

namespace {

// A file new to every older version travels plain unless packing saves this share.
const double kPackingMustSave = 0.05;

} // namespace

bool Publisher::Impl::decideForms()
{
    QMap<QString, QString> claimedBy;
    auto claim = [&](const QString &name, const QString &owner) {
        const auto it = claimedBy.constFind(name);
        if (it != claimedBy.constEnd() && *it != owner)
            return fail(QString("the names of %1 and %2 meet at %3 on the server or in the updater's temporary folder")
                            .arg(*it, owner, name));
        claimedBy.insert(name, owner);
        return true;
    };
    for (const auto &plan : plans) {
        FilePlan &p = *plan;
        const QString owner = p.file.path;
        if (!p.command) {
            // New everywhere: the copy step can place the file itself, if packing gains little.
            const bool packingGains = p.packed.size <
                                      static_cast<qint64>(static_cast<double>(p.file.size) * (1.0 - kPackingMustSave));
            p.plain = !p.inOlder && !packingGains;
        }
        if (p.plain) {
            if (p.packed.made)
                QFile::remove(sectionDir() + "/" + p.packed.name);
            const QString target = sectionDir() + "/" + p.file.path;
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile source(p.file.absolutePath);
            if (!source.copy(target))
                return fail(target + ": cannot be written (" + source.errorString() + ")");
            bool ok = false;
            const QByteArray content = readAll(target, &ok);
            if (!ok)
                return fail(target + ": cannot be read back");
            p.file.size = content.size();
            p.file.sha512 = sha512Hex(content);
        }
        if (!claim(p.file.path, owner) || (!p.plain && !claim(p.packed.name, owner)))
            return false;
        for (PatchPlan &patch : p.patches) {
            // The updater prefers a patch whenever its base matches: only keep worthwhile ones.
            patch.used = !p.plain && patch.output.made && patch.output.size < p.packed.size;
            if (!patch.used) {
                QFile::remove(sectionDir() + "/" + patch.output.name);
                continue;
            }
            if (!claim(patch.output.name, owner) || !claim(p.file.path + "_old", owner))
                return false;
        }
    }
    return true;
}
