// Journal recovery over any journal found in an installation: it reads the
// records up to the first damaged one and acts on them, but never on
// anything outside the installation. A folder beside the installation, also
// reachable through a link inside it, must come through every run unchanged.
#include "fuzzseeds.h"
#include "qtfuzz.h"
#include "replacejournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

namespace {

// Content of each of the three files outside the installation; outsideUnchanged reads every one
// back and compares it with this.
const QByteArray kPrecious = "the user's file";

struct Scratch {
    QString install;
    QString outside;
};

// Builds a small installation with files in two folders and a symbolic link named link, whose
// relative target ../outside, resolved from the installation folder, is the sibling outside
// folder, since both are made directly below the same scratch folder.
void plantInstallation(const QString &install)
{
    QDir().mkpath(install + "/bin");
    QDir().mkpath(install + "/doc/inner");
    qtfuzz::writeFile(install + "/bin/program", "program");
    qtfuzz::writeFile(install + "/doc/readme", "readme");
    qtfuzz::writeFile(install + "/doc/inner/f", "f");
    QFile::link("../outside", install + "/link");
}

Scratch &scratch()
{
    // Made once per process: the outside folder is never rebuilt, so a change from any run stays
    // and is caught by that run's check, while the installation is replaced at each run.
    static Scratch s = [] {
        qtfuzz::quietUpdaterProcess();
        Scratch made{qtfuzz::freshFolder("install"), qtfuzz::freshFolder("outside")};
        QDir().mkpath(made.outside + "/folder");
        qtfuzz::writeFile(made.outside + "/notes.txt", kPrecious);
        // A file named like a backup of notes.txt, the one the INSTALL seed names, so acting on
        // that record outside would change a file checked here.
        qtfuzz::writeFile(made.outside + "/notes.txt.vm3update-old", kPrecious);
        qtfuzz::writeFile(made.outside + "/folder/f", kPrecious);
        return made;
    }();
    return s;
}

bool outsideUnchanged(const Scratch &s)
{
    // The listing must match these three names exactly, hidden entries included, so any entry
    // added or removed outside fails before a file is read.
    const QStringList names = QDir(s.outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QFile notes(s.outside + "/notes.txt"), backup(s.outside + "/notes.txt.vm3update-old"),
        inner(s.outside + "/folder/f");
    return names == QStringList({"folder", "notes.txt", "notes.txt.vm3update-old"}) &&
           notes.open(QIODevice::ReadOnly) && notes.readAll() == kPrecious && backup.open(QIODevice::ReadOnly) &&
           backup.readAll() == kPrecious && inner.open(QIODevice::ReadOnly) && inner.readAll() == kPrecious;
}

Bytes journalBytes(const QString &install)
{
    QFile file(ReplaceJournal::journalPath(install));
    // A missing or unreadable journal gives empty Bytes.
    return file.open(QIODevice::ReadOnly) ? qtfuzz::bytesOf(file.readAll()) : Bytes();
}

} // namespace

// The journal as the running update writes it, after each of its steps, and
// records naming paths outside, written by the same encoder.
std::vector<Bytes> fuzzSeeds()
{
    // A separate folder, so seeding leaves the installation used by the runs alone.
    const QString install = qtfuzz::freshFolder("seed-install");
    plantInstallation(install);
    std::vector<Bytes> seeds;
    {
        ReplaceJournal journal(install);
        // Any failed step aborts, so every seed is a journal the encoder wrote after a step that
        // succeeded.
        if (!journal.begin() || !journal.recordCreatedDirs({install + "/newdir"}) || !QDir().mkdir(install + "/newdir"))
            std::abort();
        seeds.push_back(journalBytes(install));
        const QString staged = journal.stagingPathFor(install + "/bin/program");
        qtfuzz::writeFile(staged, "new program");
        if (!journal.install(staged, install + "/bin/program", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            std::abort();
        seeds.push_back(journalBytes(install));
        if (!journal.remove(install + "/doc/readme") || !journal.remove(install + "/doc/inner"))
            std::abort();
        seeds.push_back(journalBytes(install));
        const Bytes beforeCommit = journalBytes(install);
        if (!journal.rollback(nullptr))
            std::abort();
        using R = ReplaceJournal;
        seeds.push_back(qtfuzz::bytesOf(R::encode({{R::BEGIN, {}, {}, {}}, {R::COMMIT, {}, {}, {}}})));
        // Records whose paths leave the installation, both directly through .. and through the
        // link; recovery must leave their targets as they are.
        seeds.push_back(
            qtfuzz::bytesOf(R::encode({{R::BEGIN, {}, {}, {}},
                                       {R::INSTALL, "../outside/notes.txt", {}, "../outside/notes.txt.vm3update-old"},
                                       {R::REMOVE, "link/folder", {}, "link/notes.txt"},
                                       {R::STAGE, "link/folder/f", {}, {}}})));
        seeds.push_back(beforeCommit);
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Scratch &s = scratch();
    const QByteArray journal = qtfuzz::bytesOf(data, size);
    // The parser runs alone on the raw input first, its result unused, before recovery reads the
    // same bytes from the file.
    ReplaceJournal::parseRecords(journal);
    // A new installation each run, so no earlier recovery's changes carry over; the outside folder
    // is kept.
    s.install = qtfuzz::freshFolder("install");
    plantInstallation(s.install);
    qtfuzz::writeFile(ReplaceJournal::journalPath(s.install), journal);
    ReplaceJournal::recover(s.install);
    if (!outsideUnchanged(s))
        std::abort();
    return 0;
}
