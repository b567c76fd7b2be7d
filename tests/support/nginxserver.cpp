/*
 * Runs nginx as a child process from a configuration generated into a private temporary folder.
 * start() creates the folder once, picks a free loopback port, writes the config from
 * configText(), launches nginx and probes the port until it accepts. stop() ends the process but
 * keeps folder, port and logs for the next start(). Setter changes take effect only when start()
 * rewrites the configuration. accessLog() parses the tab-separated log format the config defines
 * into NginxLogEntry values.
 */
#include "nginxserver.h"

#include "signalwait.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace vm3test {

namespace {

// Five tries cover only another process taking the chosen port before nginx binds it. The limits
// are in milliseconds.
constexpr int kStartAttempts = 5;
constexpr int kStartTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 10000;

QString quoted(const QString &path)
{
    // Backslashes are doubled before quotes are escaped, so the backslashes added for quotes are
    // not doubled again: a"b becomes "a\"b".
    QString escaped = path;
    escaped.replace("\\", "\\\\").replace("\"", "\\\"");
    return "\"" + escaped + "\"";
}

// A port nobody listens on right now. Another process may take it before
// nginx binds it; start() then tries again with a new one.
quint16 freePort()
{
    // Port 0 lets the system choose. The probe closes when it goes out of scope, which leaves the
    // port free for nginx.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Temporary-file directives of the modules this nginx was built with. Their
// built-in defaults lie below /var/lib, which only root may create.
QStringList temporaryPathDirectives(const QString &program)
{
    // Probed once per test process and cached. client_body is always listed; each other module is
    // listed unless nginx -V reports it built without. Both output channels are read because -V
    // prints to standard error.
    static QStringList directives;
    static bool probed = false;
    if (!probed) {
        probed = true;
        QProcess version;
        version.start(program, {"-V"});
        version.waitForFinished(10000);
        const QByteArray options = version.readAllStandardError() + version.readAllStandardOutput();
        directives << "client_body";
        for (const char *module : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
            if (!options.contains(QByteArray("--without-http_") + module + "_module"))
                directives << module;
        }
    }
    return directives;
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

NginxServer::NginxServer() = default;

NginxServer::~NginxServer()
{
    stop();
}

QString NginxServer::executable()
{
    // Falls back to the sbin folders, which a PATH search may not cover.
    QString program = QStandardPaths::findExecutable("nginx");
    if (program.isEmpty())
        program = QStandardPaths::findExecutable("nginx", {"/usr/sbin", "/usr/local/sbin", "/sbin"});
    return program;
}

void NginxServer::setRoot(const QString &rootDir)
{
    // Made absolute here, because nginx resolves a relative root against its -p prefix, which is
    // the work folder.
    m_Root = QFileInfo(rootDir).absoluteFilePath();
}

void NginxServer::addServerLines(const QString &lines)
{
    m_ServerLines << lines;
}

void NginxServer::addHttpLines(const QString &lines)
{
    m_HttpLines << lines;
}

void NginxServer::enableTls(const QString &certificateFile, const QString &keyFile)
{
    m_Certificate = QFileInfo(certificateFile).absoluteFilePath();
    m_Key = QFileInfo(keyFile).absoluteFilePath();
}

QString NginxServer::baseUrl() const
{
    // m_Port is still 0 before the first start(), so the URL then carries port 0.
    return QString("%1://127.0.0.1:%2").arg(m_Certificate.isEmpty() ? "http" : "https").arg(m_Port);
}

QString NginxServer::workDir() const
{
    return m_WorkDir ? m_WorkDir->path() : QString();
}

QString NginxServer::configText() const
{
    const QString dir = workDir();
    QString text;
    // Keeps nginx in the foreground as a single process, so the QProcess child is the serving
    // process that terminate() and kill() reach.
    text += "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n";
    text += "pid " + quoted(dir + "/nginx.pid") + ";\n";
    text += "error_log " + quoted(dir + "/error.log") + " info;\n";
    text += QString("events { worker_connections %1; }\n").arg(m_WorkerConnections);
    text += "http {\n";
    // Tab-separated: nginx escapes control characters inside the values.
    text += "    log_format vm3 \"$request_method\\t$request_uri\\t$status\\t$http_range\\t$body_bytes_sent\";\n";
    text += "    access_log " + quoted(dir + "/access.log") + " vm3;\n";
    // For example, proxy gives proxy_temp_path "<dir>/temp_proxy";.
    for (const QString &kind : temporaryPathDirectives(executable()))
        text += "    " + kind + "_temp_path " + quoted(dir + "/temp_" + kind) + ";\n";
    text += "    default_type application/octet-stream;\n"
            "    sendfile on;\n"
            "    keepalive_timeout 30;\n";
    text += "    server {\n";
    text += QString("        listen 127.0.0.1:%1%2;\n").arg(m_Port).arg(m_Certificate.isEmpty() ? "" : " ssl");
    text += "        server_name localhost;\n";
    // Without setRoot() the server serves the empty folder that start() creates.
    text += "        root " + quoted(m_Root.isEmpty() ? dir + "/empty" : m_Root) + ";\n";
    if (!m_Certificate.isEmpty()) {
        text += "        ssl_certificate " + quoted(m_Certificate) + ";\n";
        text += "        ssl_certificate_key " + quoted(m_Key) + ";\n";
    }
    // Server lines go inside the server block after the generated directives; http lines follow
    // the server block inside http.
    for (const QString &lines : m_ServerLines)
        text += "        " + lines + "\n";
    text += "    }\n";
    for (const QString &lines : m_HttpLines)
        text += "    " + lines + "\n";
    text += "}\n";
    return text;
}

bool NginxServer::start()
{
    // Ends a running nginx first, so calling start() again restarts it.
    stop();
    m_Error.clear();
    if (executable().isEmpty()) {
        m_Error = "nginx is not installed (Debian package nginx-light; scripts/setup.sh installs it)";
        return false;
    }
    // The folder is created once per object and kept across restarts. Its "empty" subfolder is the
    // default root.
    if (!m_WorkDir) {
        m_WorkDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/vm3-nginx-XXXXXX");
        if (!m_WorkDir->isValid()) {
            m_Error = "cannot create a temporary folder for nginx";
            m_WorkDir.reset();
            return false;
        }
        QDir(workDir()).mkpath("empty");
    }
    // A restart keeps port, folder and logs: clients keep their URLs.
    if (m_Port != 0) {
        bool addressInUse = false;
        return startOnce(&addressInUse);
    }
    // A first start tries a new port only while nginx fails with "Address already in use". Any
    // other failure ends the loop with m_Error already set.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_Port = freePort();
        if (m_Port == 0) {
            m_Error = "no free port on 127.0.0.1";
            return false;
        }
        bool addressInUse = false;
        if (startOnce(&addressInUse))
            return true;
        // Resetting the port leaves it 0 after a failed attempt, so the next start() picks a new
        // one.
        m_Port = 0;
        if (!addressInUse)
            return false;
    }
    return false;
}

bool NginxServer::startOnce(bool *addressInUse)
{
    const QString config = workDir() + "/nginx.conf";
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(configText().toUtf8()) < 0) {
        m_Error = "cannot write " + config;
        return false;
    }
    file.close();
    // Size of the kept error log before this launch (0 when it does not exist yet). Only lines
    // added by this attempt go into m_Error.
    const qint64 errorLogStart = QFileInfo(workDir() + "/error.log").size();

    m_Process = std::make_unique<QProcess>();
    m_Process->setProcessChannelMode(QProcess::MergedChannels);
    // -p sets the prefix for relative paths. -e sends the error log nginx writes before reading
    // the config into the work folder too.
    m_Process->start(executable(), {"-p", workDir() + "/", "-c", config, "-e", workDir() + "/error.log"});
    if (!m_Process->waitForStarted(kStartTimeoutMs)) {
        m_Error = "cannot start nginx: " + m_Process->errorString();
        m_Process.reset();
        return false;
    }
    if (waitUntilAccepting(kStartTimeoutMs))
        return true;

    // Merged channels let readAll() append whatever nginx printed to the tail of the error log.
    const QString log = errorLog().mid(static_cast<int>(errorLogStart)) + QString::fromUtf8(m_Process->readAll());
    *addressInUse = log.contains("Address already in use");
    m_Error = "nginx did not start: " + log.trimmed();
    stop();
    return false;
}

bool NginxServer::waitUntilAccepting(int timeoutMs)
{
    // Each round waits up to 500 ms for a connection, then up to 50 ms for the process to end,
    // until the deadline. A process that has ended means startup failed.
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (m_Process->state() == QProcess::NotRunning)
            return false;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_Port);
        if (socket.waitForConnected(500))
            return true;
        // Also the pause between two attempts; returns early when nginx ends.
        if (m_Process->waitForFinished(50))
            return false;
    }
    return false;
}

void NginxServer::stop()
{
    if (!m_Process)
        return;
    // On Unix terminate() sends SIGTERM, which nginx handles as a fast shutdown. kill() follows if
    // it has not ended after 10 s.
    if (m_Process->state() != QProcess::NotRunning) {
        m_Process->terminate();
        if (!m_Process->waitForFinished(kStopTimeoutMs)) {
            m_Process->kill();
            m_Process->waitForFinished(kStopTimeoutMs);
        }
    }
    // With the process deleted, isRunning() is false and a repeated stop() returns at once.
    m_Process.reset();
}

bool NginxServer::isRunning() const
{
    return m_Process && m_Process->state() != QProcess::NotRunning;
}

QList<NginxLogEntry> NginxServer::accessLog() const
{
    QList<NginxLogEntry> entries;
    QFile file(workDir() + "/access.log");
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    // Lines without exactly five tab-separated fields are skipped, such as the empty one after the
    // final newline.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 5)
            continue;
        NginxLogEntry entry;
        entry.method = fields[0];
        entry.target = fields[1];
        // For example, target /a%20b?x=1 gives path "/a b".
        entry.path = QUrl::fromPercentEncoding(
            fields[1].left(fields[1].indexOf('?') < 0 ? fields[1].size() : fields[1].indexOf('?')));
        entry.status = fields[2].toInt();
        // nginx logs "-" for an absent header.
        entry.range = fields[3] == "-" ? QByteArray() : fields[3];
        entry.bodyBytes = fields[4].toLongLong();
        entries << entry;
    }
    return entries;
}

bool NginxServer::waitForLogEntries(int count, int timeoutMs) const
{
    // nginx is a separate process; nothing to wait on but the file.
    return pollUntil([&] { return accessLog().size() >= count; }, timeoutMs, 20);
}

QString NginxServer::errorLog() const
{
    return readText(workDir() + "/error.log");
}

} // namespace vm3test
