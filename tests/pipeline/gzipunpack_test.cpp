// Unpacking gzip-packed downloads through zlib's reader.
#include "fileunpacktaskspecification_zip.h"
#include "packedfiles.h"
#include "rollback.h"
#include "signingtools.h"
#include "taskprobe.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

QByteArray sample(int size)
{
    // Deterministic data: a nine-character pattern whose bytes are raised by (i / 1000) % 7, so
    // the content changes every thousand bytes; at i = 2500 the offset is 2.
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char("Velmorine"[i % 9] + (i / 1000) % 7);
    return data;
}

class GzipUnpackTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }

    qint32 unpack(const QString &source, const QString &destination, QStringList *messages = nullptr)
    {
        // Every run shares the fixture's rollback list, so tests clear it before each case; 0.8 is
        // the task's weight.
        return runTask(new FileUnpackTaskSpecification_zip(&m_Rollback, source, destination, &m_Owner, 0.8), messages);
    }

    QTemporaryDir m_Dir;
    QObject m_Owner;
    RollbackDataList m_Rollback;
};

} // namespace

TEST_F(GzipUnpackTest, InflatesGzipAndPassesOtherDataThroughUnchanged)
{
    struct Case {
        const char *what;
        QByteArray source;
        QByteArray expected;
    };
    const QByteArray big = sample(100000); // several 16384-byte pieces
    const Case cases[] = {
        {"gzip", gzipped(big), big},
        {"gzip of nothing", gzipped(QByteArray()), QByteArray()},
        {"two gzip members", gzipped("first ") + gzipped("second"), "first second"},
        {"not gzip at all", "plain bytes, copied as they are", "plain bytes, copied as they are"},
        {"empty file", QByteArray(), QByteArray()},
    };
    for (const Case &c : cases) {
        // Cleared each case so exactly one record from this run is expected.
        m_Rollback.clear();
        ASSERT_TRUE(writeBytes(path("in"), c.source));
        // Removed first, so the existence check shows that this run wrote the file even when the
        // output is empty.
        QFile::remove(path("out"));
        EXPECT_EQ(unpack(path("in"), path("out")), TaskSpecification::TASK_FINISHED) << c.what;
        EXPECT_EQ(readBytes(path("out")), c.expected) << c.what;
        EXPECT_TRUE(QFile::exists(path("out"))) << c.what;
        // A passed-through or empty input is still recorded as a created file, once, for rollback.
        EXPECT_EQ(m_Rollback, RollbackDataList() << RollbackData(RollbackData::FILE_CREATE, path("out"))) << c.what;
    }
}

TEST_F(GzipUnpackTest, AnyFailureRemovesTheDestinationAndRecordsNothing)
{
    const QByteArray packed = gzipped(sample(50000));
    QByteArray badCrc = packed;
    // A gzip member ends with a 4-byte CRC32 and a 4-byte length, so the byte six from the end is
    // inside the CRC and flipping it breaks only the checksum.
    badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 0xff);
    struct Case {
        const char *what;
        QByteArray source;
        bool sourceExists;
    };
    const Case cases[] = {
        {"missing source", QByteArray(), false},
        {"checksum mismatch", badCrc, true},
        {"stream cut short", packed.left(packed.size() / 2), true},
        {"trailer missing", packed.left(packed.size() - 8), true},
    };
    for (const Case &c : cases) {
        m_Rollback.clear();
        QFile::remove(path("in"));
        if (c.sourceExists) {
            ASSERT_TRUE(writeBytes(path("in"), c.source));
        }
        // An older destination is laid down first to show that a failure removes even a file this
        // run did not create.
        ASSERT_TRUE(writeBytes(path("out"), "an earlier file"));
        QStringList messages;
        EXPECT_EQ(unpack(path("in"), path("out"), &messages), TaskSpecification::TASK_FAILED) << c.what;
        EXPECT_EQ(messages, QStringList{QString("Could not unzip '%1' to '%2'").arg(path("in"), path("out"))})
            << c.what;
        EXPECT_FALSE(QFile::exists(path("out"))) << c.what;
        // On failure nothing is recorded, since the destination is already gone.
        EXPECT_TRUE(m_Rollback.isEmpty()) << c.what;
    }
}
