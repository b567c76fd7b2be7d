/*
 * Runs one publication from the options to a finished release folder. validate(), readKeys(),
 * scanTrees(), checkPaths(), the planning steps, runJobs(), decideForms() and writeInis() run in
 * that order, and the first step that fails ends the run with its message in *error. Only after
 * all of them, under the interrupt state's lock, is the version answer written, the version folder
 * moved into place and the answer committed. Any failure removes the half-built version folder and
 * an image folder this run created. File read and write helpers and the --channel parser sit
 * beside it.
 */
#include "publisher.h"

#include "packing.h"
#include "pss.h"
#include "publisherimpl.h"
#include "publishinterrupts.h"
#include "signatureset.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <mutex>

QByteArray readAll(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    if (!*ok)
        return QByteArray();
    const QByteArray data = file.readAll();
    *ok = data.size() == file.size();
    return data;
}

// Empty when written, else "PATH: cannot be written (the system's reason)".
QString writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return path + ": cannot be written (" + file.errorString() + ")";
    // A short write is retried: the next one fails with the reason (a full disk).
    for (qint64 written = 0; written < data.size();) {
        // Writes straight to the file (Unbuffered), so a failure surfaces here with the system's
        // reason rather than at close.
        const qint64 n = file.write(data.constData() + written, data.size() - written);
        if (n <= 0)
            return path + ": cannot be written (" + file.errorString() + ")";
        written += n;
    }
    return QString();
}

namespace {

// The path with links resolved as far as it exists (the image folder may not yet).
QString resolvedPath(const QString &path)
{
    // Walks up until a part exists, e.g. /srv/img/12 with only /srv present gives existing /srv
    // and rest "/img/12"; the loop also stops at the root, whose parent path is itself.
    QString existing = QFileInfo(path).absoluteFilePath();
    QString rest;
    while (!QFileInfo::exists(existing) && QFileInfo(existing).path() != existing) {
        rest = "/" + QFileInfo(existing).fileName() + rest;
        existing = QFileInfo(existing).path();
    }
    // Only the existing part can be canonicalized; the missing tail is appended as written, so
    // links inside it are not followed.
    return QDir::cleanPath(QFileInfo(existing).canonicalFilePath() + rest);
}

bool parsePublished(const QString &text, QDateTime &published)
{
    // The trailing Z is a literal in the format, and setting UTC afterwards makes the fields count
    // as UTC, not local time; text that does not match gives an invalid date and false.
    published = QDateTime::fromString(text, "yyyy-MM-dd'T'HH:mm:ss'Z'");
    published.setTimeSpec(Qt::UTC);
    return published.isValid();
}

} // namespace

Publisher::Publisher(PublishOptions options) : m_Options(std::move(options)) {}

Publisher::~Publisher() = default;

bool parseChannelSpec(const QString &text, ChannelSpec &channel, QString *error)
{
    // For "beta=12:1.2 beta", equals is 4 and colon is 7, so the version is "12", the name "beta"
    // and the text "1.2 beta"; colons after the first one stay in the text.
    const int equals = text.indexOf('=');
    const int colon = text.indexOf(':', equals + 1);
    bool ok = false;
    // Without an '=' (equals -1), with an empty name (equals 0) or without a ':' after it, ok
    // stays false and the spec is rejected.
    if (equals > 0 && colon > equals)
        channel.version = text.mid(equals + 1, colon - equals - 1).toInt(&ok);
    if (!ok || channel.version <= 0) {
        *error = "--channel " + text + ": expected NAME=N:TEXT with a version number N above 0";
        return false;
    }
    channel.name = text.left(equals);
    channel.text = text.mid(colon + 1);
    return true;
}

bool Publisher::run(QString *error)
{
    QElapsedTimer timer;
    timer.start();
    m_Summary = PublishSummary();
    Impl impl{m_Options, m_Summary, error};
    // The comma operator runs planFiles() and planDeletes() for their effects and discards their
    // values, so only runJobs() decides whether the chain goes on.
    bool ok = impl.validate() && impl.readKeys() && impl.scanTrees() && impl.checkPaths() &&
              (impl.planFiles(), impl.planDeletes(), impl.runJobs()) && impl.decideForms() && impl.writeInis();
    impl.exitIfInterrupted();
    InterruptState &state = interruptState();
    {
        // The lock is held from the Finishing phase through cleanup, and the phase is set back to
        // Preparing before unlocking, whether the run succeeded or not.
        std::lock_guard<std::mutex> lock(state.mutex);
        if (ok) {
            state.phase = InterruptState::Finishing;
            // The version answer is written before and renamed after the
            // version folder: a full disk fails the run with nothing in place.
            QSaveFile versions(m_Options.imageDir + "/" + kVersionsFile);
            ok = impl.writeVersions(versions) && impl.moveIntoPlace() && impl.commitVersions(versions);
        }
        if (!ok) {
            impl.staging.reset(); // removes the half-built version folder
            // QDir::rmdir removes only an empty folder, so an image folder that already held
            // earlier releases is never removed here.
            if (impl.createdImageDir)
                QDir().rmdir(m_Options.imageDir);
        }
        state.phase = InterruptState::Preparing;
    }
    if (!ok)
        return false;
    // The summary is filled only for a run that succeeded; its time is taken after it.
    impl.summarize();
    m_Summary.seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    return true;
}

bool Publisher::Impl::validate()
{
    // The command line has checked that every required option is given.
    if (options.version <= 0)
        return fail("--version must be a number above 0");
    channels = options.channels;
    // With no --channel, the single channel is "stable" with the release's own number and text.
    if (channels.isEmpty())
        channels.append({"stable", options.version, options.versionText});
    for (int i = 0; i < channels.size(); ++i) {
        for (int j = 0; j < i; ++j) {
            if (channels[i].name == channels[j].name)
                return fail("channel " + channels[i].name + " given twice");
        }
    }
    // The publication time comes from --published, else SOURCE_DATE_EPOCH; when neither is given
    // it stays invalid here and scanTrees() takes the new tree's newest file time.
    if (!options.published.isEmpty()) {
        if (!parsePublished(options.published, summary.published))
            return fail("--published " + options.published + ": expected YYYY-MM-DDTHH:MM:SSZ");
    } else if (qEnvironmentVariableIsSet("SOURCE_DATE_EPOCH")) {
        bool ok = false;
        const qint64 epoch = qEnvironmentVariable("SOURCE_DATE_EPOCH").toLongLong(&ok);
        // A negative or non-numeric value is refused rather than falling through to the tree's
        // file times.
        if (!ok || epoch < 0)
            return fail("SOURCE_DATE_EPOCH is not a number of seconds");
        summary.published = QDateTime::fromSecsSinceEpoch(epoch, Qt::UTC);
    }
    if (!options.commandsFile.isEmpty()) {
        if (!readCommandsFile(options.commandsFile, commands, error))
            return false;
        // The same program may appear once before and once after installing, but twice at the same
        // point fails with both line numbers.
        for (int i = 0; i < commands.size(); ++i) {
            for (int j = 0; j < i; ++j) {
                if (commands[i].program == commands[j].program && commands[i].preInstall == commands[j].preInstall)
                    return fail(QString("%1:%2: %3 is already run at this point (line %4)")
                                    .arg(options.commandsFile)
                                    .arg(commands[i].line)
                                    .arg(commands[i].program)
                                    .arg(commands[j].line));
            }
        }
    }
    versionDir = options.imageDir + "/" + QString::number(options.version);
    // Only --force lets an existing release folder be replaced.
    if (QFileInfo::exists(versionDir) && !options.force)
        return fail(versionDir + " exists; publish another version number or give --force to replace it");
    return true;
}

bool Publisher::Impl::readKeys()
{
    QStringList seen;
    for (const QString &keyFile : options.keyFiles) {
        bool ok = false;
        const Bytes privateKey = toBytes(readAll(keyFile, &ok));
        if (!ok)
            return fail(keyFile + ": cannot be read");
        std::string message;
        Bytes publicKey;
        Bytes signature;
        bool valid = false;
        const vm3sign::SchemeParameters *scheme = nullptr;
        // Signing and then verifying a small probe confirms that the private key yields a matching
        // public key of a scheme the signer knows, before any release file is signed.
        const Bytes probe = {'v', 'm', '3'};
        if (!vm3sign::publicKeyOf(privateKey, publicKey, &message) ||
            !vm3sign::schemeOfKey(publicKey, &scheme, &message) ||
            !vm3sign::signContent(privateKey, probe, signature, &message) ||
            !vm3sign::verifyContent(publicKey, probe, signature, &valid, &message) || !valid)
            return fail(keyFile + ": not a usable private key (DER RSAPrivateKey of 1024 or 3072 bits expected): " +
                        QString::fromStdString(message));
        const QString fingerprint = QString::fromLatin1(
            QCryptographicHash::hash(toQByteArray(publicKey), QCryptographicHash::Sha1).toHex());
        // Duplicates are found by the public key's SHA-1, so two different files holding the same
        // key are rejected too.
        if (seen.contains(fingerprint))
            return fail(keyFile + ": this key is given twice");
        seen << fingerprint;
        summary.keyFingerprints << fingerprint + " (" + scheme->name + ")";
        privateKeys.push_back(privateKey);
    }
    // The count is checked after all keys were read and tested, so a bad key file is reported
    // before too many keys.
    if (privateKeys.size() > vm3sign::kMaxExtraSignatures + 1)
        return fail(QString("at most %1 keys sign a release").arg(vm3sign::kMaxExtraSignatures + 1));
    return true;
}

bool Publisher::Impl::scanTrees()
{
    if (!scanTree(options.newTree, newTree, error))
        return false;
    if (newTree.files.isEmpty())
        return fail(options.newTree + ": holds no files");
    if (!newTree.hasFile(kUpdaterProgram))
        return fail(
            options.newTree +
            QString(": no %1 in it; --new and --old name the client bundle's Contents folder").arg(kUpdaterProgram));
    summary.warnings << newTree.warnings;
    // The new tree is seeded first: an older tree equal to it is still scanned, but a folder given
    // twice among --old and --previous is scanned once, e.g. --old A --previous A yields one older
    // tree.
    QStringList seen{QFileInfo(options.newTree).absoluteFilePath()};
    for (const QString &root : QStringList{options.oldTree} + options.previousTrees) {
        const QString absolute = QFileInfo(root).absoluteFilePath();
        if (seen.contains(absolute) && absolute != seen.first())
            continue;
        seen << absolute;
        ReleaseTree tree;
        if (!scanTree(root, tree, error))
            return false;
        olderTrees << tree;
    }
    if (!summary.published.isValid())
        summary.published = QDateTime::fromSecsSinceEpoch(newTree.newestModification(), Qt::UTC);
    // An image or cache inside a tree would be published as part of the next release.
    for (const auto &folder :
         {qMakePair(QString("--out"), options.imageDir), qMakePair(QString("--cache"), options.cacheDir)}) {
        // An empty --cache is skipped by the check below, since no cache is kept then.
        const QString resolved = resolvedPath(folder.second);
        for (const QString &root : QStringList{options.newTree, options.oldTree} + options.previousTrees) {
            const QString tree = resolvedPath(root);
            if (!folder.second.isEmpty() && (resolved == tree || resolved.startsWith(tree + "/")))
                return fail(folder.first + " " + folder.second + " lies inside " + root + "; put it outside the trees");
        }
    }
    // The cache folder is created only after every check on the trees and folders has passed.
    return cache.prepare(error);
}
