#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests that talk to the version
// server or the image server. Routes are keyed by the request path (as sent,
// without the query); each route yields a response per request, which can be
// a normal answer, a redirect, a delayed answer, a stall that never answers,
// a body cut off mid-way, a dropped connection, or a large body streamed in
// pieces. Every response closes its connection ("Connection: close"), so one
// request is one connection. Lives in the thread that creates it.
//
// Note: Qt's network access manager resends a GET once when its connection
// closes before any byte of an answer arrived. A Drop answer, or aborting a
// stalled request, is therefore usually seen twice by the server; use
// close() to end a stalled request for good.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>

class QTcpServer;
class QTcpSocket;

namespace vm3test {

// Deterministic pseudo-random bytes: byte i of the stream for `seed` is the
// same whichever (offset, length) window asks for it.
QByteArray patternBytes(qint64 offset, qint64 length, quint32 seed = 0);

struct HttpResponse {
    enum class Mode {
        Complete,   // status line, headers, whole body, close
        Stall,      // read the request, never answer, keep the connection open
        StallAfter, // headers and the first `sentBytes` of the body, then silence
        CutOff,     // headers (full Content-Length) and `sentBytes` of the body, then close
        Drop,       // close right after the request, no answer at all
    };

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    Mode mode = Mode::Complete;
    qint64 sentBytes = 0;
    int delayMs = 0;           // wait this long before answering
    bool contentLength = true; // false: the body ends when the connection closes
    bool ranges = false;       // honour "Range: bytes=N-" with 206 (416 beyond the end)

    // Body sources; the first one set wins: generator, file, in-memory body.
    QByteArray body;
    QString filePath;
    qint64 generatedSize = -1;
    quint32 generatedSeed = 0;

    static HttpResponse ok(const QByteArray &body, const QByteArray &contentType = "application/octet-stream");
    static HttpResponse withStatus(int status, const QByteArray &body = QByteArray());
    static HttpResponse redirect(const QByteArray &location, int status = 302);
    static HttpResponse stall();
    static HttpResponse drop();
    static HttpResponse cutOff(const QByteArray &body, qint64 sentBytes);
    static HttpResponse stallAfter(const QByteArray &body, qint64 sentBytes);
    // `size` bytes of patternBytes(…, seed), produced in pieces while sending.
    static HttpResponse pattern(qint64 size, quint32 seed = 0);
    // The content of a file, read in pieces while sending.
    static HttpResponse file(const QString &path);

    HttpResponse &delayed(int ms);
    HttpResponse &withHeader(const QByteArray &name, const QByteArray &value);
    HttpResponse &withoutContentLength();
    // Answers a range request from its first byte on; `sentBytes` of a
    // cut-off or stalling answer then counts from that byte.
    HttpResponse &withRanges();

    qint64 bodySize() const;

private:
    // An answer that does not complete: `mode` after `sentBytes` of body.
    static HttpResponse interrupted(Mode mode, const QByteArray &body = QByteArray(), qint64 sentBytes = 0);
};

struct HttpRequest {
    QByteArray method;
    QByteArray target;                     // as in the request line, query included
    QString path;                          // target without the query
    QHash<QByteArray, QByteArray> headers; // names in lower case
};

class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    // Listens on 127.0.0.1 at a free port.
    bool listen();
    // Stops listening and aborts every open connection (stalled ones too).
    void close();

    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>", no trailing slash
    QUrl url(const QString &path) const;

    // Every request for `path` gets `response`.
    void route(const QString &path, const HttpResponse &response);
    // The n-th request for `path` gets responses[n]; the last one repeats.
    void routeSequence(const QString &path, const QList<HttpResponse> &responses);
    void routeHandler(const QString &path, Handler handler);
    // Answer for paths without a route; a 404 by default.
    void setFallback(const HttpResponse &response);
    void clearRoutes();

    int requestCount(const QString &path) const;
    int requestCount() const;
    // Body bytes handed to the socket for requests of `path`, all requests together.
    qint64 bodyBytesSent(const QString &path) const;
    QList<HttpRequest> requests() const;
    int openConnections() const;
    // Aborts the open connections but keeps listening.
    void abortConnections();

signals:
    void requestReceived(const QString &path);
    // The whole response (of a Complete answer) was handed to the socket.
    void responseSent(const QString &path);

private:
    class Connection;
    friend class Connection;

    void onNewConnection();
    HttpResponse responseFor(const HttpRequest &request);
    void connectionClosed(Connection *connection);

    QTcpServer *m_Server = nullptr;
    QHash<QString, Handler> m_Routes;
    HttpResponse m_Fallback;
    QList<HttpRequest> m_Requests;
    QHash<QString, int> m_Counts;
    QHash<QString, qint64> m_BodyBytes;
    QList<QPointer<Connection>> m_Connections;
};

} // namespace vm3test
