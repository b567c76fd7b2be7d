#pragma once
// First step of every update: makes sure the product ini of the target
// version lies unpacked in the temporary directory with its signature, and
// that the signature is valid. The file names are the release format's
// (releasenames.h). Files left there by an earlier session of the
// same version are used as they are.
#include "composedtaskspecification.h"
#include "updatestep.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    IniDownloadTaskSpecification(QNetworkAccessManager *network, Configuration *config, QObject *parent, qreal weight);

    void execute() override;

    // The most a product ini may unpack to before its signature is checked.
    // A line is some 400 bytes (two SHA-512s, two sizes, a path), so 32 MiB
    // hold 80,000 lines: a client of 10,000 files with patches from seven
    // older versions. Unpacking then takes some 32 MiB of memory at most.
    static constexpr quint64 kMaxUnpackedSize = quint64(32) << 20;

protected:
    void subtasksDone() override;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task);

private:
    void makeSubtasksAndStart();
    QString tempPath(const QString &name) const;
    // A failed signature goes to the details view; a release refused for what
    // it says of itself is shown to the user in a box.
    enum class Shown { AsMessage, AsError };
    UpdateStep step() const;
    // Fails the task with text, removing the ini files so a later run fetches them anew.
    void reject(const QString &text, Shown shown);

    QNetworkAccessManager *m_Network; // not owned
    Configuration *m_Config;          // not owned
    bool m_Rejected = false;
};
