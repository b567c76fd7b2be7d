/*
 * Serves scripted HTTP/1.1 answers on a local port. The QTcpServer hands each socket to a
 * Connection, which buffers one request head and asks responseFor() for the handler registered for
 * the exact path, or the fallback. The Connection then streams the body from memory, a file or a
 * seeded byte pattern in windowed chunks. Answers can honour "Range: bytes=N-", be delayed, or
 * stop early by stalling, dropping or cutting off. The server records every request, per-path
 * counts and body bytes sent, and tracks live connections through QPointer so close() can abort
 * them.
 */
#include "testhttpserver.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace vm3test {

namespace {

constexpr qint64 kChunkSize = 64 * 1024;
// Refill the socket only below this many unsent bytes, so a large body never
// sits in memory as a whole.
constexpr qint64 kSendWindow = 4 * kChunkSize;

// Mixes a 64-bit value into a scrambled 64-bit result. patternBytes() draws eight body bytes from
// each call.
quint64 splitMix64(quint64 x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Text after the status code in the status line. Codes not listed get "Status", so any number can
// still be sent.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 407:
        return "Proxy Authentication Required";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Yields the body of a response in pieces, whatever its source.
class BodySource
{
public:
    // Opens the file only for file-backed responses. A failed open shows up later as an empty
    // read, which sendMore() treats as a body that ends early.
    explicit BodySource(const HttpResponse &response) : m_Response(response)
    {
        if (m_Response.generatedSize < 0 && !m_Response.filePath.isEmpty()) {
            m_File.setFileName(m_Response.filePath);
            m_File.open(QIODevice::ReadOnly);
        }
    }

    // Same precedence as bodySize(): a non-negative generatedSize wins, then filePath, then the
    // in-memory body. Returns fewer bytes than asked, or none, at the end of the source.
    QByteArray read(qint64 offset, qint64 length)
    {
        if (m_Response.generatedSize >= 0)
            return patternBytes(offset, length, m_Response.generatedSeed);
        if (!m_Response.filePath.isEmpty()) {
            if (!m_File.isOpen() || !m_File.seek(offset))
                return QByteArray();
            return m_File.read(length);
        }
        return m_Response.body.mid(int(offset), int(length));
    }

private:
    // Refers to the owning Connection's m_Response, which is declared before m_Body there and so
    // outlives this object.
    const HttpResponse &m_Response;
    QFile m_File;
};

} // namespace

// Each byte depends only on its absolute position and the seed, so any slice equals the same range
// of the whole pattern and a resumed range sees matching bytes. Position pos takes byte (pos & 7)
// of the word for group pos >> 3: pos 13 takes bits 40 to 47 of group 1's word. Non-positive
// lengths give an empty array.
QByteArray patternBytes(qint64 offset, qint64 length, quint32 seed)
{
    QByteArray out;
    if (length <= 0)
        return out;
    out.resize(int(length));
    for (qint64 i = 0; i < length; ++i) {
        const quint64 pos = quint64(offset + i);
        const quint64 word = splitMix64((quint64(seed) << 40) ^ (pos >> 3));
        out[int(i)] = char(word >> ((pos & 7) * 8));
    }
    return out;
}

HttpResponse HttpResponse::ok(const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse r;
    r.body = body;
    r.headers.append({"Content-Type", contentType});
    return r;
}

HttpResponse HttpResponse::withStatus(int status, const QByteArray &body)
{
    HttpResponse r;
    r.status = status;
    r.body = body;
    return r;
}

// The short body "moved" goes out with a Content-Length like any other body.
HttpResponse HttpResponse::redirect(const QByteArray &location, int status)
{
    HttpResponse r;
    r.status = status;
    r.body = "moved";
    r.headers.append({"Location", location});
    return r;
}

// Shared maker for the modes that stop early. sentBytes is how many body bytes answer() lets out
// before the mode takes effect.
HttpResponse HttpResponse::interrupted(Mode mode, const QByteArray &body, qint64 sentBytes)
{
    HttpResponse r;
    r.body = body;
    r.mode = mode;
    r.sentBytes = sentBytes;
    return r;
}

HttpResponse HttpResponse::stall()
{
    return interrupted(Mode::Stall);
}

HttpResponse HttpResponse::drop()
{
    return interrupted(Mode::Drop);
}

HttpResponse HttpResponse::cutOff(const QByteArray &body, qint64 sentBytes)
{
    return interrupted(Mode::CutOff, body, sentBytes);
}

HttpResponse HttpResponse::stallAfter(const QByteArray &body, qint64 sentBytes)
{
    return interrupted(Mode::StallAfter, body, sentBytes);
}

// The body is produced on demand by patternBytes(), so a large size costs no memory up front.
HttpResponse HttpResponse::pattern(qint64 size, quint32 seed)
{
    HttpResponse r;
    r.generatedSize = size;
    r.generatedSeed = seed;
    return r;
}

HttpResponse HttpResponse::file(const QString &path)
{
    HttpResponse r;
    r.filePath = path;
    return r;
}

// Chainable modifiers: each edits one field and returns *this.
HttpResponse &HttpResponse::delayed(int ms)
{
    delayMs = ms;
    return *this;
}

HttpResponse &HttpResponse::withHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

HttpResponse &HttpResponse::withoutContentLength()
{
    contentLength = false;
    return *this;
}

HttpResponse &HttpResponse::withRanges()
{
    ranges = true;
    return *this;
}

// Called on every answer, so a file's size is read when the request arrives, not when the route is
// set.
qint64 HttpResponse::bodySize() const
{
    if (generatedSize >= 0)
        return generatedSize;
    if (!filePath.isEmpty())
        return QFile(filePath).size();
    return body.size();
}

// One accepted socket: reads one request, then plays the scripted response.
class TestHttpServer::Connection : public QObject
{
public:
    // Parented to the server and owning the socket as a child, so deleting the connection deletes
    // its socket too. bytesWritten drives the further body writes.
    Connection(TestHttpServer *server, QTcpSocket *socket) : QObject(server), m_Server(server), m_Socket(socket)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { sendMore(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { finish(); });
    }

    // Drops the socket at once and unregisters. finish() ignores the second call if the abort also
    // reports a disconnect.
    void abort()
    {
        m_Socket->abort();
        finish();
    }

private:
    void onReadyRead()
    {
        if (m_HaveRequest) {
            m_Socket->readAll(); // one request per connection; ignore the rest
            return;
        }
        m_Buffer += m_Socket->readAll();
        // The request head ends at the first blank line, and any request body is ignored. Until
        // that line arrives, data accumulates across readyRead calls.
        const int end = m_Buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_HaveRequest = true;
        m_Request = parse(m_Buffer.left(end));
        m_Response = m_Server->responseFor(m_Request);
        m_Body = std::make_unique<BodySource>(m_Response);
        if (m_Response.delayMs > 0)
            QTimer::singleShot(m_Response.delayMs, this, [this] { answer(); });
        else
            answer();
    }

    // Lines are split on LF and trimmed, which removes the CR. The path is the target up to "?",
    // not percent-decoded. Header names are lowercased so lookups such as "range" match any
    // spelling. Lines with no colon after at least one character are skipped.
    static HttpRequest parse(const QByteArray &head)
    {
        HttpRequest request;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        const int query = request.target.indexOf('?');
        request.path = QString::fromLatin1(query < 0 ? request.target : request.target.left(query));
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        return request;
    }

    // First byte asked for by "Range: bytes=N-" when the answer honours ranges; else 0.
    qint64 rangeStart() const
    {
        const QByteArray range = m_Request.headers.value("range");
        if (!m_Response.ranges || !range.startsWith("bytes=") || !range.endsWith('-'))
            return 0;
        bool ok = false;
        // For "bytes=1234-", mid(6, 11 - 7) yields "1234". A form like "bytes=0-99" does not end
        // in "-" and is served whole.
        const qint64 start = range.mid(6, range.size() - 7).toLongLong(&ok);
        return ok ? start : 0;
    }

    void answer()
    {
        using Mode = HttpResponse::Mode;
        const qint64 size = m_Response.bodySize();
        m_Start = rangeStart();
        int status = m_Response.status;
        QByteArray rangeHeaders;
        if (m_Start >= size && m_Start > 0) {
            status = 416;
            rangeHeaders = "Content-Range: bytes */" + QByteArray::number(size) + "\r\n";
            m_Start = size;
        } else if (m_Start > 0) {
            status = 206;
            rangeHeaders = "Content-Range: bytes " + QByteArray::number(m_Start) + '-' + QByteArray::number(size - 1) +
                           '/' + QByteArray::number(size) + "\r\n";
        }
        const qint64 remaining = size - m_Start;
        // Stall sends nothing and keeps the socket open; Drop closes without a status line. The
        // early-stop modes send sentBytes clamped to 0..remaining.
        switch (m_Response.mode) {
        case Mode::Stall:
            return;
        case Mode::Drop:
            m_Socket->disconnectFromHost();
            return;
        case Mode::Complete:
            m_Limit = status == 416 ? 0 : remaining;
            break;
        case Mode::StallAfter:
        case Mode::CutOff:
            m_Limit = qBound<qint64>(0, m_Response.sentBytes, remaining);
            break;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                          "\r\nConnection: close\r\n" + rangeHeaders;
        // Content-Length announces the full remaining size even when the mode stops early, so the
        // client sees a short body.
        if (m_Response.contentLength)
            head += "Content-Length: " + QByteArray::number(status == 416 ? 0 : remaining) + "\r\n";
        for (const auto &header : m_Response.headers)
            head += header.first + ": " + header.second + "\r\n";
        head += "\r\n";
        m_Socket->write(head);
        m_Answering = true;
        // Writes the first window of the body; the rest follows from bytesWritten.
        sendMore();
    }

    void sendMore()
    {
        if (!m_Answering || m_Done)
            return;
        // Keeps the socket queue near kSendWindow: another chunk of up to 64 KiB is added only
        // while less than 256 KiB are waiting to go out.
        while (m_Sent < m_Limit && m_Socket->bytesToWrite() < kSendWindow) {
            const QByteArray piece = m_Body->read(m_Start + m_Sent, qMin(kChunkSize, m_Limit - m_Sent));
            if (piece.isEmpty())
                break; // source shorter than announced: treat as cut off
            m_Socket->write(piece);
            m_Sent += piece.size();
            m_Server->m_BodyBytes[m_Request.path] += piece.size();
        }
        // Waits for more bytesWritten while body remains and the socket is still draining. An
        // empty read with nothing queued falls through and ends the answer early.
        if (m_Sent < m_Limit && m_Socket->bytesToWrite() > 0)
            return;
        m_Done = true;
        // StallAfter leaves the socket open after its bytes. Only a Complete answer emits
        // responseSent; CutOff and the rest just close.
        switch (m_Response.mode) {
        case HttpResponse::Mode::StallAfter:
            return;
        case HttpResponse::Mode::Complete:
            emit m_Server->responseSent(m_Request.path);
            break;
        default:
            break;
        }
        // disconnectFromHost() lets queued bytes go out before the socket closes.
        m_Socket->disconnectFromHost();
    }

    // Reached through a disconnect or abort(). The flag makes repeats no-ops so the server is told
    // once, and deleteLater() keeps the object alive while its own slot is still running.
    void finish()
    {
        if (m_Finished)
            return;
        m_Finished = true;
        m_Server->connectionClosed(this);
        deleteLater();
    }

    TestHttpServer *m_Server;
    QTcpSocket *m_Socket;
    QByteArray m_Buffer;
    bool m_HaveRequest = false;
    bool m_Answering = false;
    bool m_Done = false;
    bool m_Finished = false;
    HttpRequest m_Request;
    HttpResponse m_Response;
    std::unique_ptr<BodySource> m_Body;
    qint64 m_Start = 0; // first body byte of this answer
    qint64 m_Limit = 0; // body bytes to send, counted from m_Start
    qint64 m_Sent = 0;
};

TestHttpServer::TestHttpServer(QObject *parent) : QObject(parent), m_Server(new QTcpServer(this))
{
    // Unrouted paths get 404 "not found" until setFallback() replaces it.
    m_Fallback = HttpResponse::withStatus(404, "not found");
    connect(m_Server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer()
{
    close();
}

bool TestHttpServer::listen()
{
    // Port 0 lets the system pick a free port, which port() then reports.
    return m_Server->listen(QHostAddress::LocalHost, 0);
}

void TestHttpServer::close()
{
    // Stops accepting first, then aborts the connections already open.
    m_Server->close();
    abortConnections();
}

quint16 TestHttpServer::port() const
{
    return m_Server->serverPort();
}

QString TestHttpServer::baseUrl() const
{
    return QString("http://127.0.0.1:%1").arg(port());
}

QUrl TestHttpServer::url(const QString &path) const
{
    return QUrl(baseUrl() + path);
}

void TestHttpServer::route(const QString &path, const HttpResponse &response)
{
    // Every request to the path gets a copy of the same response.
    routeHandler(path, [response](const HttpRequest &) { return response; });
}

void TestHttpServer::routeSequence(const QString &path, const QList<HttpResponse> &responses)
{
    Q_ASSERT(!responses.isEmpty());
    // The counter is shared by all copies of the handler. With three responses, successive
    // requests get indexes 0, 1, 2, 2, 2, so the last response repeats.
    auto next = std::make_shared<int>(0);
    routeHandler(path, [responses, next](const HttpRequest &) {
        const int index = qMin(*next, responses.size() - 1);
        ++*next;
        return responses[index];
    });
}

void TestHttpServer::routeHandler(const QString &path, Handler handler)
{
    m_Routes.insert(path, std::move(handler));
}

void TestHttpServer::setFallback(const HttpResponse &response)
{
    m_Fallback = response;
}

void TestHttpServer::clearRoutes()
{
    m_Routes.clear();
}

int TestHttpServer::requestCount(const QString &path) const
{
    return m_Counts.value(path);
}

qint64 TestHttpServer::bodyBytesSent(const QString &path) const
{
    return m_BodyBytes.value(path);
}

int TestHttpServer::requestCount() const
{
    return m_Requests.size();
}

QList<HttpRequest> TestHttpServer::requests() const
{
    return m_Requests;
}

int TestHttpServer::openConnections() const
{
    int open = 0;
    // Connections deleted since are null QPointers and are not counted.
    for (const auto &c : m_Connections)
        open += c ? 1 : 0;
    return open;
}

void TestHttpServer::abortConnections()
{
    // Iterates a copy, because abort() calls connectionClosed(), which removes entries from
    // m_Connections during the loop.
    const QList<QPointer<Connection>> connections = m_Connections;
    for (const auto &c : connections) {
        if (c)
            c->abort();
    }
    m_Connections.clear();
}

void TestHttpServer::onNewConnection()
{
    // Drains every pending socket, since one newConnection signal may stand for several.
    while (QTcpSocket *socket = m_Server->nextPendingConnection())
        m_Connections.append(new Connection(this, socket));
}

HttpResponse TestHttpServer::responseFor(const HttpRequest &request)
{
    // Records and counts every request before any handler runs, including those served by the
    // fallback. The lookup uses the exact path without its query.
    m_Requests.append(request);
    ++m_Counts[request.path];
    emit requestReceived(request.path);
    const auto it = m_Routes.constFind(request.path);
    return it == m_Routes.constEnd() ? m_Fallback : (*it)(request);
}

void TestHttpServer::connectionClosed(Connection *connection)
{
    // Called once per connection from finish().
    m_Connections.removeAll(QPointer<Connection>(connection));
}

} // namespace vm3test
