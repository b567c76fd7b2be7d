/*
 * Runs on a pool thread and turns the worker's return value into its runResult signal.
 */
#include "asyncrun.h"

#include "asyncfunc.h"

ASyncRun::ASyncRun(ASyncFunc *func) : m_Func(func)
{
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    delete m_Func;
}

void ASyncRun::run()
{
    const bool res = m_Func->run();
    emit m_Func->runResult(res);
}
