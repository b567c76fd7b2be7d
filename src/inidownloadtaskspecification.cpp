#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "releasenames.h"
#include "releasestatement.h"
#include "signatureset.h"
#include "updateinidata.h"

#include <QDebug>
#include <QFile>

namespace {
constexpr qreal kDownloadWeight = 0.3333;
}

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *network, Configuration *config,
                                                           QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Network(network), m_Config(config)
{}

UpdateStep IniDownloadTaskSpecification::step() const
{
    return m_Config->clientUpdate();
}

QString IniDownloadTaskSpecification::tempPath(const QString &name) const
{
    return m_Config->tempDir() + "/" + name;
}

void IniDownloadTaskSpecification::execute()
{
    emit message(tr("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString ini = vm3release::productIniName(step());
    const QString packed = vm3release::packedProductIniName(step());
    const QString signature = vm3release::signatureName(step());
    qDebug() << "makeSubtasksAndStart" << ini << packed;

    qreal checkWeight = 1.0;
    if (!QFile::exists(tempPath(ini))) {
        qDebug() << "Requesting" << packed;
        addSubtask(new DownloadTaskSpecification(m_Network, packed, m_Config->newVersion(), tempPath(packed), -1, this,
                                                 kDownloadWeight));
        auto *unpack = new FileUnpackTaskSpecification_lzma2(nullptr, tempPath(packed), tempPath(ini), this, 1.0);
        // Not yet verified: what a server sends must not unpack to gigabytes.
        unpack->setMaxUnpackedSize(kMaxUnpackedSize);
        addSubtask(unpack);
        checkWeight -= kDownloadWeight;
    }
    if (!QFile::exists(tempPath(signature))) {
        // The extra signatures come first: a signature file present in a
        // later run means both were fetched. A stale one of an earlier run
        // must not stand in for what the server has now.
        const QString extra = vm3release::extraSignaturesName(step());
        QFile::remove(tempPath(extra));
        qDebug() << "Requesting" << extra;
        auto *extraDownload = new DownloadTaskSpecification(m_Network, extra, m_Config->newVersion(), tempPath(extra),
                                                            -1, this, 0.0);
        extraDownload->setOptional(true);
        extraDownload->setUnknownSizeLimit(qint64(vm3sign::kMaxExtraSignaturesSize));
        addSubtask(extraDownload);
        qDebug() << "Requesting" << signature;
        addSubtask(new DownloadTaskSpecification(m_Network, signature, m_Config->newVersion(), tempPath(signature), -1,
                                                 this, kDownloadWeight));
        checkWeight -= kDownloadWeight;
    }
    auto *check = new CheckSignatureTaskSpecification(
        tempPath(ini), QString(), CheckSignatureTaskSpecification::OnMismatch::Fail, this, checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &IniDownloadTaskSpecification::onSigCheckDone);
    addSubtask(check);
    startSubtasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification * /*task*/)
{
    if (!pass) {
        qDebug() << "Failed to verify product ini, aborting";
        reject(tr("Could not verify the product ini file. Aborting"), Shown::AsMessage);
        return;
    }
    // Only now is the ini known to come from the publisher: what it says of
    // its release can be believed.
    const ReleaseStatement statement = ReleaseStatement::read(tempPath(vm3release::productIniName(step())));
    qDebug() << "Release statement" << statement.form() << statement.version() << qint32(statement.step())
             << statement.published();
    const QString rejection = statement.rejection(m_Config->newVersion(), step(),
                                                  UpdateIniData::installedRelease(UpdateIniData::iniPath()),
                                                  m_Config->versionFromCommandLine());
    if (!rejection.isEmpty()) {
        qDebug() << "Product ini rejected:" << rejection;
        reject(rejection, Shown::AsError);
    }
}

void IniDownloadTaskSpecification::reject(const QString &text, Shown shown)
{
    // Files that fail verification would otherwise be reused by every later
    // run of this version, which then could never succeed: remove them so the
    // next run fetches them fresh.
    const UpdateStep client = step();
    for (const QString &name : {vm3release::productIniName(client), vm3release::packedProductIniName(client),
                                vm3release::signatureName(client), vm3release::extraSignaturesName(client)})
        QFile::remove(tempPath(name));
    if (shown == Shown::AsError)
        emit error(text);
    else
        emit message(text);
    m_Rejected = true;
    setFailed();
}

void IniDownloadTaskSpecification::subtasksDone()
{
    // A rejected ini has concluded this task already; its check task
    // concluding afterwards changes nothing.
    if (m_Rejected)
        return;
    ComposedTaskSpecification::subtasksDone();
}
