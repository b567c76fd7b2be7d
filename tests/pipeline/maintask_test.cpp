// What an update consists of: the main task's steps per step of the update,
// in order and with their weights, all created before the first one runs.
#include "installationpaths.h"
#include "maintaskspecification.h"
#include "taskprobe.h"
#include "testconfiguration.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

struct Step {
    const char *className;
    qreal weight;
};

void expectSteps(int clientUpdate, const QString &startText, const QList<Step> &expected)
{
    SCOPED_TRACE(clientUpdate);
    QTemporaryDir temp;
    setUpdaterBaseDirOverride(temp.path()); // no update.ini of the developer's tree is read
    auto config = makeConfiguration(clientUpdate, 815, temp.path(), temp.path(), "http://127.0.0.1:9/images/");
    QNetworkAccessManager network;
    auto *task = new MainTaskSpecification(&network, config.get(), nullptr, 1.0);
    TaskProbe probe(task);
    // Nothing runs before the event loop is entered: the steps can be looked at.
    task->execute();
    EXPECT_EQ(task->state(), TaskSpecification::TASK_RUNNING);
    EXPECT_EQ(task->maxParallel(), 1);
    EXPECT_EQ(probe.messages, QStringList({startText}));
    ASSERT_EQ(task->subtasks().size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        TaskSpecification *step = task->subtasks()[i];
        EXPECT_STREQ(step->metaObject()->className(), expected[i].className) << "step " << i;
        EXPECT_DOUBLE_EQ(step->weight(), expected[i].weight) << "step " << i;
        EXPECT_EQ(step->parent(), task);
        EXPECT_EQ(step->state(), TaskSpecification::TASK_IDLE);
    }
    // Deleting the task drops its queued start; the steps go with it.
    delete task;
    QCoreApplication::processEvents();
    setUpdaterBaseDirOverride(QString());
}

} // namespace

TEST(MainTaskTest, ClientStepReplacesAndDeletesTheClientsFiles)
{
    expectSteps(1, "Starting update process for client",
                {{"IniDownloadTaskSpecification", 0.1},
                 {"MakeDownloadReplaceListTaskSpecification", 0.05},
                 {"DownloadFileListTaskSpecification", 0.4},
                 {"PrePostInstallListTaskSpecification", 0.1},
                 {"FileReplaceListTaskSpecification", 0.4},
                 {"FileDeleteListTaskSpecification", 0.05},
                 {"PrePostInstallListTaskSpecification", 0.1}});
}

TEST(MainTaskTest, UpdaterStepStagesTheNewUpdaterInstead)
{
    expectSteps(0, "Starting update process for updater",
                {{"IniDownloadTaskSpecification", 0.1},
                 {"MakeDownloadReplaceListTaskSpecification", 0.05},
                 {"DownloadFileListTaskSpecification", 0.4},
                 {"PrePostInstallListTaskSpecification", 0.1},
                 {"UpdateSelfUnzipTaskSpecification", 0.4},
                 {"PrePostInstallListTaskSpecification", 0.1}});
}
