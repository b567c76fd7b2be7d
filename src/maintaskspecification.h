#pragma once
// The root of the task tree of one update: product ini, list compilation,
// downloads, pre-install commands, then the client's files and deletions (client
// step) or the staged new updater (updater step), then post-install commands,
// strictly one after another. Owns the lists the compilation hands on.
#include "composedtaskspecification.h"
#include "updatelists.h"

class Configuration;
class QNetworkAccessManager;

class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    MainTaskSpecification(QNetworkAccessManager *network, Configuration *config, QObject *parent, qreal weight);

    void execute() override;

    const UpdateLists &lists() const { return m_Lists; }

private:
    void makeSubtasksAndStart();

    QNetworkAccessManager *m_Network; // not owned: the engine's
    Configuration *m_Config;          // not owned
    UpdateLists m_Lists;
};
