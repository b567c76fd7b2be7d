#pragma once
// Runs one ASyncFunc on the global thread pool, emits its result and deletes
// it afterwards (the pool deletes the runner, the runner the worker).
#include <QRunnable>

class ASyncFunc;

class ASyncRun : public QRunnable
{
public:
    explicit ASyncRun(ASyncFunc *func);
    ~ASyncRun() override;

    void run() override;

private:
    ASyncFunc *m_Func;
};
