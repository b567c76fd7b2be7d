// The two product inis: their lines, read back as the updater reads them, packed and signed.
#include "publisherimpl.h"

#include "packing.h"
#include "productinilines.h"
#include "pss.h"
#include "releasenames.h"
#include "releasestatement.h"
#include "signatureset.h"

#include <QFile>
#include <QPair>

using vm3patching::ProgressCallback;

// Builds two inis: the client ini gets every line, and the updater ini gets only the file and
// patch lines of plans marked updaterStep. A plain file has one line under its own path with its
// own hash and size. A packed file has a line under its packed name that also carries the unpacked
// hash, size and path, followed by its used patches. Deletions and command lines go into the
// client ini only.
bool Publisher::Impl::writeInis()
{
    ProductIni client;
    ProductIni updater;
    for (const auto &plan : plans) {
        const FilePlan &p = *plan;
        QList<QPair<QString, QString>> lines;
        vm3release::FileLine line;
        // p.plain, p.packed and patch.used are settled by decideForms, so it must run before this.
        if (p.plain) {
            line.hash = p.file.sha512;
            line.size = static_cast<quint64>(p.file.size);
            lines.append({p.file.path, vm3release::fileLineText(line)});
        } else {
            line.packed = true;
            line.hash = p.packed.sha512;
            line.size = static_cast<quint64>(p.packed.size);
            line.unpackedHash = p.file.sha512;
            line.unpackedSize = static_cast<quint64>(p.file.size);
            line.unpackedName = p.file.path;
            lines.append({p.packed.name, vm3release::fileLineText(line)});
            // Only patches that decideForms kept are listed; the others were removed from the
            // section folder.
            for (const PatchPlan &patch : p.patches) {
                if (patch.used)
                    lines.append({patch.output.name,
                                  vm3release::patchLineText({patch.output.sha512,
                                                             static_cast<quint64>(patch.output.size), patch.baseSha512,
                                                             static_cast<quint64>(patch.baseSize), p.file.path})});
            }
        }
        for (const auto &line : lines) {
            client.addLine(kSection, line.first, line.second);
            if (p.updaterStep)
                updater.addLine(kSection, line.first, line.second);
        }
    }
    // deletes and deleteKinds are parallel lists read by the same index, so they must stay the
    // same length.
    for (int i = 0; i < deletes.size(); ++i)
        client.addLine(vm3release::kDeleteSection, deletes[i], deleteKinds[i]);
    for (const InstallCommandSpec &command : commands) {
        const QStringList value = vm3release::commandLineValue(
            {{vm3release::kOwnOsName}, command.arguments, command.required});
        // Matches where command programs are shipped: version 7 and program "fix" give
        // "SharedSupport/vm3-commands/7/fix".
        const QString name = QString("%1/%2/%3").arg(kCommandsFolder).arg(options.version).arg(command.program);
        client.addLine(command.preInstall ? vm3release::kPreInstallSection : vm3release::kPostInstallSection, name,
                       value);
    }
    // The && stops after a failed client ini, so the updater ini is then never written.
    return writeIni(client, UpdateStep::Client) && writeIni(updater, UpdateStep::Updater);
}

// Renders the ini with the release statement for this version, step and publication time, and
// checks that it reads back. It then packs it and signs the unpacked text with every key before
// writing any file. If a later file cannot be written, the earlier ones stay in the staging
// folder.
bool Publisher::Impl::writeIni(const ProductIni &ini, UpdateStep step)
{
    const QString name = vm3release::productIniName(step);
    QByteArray text;
    if (!ini.render(ReleaseStatement::text(options.version, step, summary.published), staging->path(), text, error) ||
        !verifyIni(text, ini))
        return false;
    QByteArray packed;
    if (!containerPack(text, packed, ProgressCallback()))
        return fail(name + ": cannot be packed");
    Bytes signature;
    Bytes extraSignatures;
    std::string message;
    // The signature covers the plain text, not the packed form, so it verifies the ini once it is
    // unpacked.
    if (!vm3sign::signWithKeys(privateKeys, toBytes(text), signature, extraSignatures, &message))
        return fail(name + ": cannot be signed: " + QString::fromStdString(message));
    const QString folder = staging->path() + "/";
    QList<QPair<QString, QByteArray>> files = {
        qMakePair(folder + name, text), qMakePair(folder + vm3release::packedProductIniName(step), packed),
        qMakePair(folder + vm3release::signatureName(step), toQByteArray(signature))};
    // Signed by one key, a release is what it always was: no extra file.
    if (!extraSignatures.empty())
        files << qMakePair(folder + vm3release::extraSignaturesName(step), toQByteArray(extraSignatures));
    for (const auto &file : files) {
        const QString problem = writeAll(file.first, file.second);
        if (!problem.isEmpty())
            return fail(problem);
    }
    return true;
}

// Reads the ini back the way the updater does: every line must come out as put in.
bool Publisher::Impl::verifyIni(const QByteArray &text, const ProductIni &ini)
{
    // The check goes through a real file in the staging folder, because readsBack takes a path.
    const QString path = staging->path() + "/ini-check.ini";
    const QString notWritten = writeAll(path, text);
    if (!notWritten.isEmpty())
        return fail(notWritten);
    QString problem;
    const bool same = ini.readsBack(path, &problem);
    // Removed whatever the outcome, so a readable check file never ends up in the version folder.
    QFile::remove(path);
    return same || fail("the product ini does not read back as written: " + problem);
}
