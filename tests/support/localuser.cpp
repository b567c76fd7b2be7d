/*
 * Creates throwaway local accounts for tests that need a second user, and removes them again. The
 * constructor first deletes accounts left by earlier runs whose process has gone, then calls
 * useradd and reads the new uid and gid back. Commands then run as the user through setpriv, and
 * files are handed to the user with lchown. The destructor kills every process the account owns,
 * found through /proc, before userdel. External commands go through runCommand, which merges the
 * output channels and enforces a 120 second limit.
 */
#include "localuser.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace vm3test {

namespace {

constexpr int kCommandLimitMs = 120000;

int runCommand(const QString &program, const QStringList &arguments, QString *output = nullptr,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A timeout or a crash both count as not ended and give -1; the process is killed and waited
    // for so it does not outlive the call.
    const bool ended = process.waitForFinished(kCommandLimitMs) && process.exitStatus() == QProcess::NormalExit;
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll()) + process.errorString();
    return ended ? process.exitCode() : -1;
}

// The processes of a uid; only the test started them.
QList<pid_t> processesOf(uid_t uid)
{
    QList<pid_t> pids;
    for (const QFileInfo &entry : QDir("/proc").entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        // Only entries under /proc whose names are numbers are processes, and the owner of such an
        // entry is the uid of that process.
        const pid_t pid = static_cast<pid_t>(entry.fileName().toInt(&isPid));
        if (isPid && entry.ownerId() == uid)
            pids << pid;
    }
    return pids;
}

// Accounts of earlier test processes that were killed before they could
// remove them: "vm3<role><pid>" whose process is gone.
void removeLeftOverAccounts()
{
    QFile passwd("/etc/passwd");
    if (!passwd.open(QIODevice::ReadOnly))
        return;
    // The captured digits are the pid of the test process that created the account.
    const QRegularExpression name("^vm3[a-z]+([0-9]+)$");
    for (const QByteArray &line : passwd.readAll().split('\n')) {
        const QString account = QString::fromLocal8Bit(line.left(line.indexOf(':')));
        const QRegularExpressionMatch match = name.match(account);
        // When /proc has no entry for that pid, the creating process is gone and its account is
        // deleted.
        if (match.hasMatch() && !QFileInfo::exists("/proc/" + match.captured(1)))
            runCommand("userdel", {account});
    }
}

} // namespace

QString LocalUser::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root to make throwaway users (CI runs the suite as root)");
    for (const char *tool : {"useradd", "userdel", "setpriv"}) {
        // The sbin folders are searched as well because they may be missing from PATH.
        if (QStandardPaths::findExecutable(tool).isEmpty() &&
            QStandardPaths::findExecutable(tool, {"/usr/sbin", "/sbin"}).isEmpty())
            return QStringLiteral("%1 is not installed").arg(tool);
    }
    return QString();
}

LocalUser::LocalUser(const QString &role, const QString &home)
    : m_Name("vm3" + role + QString::number(::getpid())), m_Home(home)
{
    removeLeftOverAccounts();
    QString output;
    if (runCommand("useradd",
                   {"--system", "--no-create-home", "--user-group", "--home-dir", home, "--shell", "/bin/sh", m_Name},
                   &output) != 0) {
        qWarning("useradd %s: %s", qPrintable(m_Name), qPrintable(output));
        return;
    }
    // The ids are read back from the account database because useradd picks them itself.
    const passwd *entry = ::getpwnam(m_Name.toLocal8Bit().constData());
    if (!entry)
        return;
    m_Uid = entry->pw_uid;
    m_Gid = entry->pw_gid;
    // Set only once the ids are known; the destructor does nothing for an object that failed here.
    m_Valid = true;
}

LocalUser::~LocalUser()
{
    if (!m_Valid)
        return;
    // The account's processes are killed first, because userdel refuses an account that still has
    // processes running.
    for (const pid_t pid : processesOf(m_Uid))
        ::kill(pid, SIGKILL);
    QString output;
    if (runCommand("userdel", {m_Name}, &output) != 0)
        qWarning("userdel %s: %s", qPrintable(m_Name), qPrintable(output));
}

QStringList LocalUser::runAs() const
{
    // setpriv sets both real and effective ids and clears the supplementary groups; "--" ends its
    // options, so the program and its arguments follow.
    return {"setpriv", "--reuid=" + QString::number(m_Uid), "--regid=" + QString::number(m_Gid), "--clear-groups",
            "--"};
}

int LocalUser::runScript(const QString &script, const QProcessEnvironment &environment, QString *output) const
{
    QProcessEnvironment env = environment;
    // HOME is forced to the account's home whatever the caller's environment holds.
    env.insert("HOME", m_Home);
    const QStringList command = runAs() << "/bin/sh"
                                        << "-c" << script;
    return runCommand(command.first(), command.mid(1), output, env);
}

bool LocalUser::own(const QString &path, const QStringList &skip) const
{
    const auto skipped = [&](const QString &file) {
        for (const QString &dir : skip) {
            // Matching on dir + "/" keeps a folder such as /a/bc from counting as inside a skipped
            // /a/b.
            if (file == dir || file.startsWith(dir + "/"))
                return true;
        }
        return false;
    };
    // lchown changes a link itself and never the file it points to.
    bool ok = ::lchown(QFile::encodeName(path).constData(), m_Uid, m_Gid) == 0;
    for (QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString file = it.next();
        if (!skipped(file))
            ok &= ::lchown(QFile::encodeName(file).constData(), m_Uid, m_Gid) == 0;
    }
    return ok;
}

} // namespace vm3test
