#pragma once
// Replaces the installed files of a client update, two at a time, after
// creating the missing folders, every change written through the update's
// journal (replacejournal.h). The list neither begins, commits nor rolls back
// that journal: its owner, the main task, does (maintaskspecification.h).
// (The updater step stages its files instead, see
// updateselfunziptaskspecification.h, included here for the callers of both.)
#include "composedtaskspecification.h"
#include "updatelists.h"
#include "updateselfunziptaskspecification.h"

#include <QList>

class Configuration;
class QNetworkAccessManager;
class ReplaceJournal;

class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // journal: the update's, begun by its owner. The network serves the
    // fallback from a failed patch to the packed file.
    FileReplaceListTaskSpecification(const QList<ReplaceEntry> *replaceList, Configuration *config, QObject *parent,
                                     qreal weight, ReplaceJournal *journal, QNetworkAccessManager *network);

    void execute() override;

private:
    const QList<ReplaceEntry> *m_ReplaceList; // not owned
    Configuration *m_Config;                  // not owned
    ReplaceJournal *m_Journal;                // not owned, begun
    QNetworkAccessManager *m_Network;         // not owned
};
