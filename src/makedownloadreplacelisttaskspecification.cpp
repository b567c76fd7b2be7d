/*
 * Compiles the update lists into a private copy on a worker, then copies them into the main task's
 * lists only on success while the task still runs, so a failed or abandoned compilation leaves the
 * main lists untouched.
 */
#include "makedownloadreplacelisttaskspecification.h"

#include "makedownloadreplacelistfunc.h"

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(Configuration *config,
                                                                                   UpdateLists *lists, QObject *parent,
                                                                                   qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Config(config), m_MainLists(lists)
{}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    // The worker gets m_Lists rather than m_MainLists, so the pool thread never writes the main
    // task's lists.
    return new MakeDownloadReplaceListFunc(m_Config, &m_Lists);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    // A result that arrives once the state is no longer TASK_RUNNING is dropped, even when ok.
    if (ok && m_State == TASK_RUNNING)
        *m_MainLists = m_Lists;
    // The copy comes first, so the main lists are filled before the base handling runs.
    ASyncTaskSpecification::runDone(ok);
}
