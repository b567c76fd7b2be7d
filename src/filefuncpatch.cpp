#include "filefuncpatch.h"

#include "ensemblepatch.h"
#include "patchstatus.h"

#include <QDebug>

using namespace vm3patching;

namespace {

// The explanation logged for the statuses a user's report most often shows;
// null for the others.
const char *statusExplanation(PatchStatus status)
{
    switch (status) {
    case STATUS_BAD_MAGIC:
        return "Not an ensemble patch";
    case STATUS_BAD_VERSION:
        return "Wrong version patch";
    case STATUS_BAD_HEADER:
        return "Corrupt patch";
    case STATUS_STREAM_ERROR:
        return "Stream error (likely out of memory or disk space)";
    case STATUS_DISASSEMBLY_FAILED:
        return "Disassembly failed (could be because of memory issues)";
    default:
        return nullptr;
    }
}

} // namespace

FileFuncPatch::FileFuncPatch(const QString &srcFile, const QString &patchFile, const QString &dstFile)
    : SlowFileOpFunc(srcFile, patchFile, dstFile)
{
}

bool FileFuncPatch::run()
{
    return patchFile(m_SourcePath, m_MiddlePath, m_TargetPath);
}

bool FileFuncPatch::patchFile(const QString &source, const QString &patch, const QString &destination)
{
    const QByteArray sourceBytes = source.toUtf8();
    const QByteArray patchBytes = patch.toUtf8();
    const QByteArray destinationBytes = destination.toUtf8();
    const PatchStatus status =
        ApplyEnsemblePatch(sourceBytes.toStdString(), patchBytes.toStdString(), destinationBytes.toStdString());
    qDebug() << "ApplyEnsemblePatch status =" << status << source << patch << destination;

    const bool result = status == STATUS_OK;
    if (const char *explanation = statusExplanation(status))
        qDebug() << explanation;
    qDebug() << "Patch result" << (result ? "true" : "false");
    return result;
}
