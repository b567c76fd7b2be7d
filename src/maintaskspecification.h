#pragma once
// The root of the task tree of one update: product ini, list compilation,
// downloads, pre-install commands, then the client's files and deletions (client
// step) or the staged new updater (updater step), then post-install commands,
// strictly one after another. Owns the lists the compilation hands on, and in
// the client step the journal that makes the replacement and the deletions
// one change: committed after the deletions, before the post-install
// commands, and rolled back when the update stops before that point.
#include "composedtaskspecification.h"
#include "updatelists.h"

#include <memory>

class Configuration;
class QNetworkAccessManager;
class ReplaceJournal;

class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    MainTaskSpecification(QNetworkAccessManager *network, Configuration *config, QObject *parent, qreal weight);
    ~MainTaskSpecification() override;

    void execute() override;

    const UpdateLists &lists() const { return m_Lists; }

protected:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();

    QNetworkAccessManager *m_Network; // not owned: the engine's
    Configuration *m_Config;          // not owned
    UpdateLists m_Lists;
    std::unique_ptr<ReplaceJournal> m_Journal; // client step only
};
