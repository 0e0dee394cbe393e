// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/testhttpserver.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Codes not listed get the placeholder phrase "Status". A non-empty Route::reason replaces the
    // phrase for any code.
    default: return "Status";
    }
}
}

TestHttpServer::Route TestHttpServer::Route::whole(const QByteArray& body)
{
    Route r;
    r.body = body;
    return r;
}

TestHttpServer::Route TestHttpServer::Route::withStatus(int code, const QByteArray& body)
{
    Route r;
    r.status = code;
    r.body = body;
    return r;
}

TestHttpServer::Route TestHttpServer::Route::redirect(const QByteArray& location, int code)
{
    Route r;
    r.status = code;
    r.headers.append(qMakePair(QByteArray("Location"), location));
    return r;
}

TestHttpServer::Route TestHttpServer::Route::authChallenge()
{
    Route r;
    r.status = 401;
    r.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"mirror\"")));
    r.body = "authentication required";
    return r;
}

TestHttpServer::Route TestHttpServer::Route::stall(qint64 bytesBeforeSilence, qint64 announcedSize)
{
    Route r;
    r.mode = Stall;
    r.sendBytes = bytesBeforeSilence;
    // The body takes the larger of the two sizes, so Content-Length can announce more than is
    // sent. stall(10, 100) announces 100 bytes and sends 10; with the default -1, the announced
    // length equals the bytes sent.
    r.body = QByteArray(qMax(bytesBeforeSilence, announcedSize), 'x');
    return r;
}

TestHttpServer::Route TestHttpServer::Route::endless(int pieceSize)
{
    Route r;
    r.mode = Endless;
    r.pieceSize = pieceSize;
    // The body holds one piece, which Endless mode repeats without end.
    r.body = QByteArray(pieceSize, 'z');
    return r;
}

TestHttpServer::TestHttpServer(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer()
{
    const QList<QTcpSocket*> sockets = m_buffers.keys();
    for (QTcpSocket* socket : sockets) {
        // Disconnecting the signals first keeps abort from calling onDisconnected on a server that
        // is being destroyed. The sockets are children of the server and are deleted with it.
        socket->disconnect(this);
        socket->abort();
    }
}

bool TestHttpServer::listen(const QHostAddress& address, quint16 port)
{
    // Any address that is not loopback is refused before binding.
    if (!address.isLoopback())
        return false;
    return m_server->listen(address, port);
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://%1:%2").arg(m_server->serverAddress().toString()).arg(m_server->serverPort());
}

QString TestHttpServer::url(const QString& path) const
{
    return baseUrl() + path;
}

void TestHttpServer::setRoute(const QString& path, const Route& route)
{
    m_routes.insert(path, route);
}

void TestHttpServer::removeRoute(const QString& path)
{
    m_routes.remove(path);
}

int TestHttpServer::requestCount(const QString& path) const
{
    return m_counts.value(path);
}

int TestHttpServer::totalRequests() const
{
    return m_log.size();
}

QStringList TestHttpServer::requestLog() const
{
    return m_log;
}

int TestHttpServer::openConnections() const
{
    return m_buffers.size();
}

void TestHttpServer::onNewConnection()
{
    // Drains every pending connection, since one signal may stand for several.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Reparenting ties each socket's lifetime to the server. m_buffers holds every open
        // socket, and openConnections counts it.
        socket->setParent(this);
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, &TestHttpServer::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &TestHttpServer::onDisconnected);
    }
}

void TestHttpServer::onDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    // Removing the pending entry stops sendNextPiece and topUpEndless for this socket. deleteLater
    // waits until the current signal has returned.
    m_buffers.remove(socket);
    m_pending.remove(socket);
    socket->deleteLater();
}

void TestHttpServer::onReadyRead()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    // Sockets already removed on disconnect are ignored.
    if (!m_buffers.contains(socket))
        return;
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Bytes are gathered until the blank line that ends the headers. Any request body is not read.
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QByteArray requestLine = buffer.left(buffer.indexOf("\r\n"));
    buffer.clear();
    // One request per connection: later bytes are ignored.
    disconnect(socket, &QTcpSocket::readyRead, this, &TestHttpServer::onReadyRead);
    const QList<QByteArray> parts = requestLine.split(' ');
    // The target is the second word of the request line: "GET /1/a.txt?x=1 HTTP/1.1" gives
    // "/1/a.txt?x=1" and the path "/1/a.txt". A line with no target counts under the empty path.
    const QString target = parts.size() > 1 ? QString::fromLatin1(parts.at(1)) : QString();
    const QString path = QUrl(target).path();
    m_counts[path] += 1;
    m_log.append(path);
    // The signal goes out before the route is looked up, so a directly connected slot can change
    // the route and affect this very reply.
    emit requestReceived(path);
    respond(socket, path);
}

void TestHttpServer::respond(QTcpSocket* socket, const QString& path)
{
    Route route;
    // The route is copied, so a setRoute call during a slow transfer does not change the transfer.
    if (m_routes.contains(path))
        route = m_routes.value(path);
    else
        route = Route::withStatus(404, "not found");

    QByteArray body = route.body;
    // Positions outside the body are skipped. Flipping a byte keeps the length, so Content-Length
    // still matches.
    for (qint64 position : route.corruptAt) {
        if (position >= 0 && position < body.size())
            body[position] = char(body.at(position) ^ 0xff);
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' '
        + (route.reason.isEmpty() ? reasonPhrase(route.status) : route.reason) + "\r\n";
    head += "Connection: close\r\n";
    // Chunked and Endless replies carry no Content-Length. NoContentLength sends neither header,
    // so the client sees the end only when the connection closes.
    if (route.mode == Chunked || route.mode == Endless)
        head += "Transfer-Encoding: chunked\r\n";
    else if (route.mode != NoContentLength)
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& header : route.headers)
        head += header.first + ": " + header.second + "\r\n";
    head += "\r\n";
    socket->write(head);

    switch (route.mode) {
    case Whole:
    case NoContentLength:
        socket->write(body);
        socket->disconnectFromHost();
        break;
    case TruncateClose:
        // Content-Length has already announced the whole body, so closing after sendBytes leaves
        // the reply short.
        socket->write(body.left(route.sendBytes));
        socket->disconnectFromHost();
        break;
    case Stall:
        socket->write(body.left(route.sendBytes));
        // No close follows: the connection stays open, and counted, until the client drops it.
        socket->flush();
        break;
    case Slow:
    case Chunked: {
        Pending pending;
        pending.body = body;
        // pieceSize is at least 1, so every piece advances the offset. Chunked gets an interval of
        // 0 but still sends one piece per event-loop turn through the timer.
        pending.pieceSize = qMax(1, route.pieceSize);
        pending.intervalMs = route.mode == Slow ? route.intervalMs : 0;
        pending.chunked = route.mode == Chunked;
        m_pending.insert(socket, pending);
        sendNextPiece(socket);
        break;
    }
    case Endless: {
        Pending pending;
        // An empty body is replaced with a piece of 'z', because an empty chunk would end the
        // stream.
        pending.body = body.isEmpty() ? QByteArray(qMax(1, route.pieceSize), 'z') : body;
        pending.chunked = true;
        pending.endless = true;
        m_pending.insert(socket, pending);
        // Only as fast as the client reads, so the server's own buffers stay small.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket]() { topUpEndless(socket); });
        topUpEndless(socket);
        break;
    }
    }
}

void TestHttpServer::topUpEndless(QTcpSocket* socket)
{
    if (!m_pending.contains(socket))
        return;
    const QByteArray& piece = m_pending[socket].body;
    const QByteArray chunk = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    // Keeps about four chunks queued in the socket; with the default 64 KiB pieces that is about
    // 256 KiB, and each bytesWritten refills the queue. m_endlessBytes counts body bytes when they
    // are queued, not when the client receives them.
    while (socket->bytesToWrite() < 4 * chunk.size()) {
        socket->write(chunk);
        m_endlessBytes += piece.size();
    }
}

void TestHttpServer::sendNextPiece(QTcpSocket* socket)
{
    if (!m_pending.contains(socket))
        return;
    Pending& pending = m_pending[socket];
    // mid past the end gives an empty piece, so an empty body ends at once with only the
    // terminating chunk.
    const QByteArray piece = pending.body.mid(pending.offset, pending.pieceSize);
    pending.offset += piece.size();
    // An empty piece is not framed as a chunk, since a zero-size chunk marks the end.
    if (pending.chunked && !piece.isEmpty())
        socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
    else
        socket->write(piece);
    if (pending.offset >= pending.body.size()) {
        if (pending.chunked)
            socket->write("0\r\n\r\n");
        m_pending.remove(socket);
        socket->disconnectFromHost();
        return;
    }
    // The guard catches a socket deleted after a disconnect but before the timer fires.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(pending.intervalMs, this, [this, guard]() {
        if (guard)
            sendNextPiece(guard);
    });
}
