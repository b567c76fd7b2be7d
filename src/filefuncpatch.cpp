/*
 * Applies an ensemble patch on the worker: run() passes source, patch and destination to
 * patchFile, which calls ApplyEnsemblePatch and counts only STATUS_OK as success.
 */
#include "filefuncpatch.h"

#include "ensemblepatch.h"
#include "patchstatus.h"

#include <QDebug>

using namespace vm3patching;

FileFuncPatch::FileFuncPatch(const QString &srcFile, const QString &patchFile, const QString &dstFile)
    : SlowFileOpFunc(srcFile, patchFile, dstFile)
{}

bool FileFuncPatch::run()
{
    return patchFile(m_SourcePath, m_MiddlePath, m_TargetPath);
}

bool FileFuncPatch::patchFile(const QString &source, const QString &patch, const QString &destination)
{
    // The paths reach the patcher as UTF-8 encoded std::string values.
    const QByteArray sourceBytes = source.toUtf8();
    const QByteArray patchBytes = patch.toUtf8();
    const QByteArray destinationBytes = destination.toUtf8();
    const PatchStatus status = ApplyEnsemblePatch(sourceBytes.toStdString(), patchBytes.toStdString(),
                                                  destinationBytes.toStdString());
    qDebug() << "ApplyEnsemblePatch status =" << status << source << patch << destination;

    const bool result = status == STATUS_OK;
    // Any other status is logged as readable text through patchStatusText before false is
    // returned.
    if (!result)
        qDebug().noquote() << patchStatusText(status);
    qDebug() << "Patch result" << (result ? "true" : "false");
    return result;
}
