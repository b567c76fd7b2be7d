// vm3publish on the two sample trees: the image holds every file the updater
// asks for, the inis verify with the demo key and say which release they
// describe, every container and patch turns into the exact new file, the
// output is the same for the same input, and bad input publishes nothing.
#include "container.h"
#include "crypto.h"
#include "demokeys.h"
#include "ensemblepatch.h"
#include "pss.h"
#include "sampletrees.h"
#include "signatureset.h"
#include "testfiles.h"
#include "updatesandbox.h"
#include "versionserverclient.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <zlib.h>

using namespace vm3patching;

using namespace vm3test;

namespace {

// Whether signature verifies content with the public key (DER).
bool verifies(const QByteArray &content, const QByteArray &signature, const QByteArray &publicKey)
{
    // The call's own result and the valid flag must both be true; valid starts false, so a call
    // that fails or never sets it counts as not verified.
    bool valid = false;
    return vm3sign::verifyContent(Bytes(publicKey.begin(), publicKey.end()), Bytes(content.begin(), content.end()),
                                  Bytes(signature.begin(), signature.end()), &valid, nullptr) &&
           valid;
}

// Same publish time as the shared sample release, so a run with publishArguments() can be compared
// byte for byte with s_Release.image.
const char *const kPublished = kSampleReleasePublished;

QString sha512(const QByteArray &data)
{
    // Lowercase hex, the form in which the ini fields are compared as strings.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// Reads a whole gzip file into memory: empty if it cannot be opened, the text "gzip error" if a
// read fails, so a broken file never equals the expected bytes.
QByteArray gunzip(const QString &path)
{
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    QByteArray out;
    if (!in)
        return out;
    char buffer[16384];
    int n = 0;
    // gzread returns 0 at a clean end and a negative number on error; n keeps that last result for
    // the check below.
    while ((n = gzread(in, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    gzclose(in);
    // The marker bytes show up plainly in a failed EXPECT_EQ instead of a silently short result.
    return n < 0 ? QByteArray("gzip error") : out;
}

// One line of a product ini's file section, as the updater reads it.
struct IniLine {
    QString key;
    QStringList fields;
};

QList<IniLine> fileLines(const QString &iniPath, const QString &section = "client")
{
    // allKeys() inside the group returns keys that hold slashes, such as "Resources/legacy", as
    // one key each.
    QSettings ini(iniPath, QSettings::IniFormat);
    ini.beginGroup(section);
    QList<IniLine> lines;
    for (const QString &key : ini.allKeys())
        lines.append({key, ini.value(key).toString().split("::")});
    return lines;
}

// The final files a product ini describes: target path -> SHA-512.
QMap<QString, QString> describedFiles(const QString &iniPath)
{
    QMap<QString, QString> files;
    // Patch lines are skipped, so each target counts once, through its whole-file line.
    for (const IniLine &line : fileLines(iniPath)) {
        if (line.key.endsWith("_patch_"))
            continue;
        // A plain line's key is the target path and its first field the file's hash; a five-field
        // line names its target in field 4 with that file's hash in field 2. QMap keeps the keys
        // sorted for the comparisons.
        if (line.fields.size() == 2)
            files.insert(line.key, line.fields[0]);
        else if (line.fields.size() == 5)
            files.insert(line.fields[4], line.fields[2]);
    }
    return files;
}

QStringList treeFiles(const QString &dir)
{
    return treeEntries(dir);
}

// "cache: R of N ..." of a run's summary: {R, N}, or {-1, -1}.
QPair<int, int> reusedOf(const QString &output)
{
    // Example: "cache: 3 of 10 reused" gives {3, 10}; a space must follow N, and one or more
    // spaces may follow "cache:".
    const QRegularExpressionMatch match = QRegularExpression("cache: +(\\d+) of (\\d+) ").match(output);
    return match.hasMatch() ? qMakePair(match.captured(1).toInt(), match.captured(2).toInt()) : qMakePair(-1, -1);
}

QStringList cacheEntries(const QString &cache)
{
    QStringList entries;
    // Full paths of every file below the cache folder, recursively; sorted so that two listings
    // compare equal whatever order the directory gives.
    QDirIterator it(cache, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    entries.sort();
    return entries;
}

// The sample release is published once for the whole suite, and each test reads that shared image.
class Vm3publishTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // initCrypto() runs before anything signs or verifies.
        initCrypto();
        QString error;
        // The error is kept so that every test can report why the shared publish failed.
        s_Published = sharedSampleRelease(s_Release, &error);
        s_Error = error.toStdString();
    }
    // A failed shared publish stops each test at its start with the reason, rather than with
    // misleading failures later on.
    void SetUp() override { ASSERT_TRUE(s_Published) << s_Error; }

    // Version folder "2", matching the --version 2 in publishArguments(); downloads sit below it
    // in client/, named by their ini key.
    static QString version() { return s_Release.image + "/2"; }
    static QString download(const QString &key) { return version() + "/client/" + key; }
    static QString keyFile() { return s_Release.key; }
    // The same inputs as the sample release, so any run with only --out changed must produce the
    // same bytes; tests append options or replace values in this list.
    static QStringList publishArguments(const QString &out)
    {
        return {"--old",          s_Release.contents(1),
                "--new",          s_Release.contents(2),
                "--version",      "2",
                "--version-text", "3.1.0",
                "--key",          keyFile(),
                "--out",          out,
                "--published",    kPublished};
    }

    static SampleRelease s_Release;
    static bool s_Published;
    static std::string s_Error;
};

SampleRelease Vm3publishTest::s_Release;
bool Vm3publishTest::s_Published = false;
std::string Vm3publishTest::s_Error;

TEST_F(Vm3publishTest, InisAreSignedPackedAndStateTheirRelease)
{
    for (const char *name : {"vm3_client_macosx.ini", "update_macosx.ini"}) {
        const QString ini = version() + "/" + name;
        const QByteArray text = readBytes(ini);
        const bool client = QString(name).startsWith("vm3_");
        // The first line states the release number, which step the ini belongs to, and the publish
        // time.
        EXPECT_TRUE(text.startsWith(QByteArray("; vm3-release version=2 step=") + (client ? "client" : "updater") +
                                    " published=" + kPublished + "\n"))
            << text.left(200).toStdString();
        EXPECT_TRUE(verifies(text, readBytes(ini + ".sig"), demoPublicKeyDer())) << name;
        // With one key, only the single .sig file exists.
        EXPECT_FALSE(QFile::exists(ini + ".sigs")) << "one key signs: the release looks as it always did";
        QTemporaryDir unpacked;
        // The ._lzma2_ container must unpack to exactly the ini's bytes.
        ASSERT_TRUE(decodeContainerFile((ini + "._lzma2_").toStdString(), (unpacked.path() + "/ini").toStdString()));
        EXPECT_EQ(readBytes(unpacked.path() + "/ini"), text) << name;
    }
    // Built in a private temporary folder, but served like every other folder.
    EXPECT_EQ(QFileInfo(version()).permissions(), QFileInfo(version() + "/client").permissions());
}

TEST_F(Vm3publishTest, IniDescribesTheNewTreeAndTheUpdaterStepItsPart)
{
    // Every file of the new tree, with its hash, must be described by a whole-file line.
    const QMap<QString, QString> client = describedFiles(version() + "/vm3_client_macosx.ini");
    const QStringList v2 = treeFiles(s_Release.contents(2));
    EXPECT_EQ(client.keys(), v2);
    for (const QString &path : v2)
        EXPECT_EQ(client.value(path), sha512(readBytes(s_Release.contents(2) + "/" + path))) << path.toStdString();

    // The updater ini describes only the updater's own files and the libraries it uses.
    const QMap<QString, QString> updater = describedFiles(version() + "/update_macosx.ini");
    EXPECT_EQ(updater.keys(),
              QStringList({"Frameworks/libvmcore.dylib", "Frameworks/libvmui.dylib",
                           "SharedSupport/translations/update_de.qm", "SharedSupport/update.app/Contents/Info.plist",
                           "SharedSupport/update.app/Contents/MacOS/update",
                           "SharedSupport/update.app/Contents/Resources/about.txt"}));

    // The delete section lists paths that exist in the old tree but not in the new.
    QSettings ini(version() + "/vm3_client_macosx.ini", QSettings::IniFormat);
    ini.beginGroup("delete");
    EXPECT_EQ(ini.allKeys(), QStringList({"Resources/legacy", "SharedSupport/vm3-commands"}));
    EXPECT_EQ(ini.value("Resources/legacy").toInt(), 2);
    ini.endGroup();
    // The updater ini holds only the client section: no delete or command sections.
    EXPECT_TRUE(QSettings(version() + "/update_macosx.ini", QSettings::IniFormat).childGroups() ==
                QStringList({"client"}));
}

TEST_F(Vm3publishTest, EveryDownloadTurnsIntoTheExactNewFile)
{
    QTemporaryDir work;
    int patches = 0;
    int plain = 0;
    for (const IniLine &line : fileLines(version() + "/vm3_client_macosx.ini")) {
        const QString file = download(line.key);
        const QByteArray downloaded = readBytes(file);
        SCOPED_TRACE(line.key.toStdString());
        ASSERT_TRUE(QFileInfo(file).isFile());
        // The first two fields always describe the downloaded file itself.
        EXPECT_EQ(sha512(downloaded), line.fields[0]);
        EXPECT_EQ(QString::number(downloaded.size()), line.fields[1]);
        // Two fields mean the download is the final file itself.
        if (line.fields.size() == 2) {
            ++plain;
            EXPECT_FALSE(QFileInfo::exists(s_Release.contents(1) + "/" + line.key)) << "plain lines are new files";
            continue;
        }
        ASSERT_EQ(line.fields.size(), 5);
        const QByteArray expected = readBytes(s_Release.contents(2) + "/" + line.fields[4]);
        const QString out = work.path() + "/out";
        QFile::remove(out);
        // A patch turns the old file at the target path into the new one; ApplyEnsemblePatch is
        // expected to return 1 here. Fields 2 and 3 describe the base file.
        if (line.key.endsWith("_patch_")) {
            ++patches;
            const QString base = s_Release.contents(1) + "/" + line.fields[4];
            EXPECT_EQ(sha512(readBytes(base)), line.fields[2]);
            EXPECT_EQ(QString::number(readBytes(base).size()), line.fields[3]);
            EXPECT_EQ(ApplyEnsemblePatch(base.toStdString(), file.toStdString(), out.toStdString()), 1);
            EXPECT_EQ(readBytes(out), expected);
            continue;
        }
        // For whole-file downloads, fields 2 and 3 describe the file after unpacking.
        EXPECT_EQ(sha512(expected), line.fields[2]);
        EXPECT_EQ(QString::number(expected.size()), line.fields[3]);
        // A whole-file download is either an lzma2 container or a gzip file.
        if (line.key.endsWith("._lzma2_")) {
            ASSERT_TRUE(decodeContainerFile(file.toStdString(), out.toStdString()));
            EXPECT_EQ(readBytes(out), expected);
        } else {
            EXPECT_TRUE(line.key.endsWith(".gz"));
            EXPECT_EQ(gunzip(file), expected);
        }
    }
    // The two libraries, the client program, the atlas, the settings, the plists and the translation changed.
    EXPECT_GE(patches, 6);
    EXPECT_GE(plain, 1);
}

TEST_F(Vm3publishTest, VersionAnswerNamesTheRelease)
{
    const QByteArray answer = readBytes(s_Release.image + "/versions.pb");
    VersionQueryResult result;
    // parseVersions returns 0 when the answer parses.
    ASSERT_EQ(parseVersions(answer.constData(), static_cast<uint32_t>(answer.size()), result), 0);
    EXPECT_EQ(channelVersionNumber(result, "stable"), 2);
    EXPECT_EQ(channelVersionString(result, "stable"), "3.1.0");
}

TEST_F(Vm3publishTest, SameInputGivesTheSameBytesAndForceReplaces)
{
    // A copy of the release with a stray file in its version folder.
    QTemporaryDir again;
    // A copy of the published image stands in for an output folder that already holds version 2.
    ASSERT_TRUE(copyTree(s_Release.image, again.path()));
    ASSERT_TRUE(writeBytes(again.path() + "/2/stray", "left from before"));
    const QByteArray ini = readBytes(again.path() + "/2/vm3_client_macosx.ini");

    // Existing version: refused and untouched, then published again with
    // --force: the same bytes as the first time, no left-overs.
    QString output;
    // Without --force the existing version folder is refused and left as it was, stray file
    // included.
    EXPECT_NE(runVm3publish(publishArguments(again.path()), &output), 0);
    EXPECT_TRUE(output.contains("exists")) << output.toStdString();
    EXPECT_TRUE(QFileInfo::exists(again.path() + "/2/stray"));
    // --force replaces the whole version folder: an empty treeDifferences means the stray file is
    // gone and every other byte matches the first publish.
    ASSERT_EQ(runVm3publish(publishArguments(again.path()) << "--force", &output), 0) << output.toStdString();
    const QStringList differences = treeDifferences(s_Release.image, again.path());
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString();
    EXPECT_EQ(readBytes(again.path() + "/2/vm3_client_macosx.ini"), ini);
}

TEST_F(Vm3publishTest, BadInputPublishesNothing)
{
    QTemporaryDir dir;
    const QString garbageKey = dir.path() + "/garbage.der";
    ASSERT_TRUE(writeBytes(garbageKey, "not a key"));
    // A valid key, but a public one, which cannot sign.
    const QString publicKey = writeKeyFile(dir.path(), "public.der", demoPublicKeyDer());
    const QString badCommands = dir.path() + "/commands.txt";
    // "required" stands where preinstall or postinstall must be, so the line is rejected.
    ASSERT_TRUE(writeBytes(badCommands, "afterinstall required x\n"));
    struct Case {
        const char *name;
        QString option;
        QString value;
        const char *message;
    };
    const Case cases[] = {
        {"missing new tree", "--new", dir.path() + "/nowhere", "no such folder"},
        {"missing old tree", "--old", dir.path() + "/nowhere", "no such folder"},
        {"garbage key", "--key", garbageKey, "not a usable private key"},
        {"public key", "--key", publicKey, "not a usable private key"},
        {"missing key", "--key", dir.path() + "/none.der", "cannot be read"},
        {"tree without updater", "--new", s_Release.contents(2) + "/Resources", "SharedSupport/update.app"},
        {"bad commands file", "--commands", badCommands, "neither preinstall nor postinstall"},
        {"bad time", "--published", "yesterday", "YYYY-MM-DDTHH:MM:SSZ"},
        {"version 0", "--version", "0", "above 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes to its own folder, so the check that nothing was written is not
        // disturbed by another case.
        const QString out = dir.path() + "/image-" + QString(c.name).replace(' ', '-');
        QStringList arguments = publishArguments(out);
        // Options already in the base arguments get their value replaced; others, such as
        // --commands, are appended.
        const int at = arguments.indexOf(c.option);
        if (at >= 0)
            arguments[at + 1] = c.value;
        else
            arguments << c.option << c.value;
        QString output;
        // Exit code 1 for input that is refused; 2 for a usage error, as in the last check.
        EXPECT_EQ(runVm3publish(arguments, &output), 1) << output.toStdString();
        EXPECT_TRUE(output.contains(c.message)) << output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(out)) << "nothing written";
    }
    QString output;
    EXPECT_EQ(runVm3publish({"--old", s_Release.contents(1)}, &output), 2) << "usage error";
}

TEST_F(Vm3publishTest, PatchesForEveryOlderVersionAndInstallCommands)
{
    QTemporaryDir dir;
    // Versions 1 and 2 with a small updater, which this test does not look at.
    QStringList arguments = publishArguments(dir.path() + "/image");
    // Each tree is copied and given the small updater; replaceInStrings points the arguments at
    // the copies.
    for (int version : {1, 2}) {
        const QString contents = dir.path() + "/v" + QString::number(version);
        ASSERT_TRUE(copyTree(s_Release.contents(version), contents) && useSmallUpdater(contents));
        arguments.replaceInStrings(s_Release.contents(version), contents);
    }
    // An older version 0: version 1 with other settings and another atlas.
    const QString v0 = dir.path() + "/v0";
    ASSERT_TRUE(copyTree(dir.path() + "/v1", v0));
    ASSERT_TRUE(writeBytes(v0 + "/Resources/client.ini", readBytes(v0 + "/Resources/client.ini") + "legacy = yes\n"));
    QByteArray atlas = readBytes(v0 + "/Resources/atlas.bin");
    // XOR with 0x55 changes byte 100 whatever its value; the atlas must be longer than 100 bytes.
    atlas[100] = static_cast<char>(atlas[100] ^ 0x55);
    ASSERT_TRUE(writeBytes(v0 + "/Resources/atlas.bin", atlas));
    ASSERT_TRUE(writeBytes(dir.path() + "/commands/tools/fix perms.sh", "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(writeBytes(dir.path() + "/commands/check.sh", "#!/bin/sh\nexit 0\n"));
    // The script path holds a space and sits in a subfolder, so the quoting and the folder layout
    // are both exercised.
    ASSERT_TRUE(writeBytes(dir.path() + "/commands/commands.txt",
                           "# install commands of 3.1.0\n"
                           "postinstall required \"tools/fix perms.sh\" __VM3_DIR__/MacOS second\n"
                           "preinstall optional check.sh\n"));

    const QString out = dir.path() + "/image";
    QString output;
    ASSERT_EQ(runVm3publish(arguments << "--previous" << v0 << "--commands" << dir.path() + "/commands/commands.txt",
                            &output),
              0)
        << output.toStdString();

    const QString ini = out + "/2/vm3_client_macosx.ini";
    // Several patch lines can share one target; each line's field 2 is the hash of the file it
    // starts from.
    QMap<QString, QStringList> bases; // unpacked name -> base hashes of its patches
    for (const IniLine &line : fileLines(ini)) {
        if (line.key.endsWith("_patch_"))
            bases[line.fields[4]] << line.fields[2];
    }
    // Each changed file needs one patch from v1 and one from v0; sorting makes the order
    // irrelevant.
    for (const char *path : {"Resources/client.ini", "Resources/atlas.bin"}) {
        QStringList expected{sha512(readBytes(s_Release.contents(1) + "/" + path)), sha512(readBytes(v0 + "/" + path))};
        QStringList actual = bases.value(path);
        expected.sort();
        actual.sort();
        EXPECT_EQ(actual, expected) << path;
        // The patch from version 0 turns version 0's file into version 2's.
        for (const IniLine &line : fileLines(ini)) {
            if (line.key.endsWith("_patch_") && line.fields[4] == path &&
                line.fields[2] == sha512(readBytes(v0 + "/" + path))) {
                const QString result = dir.path() + "/patched";
                QFile::remove(result);
                EXPECT_EQ(ApplyEnsemblePatch((v0 + "/" + path).toStdString(),
                                             (out + "/2/client/" + line.key).toStdString(), result.toStdString()),
                          1);
                EXPECT_EQ(readBytes(result), readBytes(s_Release.contents(2) + "/" + path));
            }
        }
    }

    QSettings settings(ini, QSettings::IniFormat);
    const QString fix = "SharedSupport/vm3-commands/2/tools/fix perms.sh";
    // The commands are stored under SharedSupport/vm3-commands/2/. The postinstall value is a
    // list: "mac", then the arguments joined with "::". For the optional preinstall, the list is
    // "mac", an empty argument field, then "optional".
    EXPECT_EQ(settings.value("postinstall/" + fix).toStringList(), QStringList({"mac", "__VM3_DIR__/MacOS::second"}));
    EXPECT_EQ(settings.value("preinstall/SharedSupport/vm3-commands/2/check.sh").toStringList(),
              QStringList({"mac", "", "optional"}));
    // The programs travel as plain files at the name the updater runs them by.
    const QStringList line = settings.value("client/" + fix).toString().split("::");
    ASSERT_EQ(line.size(), 2);
    EXPECT_EQ(line[0], sha512("#!/bin/sh\nexit 0\n"));
    EXPECT_EQ(readBytes(out + "/2/client/" + fix), "#!/bin/sh\nexit 0\n");
}

TEST_F(Vm3publishTest, CacheGivesTheSameBytesAndDamagedEntriesAreMadeAnew)
{
    QTemporaryDir dir;
    const QString cache = dir.path() + "/cache";
    // Each run publishes into its own folder of dir, with the shared cache and any extra options,
    // and returns the printed output.
    auto publish = [&](const QString &name, const QStringList &extra = {}) {
        QString output;
        const QString out = dir.path() + "/" + name;
        EXPECT_EQ(runVm3publish(publishArguments(out) << "--cache" << cache << extra, &output), 0)
            << output.toStdString();
        return output;
    };
    // Cached results must produce exactly the bytes of the sample release published without a
    // cache.
    auto expectSameAsWithoutCache = [&](const QString &name) {
        const QStringList differences = treeDifferences(s_Release.image, dir.path() + "/" + name);
        EXPECT_TRUE(differences.isEmpty()) << name.toStdString() << ": " << differences.join("\n").toStdString();
    };

    // A cold run reuses nothing; N counts the cached jobs and must exceed 6, so at least four
    // entries exist to damage.
    const QPair<int, int> cold = reusedOf(publish("cold"));
    expectSameAsWithoutCache("cold");
    EXPECT_EQ(cold.first, 0);
    ASSERT_GT(cold.second, 6);
    QStringList entries = cacheEntries(cache);
    // The cache holds one file per job.
    ASSERT_EQ(entries.size(), cold.second);

    EXPECT_EQ(reusedOf(publish("warm")), qMakePair(cold.second, cold.second));
    expectSameAsWithoutCache("warm");

    // Damaged entries, as a crash or a full disk in another run may leave
    // them, are made anew and never published.
    struct Damage {
        const char *name;
        QByteArray (*damage)(QByteArray entry);
    };
    const Damage damages[] = {
        {"truncated", [](QByteArray entry) { return entry.left(entry.size() / 2); }},
        {"a byte flipped",
         [](QByteArray entry) {
             entry[entry.size() - 1] = char(entry.back() ^ 1);
             return entry;
         }},
        {"empty", [](QByteArray) { return QByteArray(); }},
        {"header only", [](QByteArray entry) { return entry.left(entry.indexOf('\n', entry.indexOf('\n') + 1) + 1); }},
    };
    // The first four entries of the sorted listing each get one kind of damage.
    for (int i = 0; i < int(sizeof damages / sizeof *damages); ++i)
        ASSERT_TRUE(writeBytes(entries[i], damages[i].damage(readBytes(entries[i])))) << damages[i].name;
    const int damaged = int(sizeof damages / sizeof *damages);
    const QString repaired = publish("repaired");
    // Example: with N = 10, four damaged entries leave 6 of 10 reused.
    EXPECT_EQ(reusedOf(repaired), qMakePair(cold.second - damaged, cold.second));
    EXPECT_TRUE(repaired.contains(QString("%1 damaged entries made anew").arg(damaged))) << repaired.toStdString();
    expectSameAsWithoutCache("repaired");
    EXPECT_EQ(reusedOf(publish("after repair")), qMakePair(cold.second, cold.second));
    // Repair rewrites the damaged entries under their old names; it adds no files.
    EXPECT_EQ(cacheEntries(cache), entries);

    // An older version added: only its patches are made.
    const QString v0 = dir.path() + "/v0";
    // v0 differs from v1 only in the atlas, so it adds exactly one patch job, and the other N jobs
    // come from the cache.
    ASSERT_TRUE(copyTree(s_Release.contents(1), v0));
    QByteArray atlas = readBytes(v0 + "/Resources/atlas.bin");
    atlas[100] = static_cast<char>(atlas[100] ^ 0x55);
    ASSERT_TRUE(writeBytes(v0 + "/Resources/atlas.bin", atlas));
    EXPECT_EQ(reusedOf(publish("older added", {"--previous", v0})), qMakePair(cold.second, cold.second + 1));
}

TEST_F(Vm3publishTest, TightMemoryBudgetGivesTheSameBytes)
{
    // Every job over the budget: one at a time.
    QTemporaryDir dir;
    QString output;
    // With a 1 MiB budget every job exceeds it, so each one runs alone; the output must still
    // match byte for byte.
    ASSERT_EQ(runVm3publish(publishArguments(dir.path()) << "--memory"
                                                         << "1M",
                            &output),
              0)
        << output.toStdString();
    EXPECT_TRUE(output.contains("ran alone")) << output.toStdString();
    const QStringList differences = treeDifferences(s_Release.image, dir.path());
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString();
    // Zero, negative, non-numeric and unknown-unit sizes are usage errors with exit code 2.
    for (const char *size : {"0", "-5M", "lots", "12Q"}) {
        EXPECT_EQ(runVm3publish(publishArguments(dir.path() + "/refused") << "--memory" << size, &output), 2) << size;
        EXPECT_TRUE(output.contains("--memory")) << output.toStdString();
    }
}

} // namespace

TEST_F(Vm3publishTest, TwoKeysSignEachIniTheLegacyOneWhereOlderUpdatersLook)
{
    QTemporaryDir dir;
    const QString next = writeKeyFile(dir.path(), "next.der", nextPrivateKeyDer());
    // Release 2 over release 1, signed by the next key and the current one, in that order.
    QStringList arguments = publishArguments(dir.path() + "/image");
    // "--key" and the next key's path are appended and then moved to the front, so that the next
    // key is given first, before the demo key.
    arguments << "--key" << next;
    arguments.move(arguments.size() - 2, 0);
    arguments.move(arguments.size() - 1, 1);
    QString output;
    ASSERT_EQ(runVm3publish(arguments, &output), 0) << output.toStdString();
    // The output names both signature schemes in use.
    EXPECT_TRUE(output.contains("RSA-1024 PSS SHA-1")) << output.toStdString();
    EXPECT_TRUE(output.contains("RSA-3072 PSS SHA-256")) << output.toStdString();
    for (const char *name : {"vm3_client_macosx.ini", "update_macosx.ini"}) {
        const QString ini = dir.path() + "/image/2/" + name;
        const QByteArray text = readBytes(ini);
        // Byte for byte what the single-key release has, the extra file aside.
        EXPECT_EQ(text, readBytes(version() + "/" + name)) << name;
        // The .sig file is still the current key's signature, the file older updaters read.
        EXPECT_EQ(readBytes(ini + ".sig"), readBytes(version() + "/" + name + ".sig")) << name;
        const QByteArray extra = readBytes(ini + ".sigs");
        // One entry, whose last 384 bytes are a single RSA-3072 signature.
        ASSERT_EQ(extra.size(), 8 + 1 + 32 + 2 + 384) << name;
        std::vector<vm3sign::KeyedSignature> entries;
        ASSERT_TRUE(vm3sign::decodeExtraSignatures(reinterpret_cast<const unsigned char *>(extra.constData()),
                                                   size_t(extra.size()), entries));
        const QByteArray nextPublic = nextPublicKeyDer();
        // The entry is tagged with the key id of the next public key, and its signature verifies
        // the unchanged ini text.
        EXPECT_EQ(entries[0].keyId, vm3sign::keyIdOf(Bytes(nextPublic.begin(), nextPublic.end())));
        const QByteArray signature(reinterpret_cast<const char *>(entries[0].signature.data()),
                                   int(entries[0].signature.size()));
        EXPECT_TRUE(verifies(text, signature, nextPublic)) << name;
    }

    // One key given twice is a mistake, not a second signer.
    const QString out = dir.path() + "/twice";
    // The demo key given a second time is refused with exit code 1, before anything is written.
    arguments = publishArguments(out) + QStringList{"--key", keyFile()};
    EXPECT_EQ(runVm3publish(arguments, &output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("given twice")) << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(out)) << "nothing written";
}

TEST(Vm3publishCommandLineTest, UsageErrorsAndHelp)
{
    // The values are placeholders: every case ends while arguments are parsed, or at help, so no
    // trees are read.
    const QStringList complete{"--old",          "o", "--new", "n", "--version", "2",
                               "--version-text", "t", "--key", "k", "--out",     "x"};
    const QString required = "--old, --new, --version, --version-text, --key and --out are required";
    struct Case {
        const char *what;
        QStringList arguments;
        int code;
        QString message;
    };
    // "^t$" and "^2$" match only the whole value "t" of --version-text and "2" of --version, so
    // just that one value changes.
    const Case cases[] = {
        {"nothing", {}, 2, required},
        {"one option missing", complete.mid(2), 2, required},
        {"an empty required value", QStringList(complete).replaceInStrings(QRegularExpression("^t$"), ""), 2, required},
        {"unknown option", complete + QStringList{"--bogus", "1"}, 2, "unknown option --bogus"},
        {"stray argument", complete + QStringList{"stray"}, 2, "unknown option stray"},
        {"value missing at the end", complete + QStringList{"--cache"}, 2, "--cache needs a value"},
        {"bad version", QStringList(complete).replaceInStrings(QRegularExpression("^2$"), "two"), 2,
         "--version two: not a usable number"},
        {"bad jobs", complete + QStringList{"--jobs", "0"}, 2, "--jobs 0: not a usable number"},
        {"bad memory", complete + QStringList{"--memory=lots"}, 2, "--memory lots: not a usable number"},
        {"bad channel", complete + QStringList{"--channel", "beta"}, 2, "--channel beta: expected NAME=N:TEXT"},
        {"help", {"--help"}, 0, "--cache DIR"},
        {"short help beside errors", {"-h", "--jobs", "0"}, 0, "--memory SIZE"},
    };
    for (const Case &c : cases) {
        QString output;
        EXPECT_EQ(runVm3publish(c.arguments, &output), c.code) << c.what << "\n" << output.toStdString();
        EXPECT_TRUE(output.contains(c.message)) << c.what << "\n" << output.toStdString();
        // Every usage error also prints the usage line.
        if (c.code == 2) {
            EXPECT_TRUE(output.contains("usage: vm3publish")) << c.what;
        }
    }
}
