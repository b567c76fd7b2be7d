// Building a new file version from its old version and an ensemble patch.
#include "ensemblepatch.h"
#include "filetaskspecification_patch.h"
#include "logcapture.h"
#include "packedfiles.h"
#include "patchlogdestination.h"
#include "patchstatus.h"
#include "rollback.h"
#include "signingtools.h"
#include "streams.h"
#include "taskprobe.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3patching;

using namespace vm3test;

namespace {

QByteArray sampleFile(int lines, const char *edition)
{
    QByteArray out;
    for (int i = 0; i < lines; ++i)
        out += "line " + QByteArray::number(i * 31) + " of the " + edition + " edition\n";
    return out;
}

// The task's log lines wrap every path in double quotes, so the expected log lines are built the
// same way.
QString quoted(const QString &text)
{
    return '"' + text + '"';
}

// The lines of the worker's log after its status line.
QStringList linesAfterStatus(const QStringList &log)
{
    // Takes the first status line only. With no status line it returns a one-element marker list,
    // so a comparison with an expected explanation fails visibly instead of matching an empty
    // list.
    for (int i = 0; i < log.size(); ++i)
        if (log[i].startsWith("ApplyEnsemblePatch status ="))
            return log.mid(i + 1);
    return {"(no status line)"};
}

// Each test gets a fresh temporary directory, and the old file, patch and destination all live
// inside it.
class PatchTaskTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }
    QString oldPath() const { return path("app_old"); }
    QString patchPath() const { return path("app.patch"); }
    QString newPath() const { return path("app"); }

    // Runs the patch task; *log, where asked, gets every log line written meanwhile.
    qint32 patch(RollbackDataList *rollback, QStringList *messages, QStringList *log = nullptr)
    {
        // The capture must exist before runTask so that it collects the lines the task writes. It
        // is read only afterwards.
        LogCapture capture;
        // rollback may be null, as the self-update run below shows, and m_Owner is passed as the
        // task's owner.
        const qint32 state = runTask(
            new FileTaskSpecification_patch(rollback, oldPath(), patchPath(), newPath(), &m_Owner, 0.8), messages);
        if (log)
            *log = capture.lines();
        return state;
    }

    QTemporaryDir m_Dir;
    QObject m_Owner;
    // The new edition has 500 more lines and other wording, so the patch must both rewrite and
    // extend the file.
    const QByteArray m_Old = sampleFile(3000, "old");
    const QByteArray m_New = sampleFile(3500, "new");
};

} // namespace

TEST_F(PatchTaskTest, PatchReplacesTheInstalledFileAndIsRecordedOnce)
{
    // An empty result means the patch could not be built, and every later check would be
    // meaningless.
    const QByteArray patchBytes = ensemblePatch(m_Old, m_New);
    ASSERT_FALSE(patchBytes.isEmpty());
    ASSERT_TRUE(writeBytes(oldPath(), m_Old));
    ASSERT_TRUE(writeBytes(patchPath(), patchBytes));
    // The destination already holds the old content, so the test shows that the task overwrites an
    // installed file.
    ASSERT_TRUE(writeBytes(newPath(), m_Old));

    RollbackDataList rollback;
    QStringList messages;
    QStringList log;
    EXPECT_EQ(patch(&rollback, &messages, &log), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readBytes(newPath()), m_New);
    EXPECT_EQ(readBytes(oldPath()), m_Old) << "the old version stays for a retry";
    // Exactly one FILE_CREATE record is kept for the destination, even though it existed before
    // the run.
    EXPECT_EQ(rollback, RollbackDataList() << RollbackData(RollbackData::FILE_CREATE, newPath()));
    EXPECT_EQ(messages, QStringList());
    EXPECT_TRUE(log.contains("FileTaskSpecification_patch srcFile: " + quoted(oldPath()) +
                             " patchFile: " + quoted(patchPath()) + " dstFile: " + quoted(newPath())))
        << log.join("\n").toStdString();
    // Status 1 is the success value, logged with the three quoted paths in the order old, patch,
    // destination.
    EXPECT_TRUE(log.contains("ApplyEnsemblePatch status = 1 " + quoted(oldPath()) + " " + quoted(patchPath()) + " " +
                             quoted(newPath())))
        << log.join("\n").toStdString();
    // On success no explanation line comes between the status line and the result line.
    EXPECT_EQ(linesAfterStatus(log), QStringList({"Patch result true"}));

    // The self-update patches into the temporary directory without a list.
    ASSERT_TRUE(QFile::remove(newPath()));
    // With no rollback list the task still finishes, and the reused message list stays empty.
    EXPECT_EQ(patch(nullptr, &messages), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readBytes(newPath()), m_New);
    EXPECT_EQ(messages, QStringList());
}

TEST_F(PatchTaskTest, FailedPatchNamesItsCauseOnlyInTheLogAndLeavesTheDestination)
{
    const QByteArray good = ensemblePatch(m_Old, m_New);
    ASSERT_FALSE(good.isEmpty());
    // The good patch's header: magic, version, source checksum, ...
    ByteSource header(reinterpret_cast<const uint8_t *>(good.constData()), size_t(good.size()));
    uint32_t field = 0;
    ASSERT_TRUE(header.readVarint32(field) && field == kEnsembleMagic);
    const int versionAt = int(header.position());
    ASSERT_TRUE(header.readVarint32(field));
    // A varint's encoded length varies with its value, so the version field's byte count is
    // measured rather than assumed, and replace() below copes with a different length.
    const int versionLength = int(header.position()) - versionAt;
    ASSERT_TRUE(header.readVarint32(field));
    const int sourceChecksumEnd = int(header.position());
    ByteSink otherVersion;
    // kEnsembleVersion + 1 is a format version the library cannot accept, giving status 6.
    ASSERT_TRUE(otherVersion.appendVarint32(kEnsembleVersion + 1));
    QByteArray wrongVersion = good;
    wrongVersion.replace(versionAt, versionLength, reinterpret_cast<const char *>(otherVersion.data()),
                         int(otherVersion.length()));
    // Keeps only magic, version and source checksum, so the rest of the header is missing (status
    // 7).
    const QByteArray headerCutShort = good.left(sourceChecksumEnd);
    QByteArray payloadDamaged = good;
    // Dropping the last 40 bytes ends the compressed payload early, which the library reports as
    // status 20.
    payloadDamaged.chop(40);

    // oldExists and patchExists separate a missing file from an empty one. "empty patch file" and
    // "missing patch file" both expect status 3.
    struct Case {
        const char *what;
        QByteArray oldFile;
        bool oldExists;
        QByteArray patchFile;
        bool patchExists;
        int status;
        QStringList explanation;
    };
    const Case cases[] = {
        {"not an ensemble patch", m_Old, true, "#!/bin/sh\necho not a patch\n", true, 5, {"Not an ensemble patch"}},
        {"patch of another format version", m_Old, true, wrongVersion, true, 6, {"Wrong version patch"}},
        {"header cut short", m_Old, true, headerCutShort, true, 7, {"Corrupt patch"}},
        {"compressed payload cut short",
         m_Old,
         true,
         payloadDamaged,
         true,
         20,
         {"Stream error (likely out of memory or disk space)"}},
        {"empty patch file", m_Old, true, QByteArray(), true, 3, {"Patch file missing, empty or unreadable"}},
        {"missing patch file", m_Old, true, QByteArray(), false, 3, {"Patch file missing, empty or unreadable"}},
        {"missing old version",
         QByteArray(),
         false,
         good,
         true,
         4,
         {"Old file missing, empty or unreadable, or new file not written completely"}},
        {"old version other than the patch's base",
         m_New,
         true,
         good,
         true,
         8,
         {"Checksum mismatch (the old file is not the patch's base, or the result is wrong)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The removals may fail when the previous case left no such file, so their results are
        // ignored.
        QFile::remove(oldPath());
        QFile::remove(patchPath());
        if (c.oldExists) {
            ASSERT_TRUE(writeBytes(oldPath(), c.oldFile));
        }
        if (c.patchExists) {
            ASSERT_TRUE(writeBytes(patchPath(), c.patchFile));
        }
        // The destination is reset to a sentinel each round, so the check below proves that a
        // failure leaves it untouched.
        ASSERT_TRUE(writeBytes(newPath(), "the installed file"));

        RollbackDataList rollback;
        QStringList messages;
        QStringList log;
        EXPECT_EQ(patch(&rollback, &messages, &log), TaskSpecification::TASK_FAILED);
        // The user-facing message only names the old and new paths; the cause appears only in the
        // log.
        EXPECT_EQ(messages, QStringList({QString("Could not patch '%1' to '%2'").arg(oldPath(), newPath())}));
        const QString statusLine = QString("ApplyEnsemblePatch status = %1 ").arg(c.status) + quoted(oldPath()) + " " +
                                   quoted(patchPath()) + " " + quoted(newPath());
        EXPECT_TRUE(log.contains(statusLine)) << log.join("\n").toStdString();
        // A failure logs exactly one explanation line and then "Patch result false".
        EXPECT_EQ(linesAfterStatus(log), c.explanation + QStringList({"Patch result false"}));
        EXPECT_EQ(readBytes(newPath()), QByteArray("the installed file"));
        // Nothing was created, so there is nothing to roll back.
        EXPECT_EQ(rollback, RollbackDataList());
    }
}

// What the library itself says about a damaged patch reaches the updater's
// log, between the task's own lines.
TEST_F(PatchTaskTest, LibraryReasonForAFailedPatchReachesTheUpdateLog)
{
    QByteArray damaged = ensemblePatch(m_Old, m_New);
    ASSERT_FALSE(damaged.isEmpty());
    // The same 40-byte cut as above, so the run fails with status 20.
    damaged.chop(40);
    ASSERT_TRUE(writeBytes(oldPath(), m_Old));
    ASSERT_TRUE(writeBytes(patchPath(), damaged));

    QStringList messages;
    QStringList log;
    // This first run happens before attaching, so no library line may reach the log.
    ASSERT_EQ(patch(nullptr, &messages, &log), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(log.filter(QRegularExpression("^Patching library ")).isEmpty())
        << "detached: nothing from the library\n"
        << log.join("\n").toStdString();

    attachPatchLogToUpdateLog();
    // If the second call added another destination, each library line would appear twice, which
    // the duplicate check below would catch.
    attachPatchLogToUpdateLog(); // a second call adds no second destination
    ASSERT_EQ(patch(nullptr, &messages, &log), TaskSpecification::TASK_FAILED);
    const QStringList reasons = log.filter(QRegularExpression("^Patching library ERROR: \\S"));
    // Equal sizes of the list and its set mean that no library reason appears twice.
    EXPECT_EQ(reasons.size(), QSet<QString>(reasons.begin(), reasons.end()).size()) << "each reason once\n"
                                                                                    << log.join("\n").toStdString();
    ASSERT_FALSE(reasons.isEmpty()) << log.join("\n").toStdString();
    // The library's first reason must come before the task's own status-20 line.
    EXPECT_LT(log.indexOf(reasons.first()), log.indexOf(QRegularExpression("ApplyEnsemblePatch status = 20 .*")))
        << log.join("\n").toStdString();
}

TEST(PatchStatusText, EveryStatusHasItsOwnText)
{
    const PatchStatus all[] = {STATUS_OK,
                               STATUS_GENERAL_ERROR,
                               STATUS_PATCH_UNREADABLE,
                               STATUS_FILE_IO_FAILED,
                               STATUS_BAD_MAGIC,
                               STATUS_BAD_VERSION,
                               STATUS_BAD_HEADER,
                               STATUS_BAD_CHECKSUM,
                               STATUS_BAD_ELEMENT,
                               STATUS_STREAM_ERROR,
                               STATUS_STREAM_NOT_CONSUMED,
                               STATUS_PROGRAM_UNREADABLE,
                               STATUS_NOT_EXECUTABLE,
                               STATUS_DISASSEMBLY_FAILED,
                               STATUS_ASSEMBLY_FAILED,
                               STATUS_TRIM_FAILED};
    // If two listed statuses shared a text, the set would hold fewer than the 16 entries of all.
    QSet<QString> texts;
    for (PatchStatus status : all)
        texts.insert(QString::fromLatin1(patchStatusText(status)));
    EXPECT_EQ(texts.size(), int(std::size(all)));
    // 99 is not among the listed statuses, so the fallback text is returned.
    EXPECT_EQ(QString(patchStatusText(PatchStatus(99))), "Unknown patch status");
    // No listed status may use the fallback text.
    EXPECT_FALSE(texts.contains("Unknown patch status"));
}
