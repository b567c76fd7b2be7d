#pragma once
// Compiles the update lists from the verified product ini on a worker thread
// and, once it has finished, hands them to the main task.
#include "asynctaskspecification.h"
#include "updatelists.h"

class Configuration;

class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    MakeDownloadReplaceListTaskSpecification(Configuration *config, UpdateLists *lists, QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
    void runDone(bool ok) override;

private:
    Configuration *m_Config;  // not owned
    UpdateLists *m_MainLists; // the main task's, written only in runDone
    UpdateLists m_Lists;      // filled by the worker
};
