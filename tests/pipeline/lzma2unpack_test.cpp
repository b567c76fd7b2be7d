// Unpacking compressed containers.
#include "fileunpacktaskspecification_lzma2.h"
#include "packedfiles.h"
#include "rollback.h"
#include "signingtools.h"
#include "taskprobe.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

// Each test gets its own temporary directory, so the source and destination paths never collide
// between tests, and m_Owner is passed to every task as its owner.
class Lzma2UnpackTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }

    // Unpacks path("in._lzma2_") to path("out") with weight 0.8 and returns the task's final
    // state; messages, when given, receives what the task reported.
    qint32 unpack(RollbackDataList *rollback, QStringList *messages = nullptr)
    {
        return runTask(new FileUnpackTaskSpecification_lzma2(rollback, path("in._lzma2_"), path("out"), &m_Owner, 0.8),
                       messages);
    }

    QTemporaryDir m_Dir;
    QObject m_Owner;
};

} // namespace

TEST_F(Lzma2UnpackTest, ContainerUnpacksToItsContentAndIsRecorded)
{
    QByteArray content;
    // Numbers joined by commas with a line break before every fifth, giving
    // "0\n7919,15838,23757,31676\n39595,…", large and repetitive enough to compress well.
    for (int i = 0; i < 20000; ++i)
        content += QByteArray::number(i * 7919) + (i % 5 ? "," : "\n");
    const QByteArray container = plainContainer(content);
    // If the container writer failed or wrote an unexpected start, the test stops here rather than
    // blaming the unpack.
    ASSERT_FALSE(container.isEmpty());
    ASSERT_TRUE(container.startsWith(QByteArray::fromHex("e9aea83f")));
    ASSERT_TRUE(writeBytes(path("in._lzma2_"), container));

    RollbackDataList rollback;
    EXPECT_EQ(unpack(&rollback), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readBytes(path("out")), content);
    // The destination did not exist before, so the only record is its creation.
    EXPECT_EQ(rollback, RollbackDataList() << RollbackData(RollbackData::FILE_CREATE, path("out")));

    // The destination is removed so the second run creates it again; a null list must still
    // unpack.
    QFile::remove(path("out"));
    EXPECT_EQ(unpack(nullptr), TaskSpecification::TASK_FINISHED) << "without a list nothing is recorded";
    EXPECT_EQ(readBytes(path("out")), content);
}

TEST_F(Lzma2UnpackTest, FailedUnpackLeavesAnExistingDestinationAsItWas)
{
    const QByteArray container = plainContainer("the new content of the file");
    QByteArray wrongChecksum = container;
    // One bit of the fifth byte is flipped, which this test treats as a checksum mismatch.
    wrongChecksum[4] = char(wrongChecksum[4] ^ 0x01);
    struct Case {
        const char *what;
        QByteArray source;
        bool exists;
    };
    // Every case must fail with the same single message, keep the destination's bytes and record
    // nothing.
    const Case cases[] = {
        {"missing source", QByteArray(), false},
        {"empty source", QByteArray(), true},
        {"not a container", "plain text is not a container", true},
        {"checksum mismatch", wrongChecksum, true},
        {"data cut short", container.left(container.size() - 6), true},
    };
    for (const Case &c : cases) {
        // The previous case's source is removed so that a case without a source really finds none.
        QFile::remove(path("in._lzma2_"));
        if (c.exists) {
            ASSERT_TRUE(writeBytes(path("in._lzma2_"), c.source));
        }
        // The destination is rewritten before each case so that one case's damage cannot hide
        // another's.
        ASSERT_TRUE(writeBytes(path("out"), "the installed file"));
        RollbackDataList rollback;
        QStringList messages;
        EXPECT_EQ(unpack(&rollback, &messages), TaskSpecification::TASK_FAILED) << c.what;
        EXPECT_EQ(messages, QStringList{QString("Could not unpack '%1' to '%2'").arg(path("in._lzma2_"), path("out"))})
            << c.what;
        EXPECT_EQ(readBytes(path("out")), "the installed file") << c.what;
        EXPECT_TRUE(rollback.isEmpty()) << c.what;
    }
}
