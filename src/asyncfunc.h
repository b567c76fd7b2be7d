#pragma once
// The worker of an asynchronous task: created in the GUI thread, run once on
// a thread of the global pool, deleted there afterwards. Everything it emits
// reaches its task through queued connections.
#include <QObject>
#include <QString>

class ASyncFunc : public QObject
{
    Q_OBJECT

public:
    ASyncFunc();
    ~ASyncFunc() override;

    // The work, on a pool thread. Emit message/error/progress as needed;
    // runResult is emitted with the returned value by the runner.
    virtual bool run() = 0;

signals:
    void runResult(bool res);
    void message(QString message);
    void error(QString errorMessage);
    void progress(qreal progress);
};
