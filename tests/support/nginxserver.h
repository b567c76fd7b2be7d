#pragma once
// nginx as a child process of the test: serves a folder on 127.0.0.1 at a
// free port, with a configuration, logs, pid and temporary folders of its own
// in a temporary folder, so tests run as root or not and in parallel. The
// access log records every request with its status, Range header and body
// size. Further directives can be added to the server block (for example
// locations) or the http block before start(); enableTls() serves https.
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vm3test {

struct NginxLogEntry {
    QByteArray method;
    QString path;      // request path, percent-decoded, without query
    QByteArray target; // as sent: percent-encoded, query included
    int status = 0;
    QByteArray range; // the Range header, empty when none was sent
    qint64 bodyBytes = 0;
};

class NginxServer
{
public:
    NginxServer();
    ~NginxServer(); // stops the server
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // The nginx program, or an empty string when it is not installed.
    static QString executable();

    // Folder served at "/"; may be set while running (takes effect on the next start()).
    void setRoot(const QString &rootDir);
    // Raw configuration lines for the server block / the http block.
    void addServerLines(const QString &lines);
    void addHttpLines(const QString &lines);
    // Connections the one worker may hold at once, its listening socket and
    // the test's own readiness probe included (256 by default). Beyond it
    // nginx closes what it accepts and logs that they "are not enough".
    void setWorkerConnections(int connections) { m_WorkerConnections = connections; }
    // Serve https with this certificate (chain) and key file (PEM).
    void enableTls(const QString &certificateFile, const QString &keyFile);

    // Starts nginx and waits until it accepts connections. The first start
    // picks a free port; a start after stop() uses the same port, folder and
    // logs, so clients keep their addresses. False with
    // errorString() set when nginx is missing, the configuration is rejected
    // or it does not come up.
    bool start();
    // Ends nginx (fast shutdown, then kill) and waits for it; safe to repeat.
    void stop();
    bool isRunning() const;

    QString errorString() const { return m_Error; }
    quint16 port() const { return m_Port; }
    QString baseUrl() const; // "http://127.0.0.1:<port>" (https with TLS), no trailing slash
    QString workDir() const; // configuration, logs and temporary folders
    QString configText() const;

    // Requests logged so far (nginx writes an entry when a request has ended).
    QList<NginxLogEntry> accessLog() const;
    // Waits until at least `count` entries are logged; false after the time limit.
    bool waitForLogEntries(int count, int timeoutMs = 30000) const;
    // The server's error log, for failure messages.
    QString errorLog() const;

private:
    bool startOnce(bool *addressInUse);
    bool waitUntilAccepting(int timeoutMs);

    std::unique_ptr<QTemporaryDir> m_WorkDir;
    std::unique_ptr<QProcess> m_Process;
    QString m_Root;
    QStringList m_ServerLines;
    QStringList m_HttpLines;
    QString m_Certificate;
    QString m_Key;
    QString m_Error;
    quint16 m_Port = 0;
    int m_WorkerConnections = 256;
};

} // namespace vm3test
