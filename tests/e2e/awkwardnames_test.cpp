// File names a publisher may ship that are awkward for the product ini
// (quoted and escaped keys, value separators) and for the download URL
// (reserved and escaped characters): a release of version 2 whose changed,
// new and removed files carry such names updates a version-1 installation
// through both steps to version 2 exactly, served by nginx.
#include "endtoendtest.h"
#include "sampletrees.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace vm3test;

namespace {

// Every name below is shipped in both versions (changed, also in the
// updater step), new in version 2 and gone from it, so that patch,
// container, plain and delete lines all carry it.
const QStringList kAwkwardNames = {
    "two  spaces.txt", "q\"uote.txt",   "single'quote.txt", "eq=al.txt",     "semi;colon.txt", "com,ma.txt",
    "per%41cent.txt",  "hash#tag.txt",  "question?.txt",    "amp&plus+.txt", "brack[et].txt",  "\u00fcml\u00e4ut.txt",
    " leading.txt",    "tab\tname.txt", "col:on.txt",       "star*.txt",     "curly{}.txt"};

// Text that packs well and differs a little between the versions.
QByteArray textOf(const QString &name, int version)
{
    QByteArray text;
    for (int line = 0; line < 200; ++line)
        text += "line " + QByteArray::number(line) + " of " + name.toUtf8() + "\n";
    text += "version " + QByteArray::number(version) + "\n";
    return text;
}

class AwkwardNamesTest : public EndToEndTest
{
protected:
    void addAwkwardFiles()
    {
        prepareTrees();
        for (const QString &name : kAwkwardNames) {
            for (int version : {1, 2}) {
                const QString contents = contentsDir(trees(version));
                ASSERT_TRUE(writeBytes(contents + "/Resources/changed/" + name, textOf(name, version)));
                // Staged by the first step too.
                ASSERT_TRUE(writeBytes(contents + "/Frameworks/changed/" + name, textOf(name, version)));
                ASSERT_TRUE(writeBytes(contents + (version == 1 ? "/Resources/gone/" : "/Resources/new/") + name,
                                       textOf(name, version)));
            }
        }
    }
};

TEST_F(AwkwardNamesTest, ReleaseWithAwkwardNamesUpdatesVersion1ToVersion2)
{
    addAwkwardFiles();
    publish();
    serveAndInstall();
    startInstalledUpdater();
    expectCompleteUpdateToVersion2();
}

} // namespace
