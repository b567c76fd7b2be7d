#pragma once
// Records what a task reports (messages, errors, progress, conclusion) and
// runs tasks to their end through the event loop.
#include "taskspecification.h"

#include <QObject>
#include <QStringList>
#include <QVector>

#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << "{ ";
    for (const QString &text : list)
        *os << '"' << text.toStdString() << "\" ";
    *os << '}';
}

namespace vm3test {

class TaskProbe : public QObject
{
    Q_OBJECT
public:
    explicit TaskProbe(TaskSpecification *task);

    TaskSpecification *task() const { return m_Task; }
    bool concluded() const { return m_Finished + m_Canceled > 0; }
    // Waits (generously) until the task has concluded; returns its state.
    qint32 waitForEnd();
    // Executes the task and waits for its conclusion; returns its state.
    qint32 run();

    QStringList messages;
    QStringList errors;
    QVector<qreal> progress;
    int m_Finished = 0;
    int m_Canceled = 0;

private:
    TaskSpecification *m_Task;
};

// Runs a task to its end; returns its state and, where asked, its messages.
qint32 runTask(TaskSpecification *task, QStringList *messages = nullptr);

// Names a task state for readable failures.
const char *stateName(qint32 state);

} // namespace vm3test
