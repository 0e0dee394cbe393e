// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/keepalivemanager.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpSocket>

namespace {
// A head longer than this is no honest server's; it would only use memory.
const qsizetype MaxHeadBytes = 64 * 1024;
// What a connection takes from its socket at a time, and the most it holds
// unparsed: with the socket's own buffer as small, a reply nobody reads stops
// the transfer at the server instead of filling memory.
const qint64 BlockSize = 256 * 1024;

// Qt's codes and texts for an answer of 400 or above, so that a caller sees
// the same reply from either manager.
QNetworkReply::NetworkError errorOfStatus(int code)
{
    // Only `complete()` calls this, and only for a status of 400 or above. Codes without a case of
    // their own fall to the default by class: 429 gives UnknownContentError and 502 gives
    // UnknownServerError.
    switch (code) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return code < 500 ? QNetworkReply::UnknownContentError : QNetworkReply::UnknownServerError;
    }
}
}

class KeepAliveConnection;

// A GET reply whose body a KeepAliveConnection pushes in. It waits in its host's queue until a
// connection attaches to it. Body bytes collect in m_body and are handed out from m_readOffset on.
class KeepAliveReply : public QNetworkReply
{
public:
    KeepAliveReply(const QNetworkRequest& request, KeepAliveHost* host, QObject* parent);
    ~KeepAliveReply() override;

    void abort() override;
    void close() override;
    // Counts the unread tail of m_body, from m_readOffset to its end, plus whatever the base class
    // still reports.
    qint64 bytesAvailable() const override { return m_body.size() - m_readOffset + QNetworkReply::bytesAvailable(); }
    void setReadBufferSize(qint64 size) override;

    // The connection's side.
    QByteArray requestBytes() const;
    // attach and detach only set the pointer and never tell the connection. A connection detaches
    // a reply it lets go so that the reply's destructor and abort() do not call back into it.
    void attach(KeepAliveConnection* connection) { m_connection = connection; }
    void detach() { m_connection = nullptr; }
    // How much more body the reply takes before its reader catches up.
    qint64 room() const;
    void deliverHead(int code, const QByteArray& reason, const QList<QPair<QByteArray, QByteArray>>& headers,
                     qint64 contentLength);
    void deliverBody(const char* data, qint64 size);
    void complete();
    void fail(QNetworkReply::NetworkError code, const QString& text);
    // Set when the request was put back after a server closed a reused connection before any
    // answer. `answerEndedByServer()` resends a reply only while this is false, so each reply is
    // resent at most once.
    bool resent = false;

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void end();

    // A guarded pointer because the manager's destructor deletes hosts before it deletes the
    // replies. A reply then finds no host and skips the dequeue.
    QPointer<KeepAliveHost> m_host;
    QPointer<KeepAliveConnection> m_connection;
    QByteArray m_body;
    // Bytes of m_body already read. m_received is every body byte delivered, which
    // downloadProgress reports. m_total is the head's length, or -1 for a chunked or until-close
    // body.
    qint64 m_readOffset = 0;
    qint64 m_received = 0;
    qint64 m_total = -1;
};

// One TCP connection to one host and port that serves one reply at a time. It parses each answer
// as bytes arrive and pushes the body into the reply only as fast as the reply has room. It is
// reused for the next queued reply while the server keeps it open.
class KeepAliveConnection : public QObject
{
public:
    KeepAliveConnection(KeepAliveHost* host, const QString& hostName, quint16 port);
    ~KeepAliveConnection() override;

    // A connection that is still connecting is never idle, even without a reply, so dispatch()
    // never gives it a second request.
    bool isIdle() const { return !m_reply && m_socket.state() == QAbstractSocket::ConnectedState; }
    void start(KeepAliveReply* reply);
    // The reply ended or went before its answer did: the rest of that answer
    // would arrive on the connection, so it cannot serve another.
    void replyGone();
    // The reply's reader made room.
    void resume();

private:
    // The parse starts at Head, then goes to Length, ChunkSize or UntilClose. A chunked body
    // cycles ChunkSize, ChunkData, ChunkEnd until a chunk of size zero leads to Trailer.
    enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose };

    void send();
    void onReadyRead();
    void onClosed();
    void pump();
    // One step of the answer's parse; false when it needs more bytes, or the
    // reply room (m_blocked), or it failed.
    bool step();
    void corrupt();
    void answerEndedByServer();
    // False when the head is not complete yet or was bad (then handled).
    bool parseHead();
    bool parseChunkLine(bool trailer);
    bool deliver(qint64 limit);
    void answerComplete();
    void failReply(QNetworkReply::NetworkError code, const QString& text);
    void close();

    KeepAliveHost* m_host;
    QString m_hostName;
    quint16 m_port;
    QTcpSocket m_socket;
    QPointer<KeepAliveReply> m_reply;
    // Received bytes not yet parsed start at m_inPos. The consumed bytes before it are removed
    // lazily in pump(), only when more are read.
    QByteArray m_in;
    qsizetype m_inPos = 0;
    Phase m_phase = Phase::Head;
    // Bytes left of the current Length body or of the current chunk.
    qint64 m_remaining = 0;
    // Whether the connection may carry another request after this answer. It is set from the HTTP
    // version and the Connection header, and forced false for an until-close body.
    bool m_keepAlive = true;
    // Guards pump() against re-entry from the reply's signal handlers.
    bool m_pumping = false;
    // Keeps at most one queued resume pending.
    bool m_resumeQueued = false;
    // Once set, every event handler returns at once; the host has already dropped the connection.
    bool m_closed = false;
    // The server ended the connection while a reply was attached. The end is handled only after
    // every buffered byte has been parsed.
    bool m_peerClosed = false;
    bool m_blocked = false;
    // Answers completed on this connection. A count above zero marks the connection as reused,
    // which the resend rule in `answerEndedByServer()` needs.
    int m_answers = 0;
};

// Queues the replies for one host and port and spreads them over at most ConnectionsPerHost
// connections. It is a child of the manager, and its connections are its children.
class KeepAliveHost : public QObject
{
public:
    KeepAliveHost(KeepAliveAccessManager* manager, const QString& hostName, quint16 port)
        : QObject(manager)
        , m_manager(manager)
        , m_hostName(hostName)
        , m_port(port)
    {
    }

    // With first set, the reply goes to the front of the queue. A resent request uses this so it
    // keeps its place ahead of later ones.
    void enqueue(KeepAliveReply* reply, bool first = false)
    {
        if (first)
            m_queue.prepend(reply);
        else
            m_queue.append(reply);
        dispatch();
    }
    void dequeue(KeepAliveReply* reply) { m_queue.removeAll(reply); }
    // Hands queued replies to idle connections, or opens new ones while fewer than
    // ConnectionsPerHost exist. At the limit it returns and leaves the rest queued. drop() and
    // answerComplete() call it again when a place frees up.
    void dispatch()
    {
        while (!m_queue.isEmpty()) {
            QPointer<KeepAliveReply> next = m_queue.first();
            // A reply that was deleted (its guarded pointer is null) or has already finished, as
            // an aborted one has, is discarded without using a connection.
            if (!next || next->isFinished()) {
                m_queue.removeFirst();
                continue;
            }
            KeepAliveConnection* free = nullptr;
            for (KeepAliveConnection* c : std::as_const(m_connections)) {
                if (c->isIdle()) {
                    free = c;
                    break;
                }
            }
            if (!free) {
                if (m_connections.size() >= KeepAliveAccessManager::ConnectionsPerHost)
                    return;
                // The new connection is not connected yet. start() only records the reply, and the
                // request goes out from the connected handler.
                free = new KeepAliveConnection(this, m_hostName, m_port);
                m_connections.append(free);
                ++m_manager->m_connectionsOpened;
            }
            m_queue.removeFirst();
            free->start(next);
        }
    }
    // close() calls this from inside the connection, so deletion is deferred. A connection that is
    // not in the list was already dropped and is not scheduled twice. The dispatch lets queued
    // replies use the freed place.
    void drop(KeepAliveConnection* connection)
    {
        if (m_connections.removeAll(connection) == 0)
            return;
        connection->deleteLater();
        dispatch();
    }
    void answered() { ++m_manager->m_requestsServed; }

private:
    KeepAliveAccessManager* m_manager;
    QString m_hostName;
    quint16 m_port;
    QList<KeepAliveConnection*> m_connections;
    QList<QPointer<KeepAliveReply>> m_queue;
};

KeepAliveReply::KeepAliveReply(const QNetworkRequest& request, KeepAliveHost* host, QObject* parent)
    : QNetworkReply(parent)
    , m_host(host)
{
    // The reply is opened Unbuffered so that each read goes straight to readData(), and m_body is
    // its only buffer.
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    setFinished(false);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

// An attached reply makes the connection close, because the rest of its answer would still arrive
// there. An unattached one only leaves the host's queue.
KeepAliveReply::~KeepAliveReply()
{
    if (m_connection)
        m_connection->replyGone();
    else if (m_host)
        m_host->dequeue(this);
}

QByteArray KeepAliveReply::requestBytes() const
{
    const QNetworkRequest req = request();
    const QUrl u = req.url();
    QByteArray target = u.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty())
        target = "/";
    QByteArray hostName = u.host(QUrl::FullyEncoded).toLatin1();
    if (hostName.contains(':'))
        hostName = '[' + hostName + ']';
    const int port = u.port(80);
    if (port != 80)
        hostName += ':' + QByteArray::number(port);
    QByteArray bytes = "GET " + target + " HTTP/1.1\r\nHost: " + hostName + "\r\n";
    bool userAgent = false;
    // The caller's headers are copied as given, except Host and Connection, which this code writes
    // itself. User-Agent is matched without regard to case.
    for (const QByteArray& name : req.rawHeaderList()) {
        const QByteArray lower = name.toLower();
        if (lower == "host" || lower == "connection")
            continue;
        userAgent = userAgent || lower == "user-agent";
        bytes += name + ": " + req.rawHeader(name) + "\r\n";
    }
    // What Qt's manager sends, so that a mirror's log and rules see no change.
    if (!userAgent)
        bytes += "User-Agent: Mozilla/5.0\r\n";
    bytes += "Connection: keep-alive\r\n\r\n";
    return bytes;
}

// With no read-buffer limit (0 or less) each delivery may hand over up to BlockSize. Otherwise
// room is the limit minus the unread bytes, and it is never negative. For example, a 1 MiB limit
// with 900 KiB unread leaves 124 KiB.
qint64 KeepAliveReply::room() const
{
    const qint64 limit = readBufferSize();
    if (limit <= 0)
        return BlockSize;
    return qMax<qint64>(0, limit - (m_body.size() - m_readOffset));
}

// A larger limit may free room for a connection that stopped for the reader.
void KeepAliveReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    if (m_connection)
        m_connection->resume();
}

// Fills in what a reply from Qt's own manager carries. A repeated header is joined with ", ", so
// "Via: a" then "Via: b" reads as "a, b".
void KeepAliveReply::deliverHead(int code, const QByteArray& reason,
                                 const QList<QPair<QByteArray, QByteArray>>& headers, qint64 contentLength)
{
    m_total = contentLength;
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, code);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(reason));
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, false);
    for (const auto& header : headers) {
        const QByteArray earlier = rawHeader(header.first);
        setRawHeader(header.first, earlier.isEmpty() ? header.second : earlier + ", " + header.second);
    }
    if (code >= 300 && code < 400 && hasRawHeader("Location"))
        setAttribute(QNetworkRequest::RedirectionTargetAttribute,
                     url().resolved(QUrl::fromEncoded(rawHeader("Location"))));
    emit metaDataChanged();
}

// Before appending, the buffer is compacted. It is emptied once all of it has been read, or its
// read part is cut once that part exceeds BlockSize. This keeps m_body from growing with every
// byte the reader has already taken.
void KeepAliveReply::deliverBody(const char* data, qint64 size)
{
    if (m_readOffset > 0 && m_readOffset == m_body.size()) {
        m_body.resize(0);
        m_readOffset = 0;
    } else if (m_readOffset > BlockSize) {
        m_body.remove(0, m_readOffset);
        m_readOffset = 0;
    }
    m_body.append(data, size);
    m_received += size;
    // The reader's readyRead handler may delete the reply, so progress is emitted only if the
    // reply still exists.
    QPointer<KeepAliveReply> alive(this);
    emit readyRead();
    if (alive)
        emit downloadProgress(m_received, m_total);
}

// With nothing unread, this returns 0 so the reader waits, and -1 (end of data) only once the
// reply has finished. Taking bytes makes room, so an attached connection may resume.
qint64 KeepAliveReply::readData(char* data, qint64 maxSize)
{
    const qint64 available = m_body.size() - m_readOffset;
    if (available <= 0)
        return isFinished() ? -1 : 0;
    const qint64 count = qMin(available, maxSize);
    memcpy(data, m_body.constData() + m_readOffset, size_t(count));
    m_readOffset += count;
    if (m_connection)
        m_connection->resume();
    return count;
}

// The connection is forgotten first: it has already moved on, and a handler that deletes the reply
// must not reach it. For a status of 400 or above, the error and errorOccurred come before the
// finished signals, as Qt's own replies give them.
void KeepAliveReply::complete()
{
    m_connection = nullptr;
    const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        const QString reason = attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        const QString text = QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                                 .arg(url().toString(), reason);
        setError(errorOfStatus(status), text);
        setFinished(true);
        QPointer<KeepAliveReply> alive(this);
        emit errorOccurred(error());
        if (!alive)
            return;
    } else {
        setFinished(true);
    }
    end();
}

// Error, then finished state, then errorOccurred. The end signals follow only if a handler did not
// delete the reply.
void KeepAliveReply::fail(QNetworkReply::NetworkError code, const QString& text)
{
    m_connection = nullptr;
    setError(code, text);
    setFinished(true);
    QPointer<KeepAliveReply> alive(this);
    emit errorOccurred(code);
    if (alive)
        end();
}

// readChannelFinished, then finished. The second is skipped if a handler of the first deleted the
// reply.
void KeepAliveReply::end()
{
    QPointer<KeepAliveReply> alive(this);
    emit readChannelFinished();
    if (alive)
        emit finished();
}

// A finished reply is left as it is. An attached one detaches before calling replyGone(), so the
// connection closes without a call back, and a queued one leaves the queue. It then ends with
// OperationCanceledError, as Qt's own abort does.
void KeepAliveReply::abort()
{
    if (isFinished())
        return;
    if (m_connection) {
        KeepAliveConnection* connection = m_connection;
        m_connection = nullptr;
        connection->replyGone();
    } else if (m_host) {
        m_host->dequeue(this);
    }
    QNetworkReply::close();
    fail(QNetworkReply::OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
}

// Closing an unfinished reply is an abort.
void KeepAliveReply::close()
{
    if (isFinished())
        QNetworkReply::close();
    else
        abort();
}

KeepAliveConnection::KeepAliveConnection(KeepAliveHost* host, const QString& hostName, quint16 port)
    : QObject(host)
    , m_host(host)
    , m_hostName(hostName)
    , m_port(port)
{
    // Only requests without a proxy come here; the application's must not apply.
    m_socket.setProxy(QNetworkProxy::NoProxy);
    // With the socket's buffer capped at BlockSize, unread bytes stay in the kernel, and TCP flow
    // control slows the server.
    m_socket.setReadBufferSize(BlockSize);
    // Turns off send delay, then sends the request of a reply that start() gave the connection
    // while it was still connecting.
    connect(&m_socket, &QTcpSocket::connected, this, [this] {
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (m_reply)
            send();
    });
    connect(&m_socket, &QTcpSocket::readyRead, this, &KeepAliveConnection::onReadyRead);
    connect(&m_socket, &QTcpSocket::disconnected, this, &KeepAliveConnection::onClosed);
    // An error and a disconnect both end the answer. m_closed, or an already handled answer, turns
    // the second signal into no step.
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &KeepAliveConnection::onClosed);
    // Not inside the caller's get(): a failure would end the reply before
    // the caller could connect to its signals.
    QMetaObject::invokeMethod(
        this, [this] { m_socket.connectToHost(m_hostName, m_port); }, Qt::QueuedConnection);
}

// Socket signals are cut first, so that destroying the member socket cannot re-enter this
// half-destroyed object. The reply is detached so it never calls back.
KeepAliveConnection::~KeepAliveConnection()
{
    m_socket.disconnect(this);
    if (m_reply)
        m_reply->detach();
}

// Resets the parse state for the new answer. The parse buffer is kept, since answerComplete()
// reuses only a connection with nothing left in it.
void KeepAliveConnection::start(KeepAliveReply* reply)
{
    m_reply = reply;
    reply->attach(this);
    m_phase = Phase::Head;
    m_keepAlive = true;
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        send();
}

// One request per answer: the next is sent only after answerComplete(), never pipelined.
void KeepAliveConnection::send()
{
    m_socket.write(m_reply->requestBytes());
}

void KeepAliveConnection::replyGone()
{
    m_reply = nullptr;
    close();
}

// Runs at most once. Signals are cut before the abort so the abort cannot re-enter onClosed().
// drop() then schedules deletion and gives the place to the queue.
void KeepAliveConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_socket.disconnect(this);
    m_socket.abort();
    m_host->drop(this);
}

// The queued call runs pump() through onReadyRead() on a later turn of the event loop. A
// connection closed meanwhile skips it.
void KeepAliveConnection::resume()
{
    // Only a connection that stopped for the reader waits for it.
    if (!m_blocked || m_resumeQueued || m_closed)
        return;
    m_resumeQueued = true;
    // Never from inside the reader's read(): the pump emits readyRead again.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_resumeQueued = false;
            if (!m_closed)
                onReadyRead();
        },
        Qt::QueuedConnection);
}

// With a reply attached, any new bytes go to the parse.
void KeepAliveConnection::onReadyRead()
{
    if (m_closed)
        return;
    if (!m_reply) {
        // An idle connection has nothing to say; bytes now would be a broken
        // server's, and would be taken for the next answer.
        if (m_socket.bytesAvailable() > 0)
            close();
        return;
    }
    pump();
}

// An idle connection that the server ends is simply closed. With a reply attached, the end is only
// noted here and acted on in pump().
void KeepAliveConnection::onClosed()
{
    if (m_closed)
        return;
    if (!m_reply) {
        close();
        return;
    }
    m_peerClosed = true;
    // Whatever arrived before the end belongs to the answer; a reply whose
    // reader lags is ended from resume() once it has all of it.
    pump();
}

// For an until-close body, the server's end is the body's end, so the answer is complete.
// Otherwise the answer was cut short.
void KeepAliveConnection::answerEndedByServer()
{
    if (m_phase == Phase::UntilClose) {
        answerComplete();
        return;
    }
    const QAbstractSocket::SocketError socketError = m_socket.error();
    // Not a byte of this answer yet (an interim 1xx does not count).
    const bool answerStarted = m_phase != Phase::Head || m_inPos != m_in.size();
    // For example, a connection has answered three requests and the server's keep-alive timeout
    // closes it just as the fourth goes out. That reply then goes to the front of the queue for a
    // new connection, once; a second such end fails it.
    if (!answerStarted && m_answers > 0 && !m_reply->resent) {
        // The server ended the idle connection (its keep-alive timeout) as the
        // request went out: no answer, and no fault of the request.
        KeepAliveReply* reply = m_reply;
        reply->resent = true;
        reply->detach();
        m_reply = nullptr;
        close();
        m_host->enqueue(reply, true);
        return;
    }
    // A cut-short answer becomes a reply error with Qt's own codes and texts for the socket error.
    switch (socketError) {
    case QAbstractSocket::ConnectionRefusedError:
        failReply(QNetworkReply::ConnectionRefusedError, QCoreApplication::translate("QHttp", "Connection refused"));
        break;
    case QAbstractSocket::HostNotFoundError:
        failReply(QNetworkReply::HostNotFoundError,
                  QCoreApplication::translate("QHttp", "Host %1 not found").arg(m_hostName));
        break;
    case QAbstractSocket::SocketTimeoutError:
        failReply(QNetworkReply::TimeoutError, QCoreApplication::translate("QHttp", "HTTP request failed"));
        break;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::UnknownSocketError:
        failReply(QNetworkReply::RemoteHostClosedError, QCoreApplication::translate("QHttp", "Connection closed"));
        break;
    default:
        failReply(QNetworkReply::UnknownNetworkError, m_socket.errorString());
        break;
    }
}

// The connection is closed before the reply is failed, so a handler that starts a new request sees
// the place already free.
void KeepAliveConnection::failReply(QNetworkReply::NetworkError code, const QString& text)
{
    QPointer<KeepAliveReply> reply = m_reply;
    m_reply = nullptr;
    close();
    if (reply)
        reply->fail(code, text);
}

// Alternates reading the socket and parsing steps. It stops when a step makes no progress and the
// reply has no room, the socket is empty, or a full block is unparsed.
void KeepAliveConnection::pump()
{
    if (m_pumping)
        return;
    m_pumping = true;
    m_blocked = false;
    for (;;) {
        if (m_closed || !m_reply)
            break;
        // Reads only while less than BlockSize is unparsed, so m_in never holds more than a block
        // of unparsed bytes.
        if (m_in.size() - m_inPos < BlockSize && m_socket.bytesAvailable() > 0) {
            if (m_inPos > 0) {
                m_in.remove(0, m_inPos);
                m_inPos = 0;
            }
            // Straight into the buffer: no block of its own per read.
            const qsizetype had = m_in.size();
            // For example, with 100 KiB unparsed after compaction and 500 KiB waiting in the
            // socket, the buffer grows to 256 KiB and 156 KiB are read. A failed read (-1) shrinks
            // it back.
            m_in.resize(had + qMin(BlockSize - had, m_socket.bytesAvailable()));
            const qint64 got = m_socket.read(m_in.data() + had, m_in.size() - had);
            m_in.resize(had + qMax<qint64>(got, 0));
        }
        if (!step() && (m_blocked || m_socket.bytesAvailable() == 0 || m_in.size() - m_inPos >= BlockSize))
            break;
    }
    m_pumping = false;
    // The server's end counts once all it sent before it has been taken.
    if (m_peerClosed && !m_closed && m_reply && !m_blocked && m_socket.bytesAvailable() == 0)
        answerEndedByServer();
}

// True when the step made progress, so pump() tries another.
bool KeepAliveConnection::step()
{
    switch (m_phase) {
    case Phase::Head:
        return parseHead();
    case Phase::ChunkSize:
        return parseChunkLine(false);
    case Phase::Trailer:
        return parseChunkLine(true);
    case Phase::ChunkEnd:
        // The data of each chunk must be followed by exactly "\r\n"; anything else fails the
        // answer.
        if (m_in.size() - m_inPos < 2)
            return false;
        if (m_in.at(m_inPos) != '\r' || m_in.at(m_inPos + 1) != '\n') {
            corrupt();
            return false;
        }
        m_inPos += 2;
        m_phase = Phase::ChunkSize;
        return true;
    case Phase::Length:
    case Phase::ChunkData:
        return deliver(m_remaining);
    case Phase::UntilClose:
        return deliver(-1);
    }
    return false;
}

void KeepAliveConnection::corrupt()
{
    failReply(QNetworkReply::ProtocolFailure, QCoreApplication::translate("QHttp", "Data corrupted"));
}

// Parses one head, stepping over interim 1xx heads. It chooses how the body is framed and passes
// status and headers to the reply.
bool KeepAliveConnection::parseHead()
{
    const QByteArrayView pending(m_in.constData() + m_inPos, m_in.size() - m_inPos);
    // The head ends at its first empty line, "\r\n\r\n" or a bare "\n\n".
    // Looked for from line end to line end: the body behind it, up to a
    // block, is not scanned for every answer.
    qsizetype end = -1;
    qsizetype skip = 0;
    // Stops scanning a little past MaxHeadBytes. A head ending there is still found and then
    // rejected by the size check below.
    for (qsizetype newline = pending.indexOf('\n'); newline >= 0 && newline <= MaxHeadBytes + 1;
         newline = pending.indexOf('\n', newline + 1)) {
        const QByteArrayView after = pending.sliced(newline + 1);
        // Example: for "HTTP/1.1 200 OK\r\n\r\n" the first newline is at 16 with '\r' before it
        // and "\r\n" after. So the end is 15, the skip is 4, and the head is "HTTP/1.1 200 OK".
        if (after.startsWith('\n')) {
            end = newline;
            skip = 2;
            break;
        }
        if (newline > 0 && pending.at(newline - 1) == '\r' && after.startsWith("\r\n")) {
            end = newline - 1;
            skip = 4;
            break;
        }
    }
    // An unfinished head waits for more bytes until it grows past MaxHeadBytes, which fails the
    // answer.
    if (end < 0) {
        if (pending.size() > MaxHeadBytes)
            corrupt();
        return false;
    }
    if (end > MaxHeadBytes) {
        corrupt();
        return false;
    }
    const QByteArrayView head = pending.first(end);
    m_inPos += end + skip;
    qsizetype lineEnd = head.indexOf('\n');
    // For "HTTP/1.1 404 Not Found", the space is at 8 and the code is "404". The character at 12
    // must be a space or the end of the line, so "HTTP/1.1 2000" fails. The reason, "Not Found",
    // starts at 13.
    const QByteArrayView status = head.first(lineEnd < 0 ? head.size() : lineEnd).trimmed();
    // "HTTP/1.1 200 OK"; the reason may be empty.
    const qsizetype space = status.indexOf(' ');
    bool codeOk = false;
    const int code = space > 0 && status.size() >= space + 4 ? status.sliced(space + 1, 3).toInt(&codeOk) : 0;
    if (!status.startsWith("HTTP/1.") || !codeOk || code < 100 || code > 999
        || (status.size() > space + 4 && status.at(space + 4) != ' ')) {
        corrupt();
        return false;
    }
    // The head of the interim answer is already consumed and the phase stays Head, so the next
    // step parses the following head. 101 is refused because this connection cannot switch
    // protocols.
    if (code < 200) {
        // An interim answer (100 Continue, 103 Early Hints): the real one follows.
        if (code == 101) {
            corrupt();
            return false;
        }
        return true;
    }
    const QByteArray reason = status.size() > space + 5 ? status.sliced(space + 5).trimmed().toByteArray() : QByteArray();
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 contentLength = -1;
    bool chunked = false;
    // HTTP/1.0 closes after the answer unless a Connection header says keep-alive; a Connection
    // header can also override HTTP/1.1.
    bool closeAfter = status.startsWith("HTTP/1.0");
    while (lineEnd >= 0) {
        const qsizetype lineStart = lineEnd + 1;
        lineEnd = head.indexOf('\n', lineStart);
        const QByteArrayView line = head.sliced(lineStart, (lineEnd < 0 ? head.size() : lineEnd) - lineStart);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArrayView name = line.first(colon).trimmed();
        const QByteArrayView value = line.sliced(colon + 1).trimmed();
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const qint64 length = value.toLongLong(&ok);
            // Repeated Content-Length headers are accepted only when they agree; a negative or
            // unreadable value fails the answer.
            if (!ok || length < 0 || (contentLength >= 0 && length != contentLength)) {
                corrupt();
                return false;
            }
            contentLength = length;
        } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
            // The last Transfer-Encoding header decides. A value such as "gzip, chunked" counts as
            // chunked.
            chunked = value.toByteArray().toLower().contains("chunked");
        } else if (name.compare("connection", Qt::CaseInsensitive) == 0) {
            const QByteArray tokens = value.toByteArray().toLower();
            if (tokens.contains("close"))
                closeAfter = true;
            else if (tokens.contains("keep-alive"))
                closeAfter = false;
        }
        // Every header line with a name before its colon is passed on, including the ones that
        // framed the body.
        headers.append({ name.toByteArray(), value.toByteArray() });
    }
    m_keepAlive = !closeAfter;
    // Framing in order of precedence: chunked, then an empty body for 204 and 304, then
    // Content-Length, then a body that lasts until the server closes, which also ends keep-alive.
    if (chunked) {
        contentLength = -1;
        m_phase = Phase::ChunkSize;
    } else if (code == 204 || code == 304) {
        contentLength = 0;
        m_phase = Phase::Length;
        m_remaining = 0;
    } else if (contentLength >= 0) {
        m_phase = Phase::Length;
        m_remaining = contentLength;
    } else {
        m_phase = Phase::UntilClose;
        m_keepAlive = false;
    }
    // The reply's metaDataChanged handlers may abort or delete it. The loop in pump() then sees no
    // reply or a closed connection and stops.
    QPointer<KeepAliveReply> reply = m_reply;
    reply->deliverHead(code, reason, headers, contentLength);
    if (!reply || m_reply != reply || m_closed)
        return true;
    // A body of length zero completes here, because a delivery step with nothing to deliver would
    // make no progress.
    if (m_phase == Phase::Length && m_remaining == 0)
        answerComplete();
    return true;
}

// The size line is hexadecimal, and anything after ';' is ignored, so "1a;name=x" gives 26.
// Trailer lines are read and dropped until the empty line that ends the answer.
bool KeepAliveConnection::parseChunkLine(bool trailer)
{
    const QByteArrayView pending(m_in.constData() + m_inPos, m_in.size() - m_inPos);
    const qsizetype newline = pending.indexOf('\n');
    if (newline < 0) {
        if (pending.size() > MaxHeadBytes)
            corrupt();
        return false;
    }
    const QByteArray line = QByteArray(pending.data(), newline).trimmed();
    m_inPos += newline + 1;
    if (trailer) {
        if (line.isEmpty())
            answerComplete();
        return true;
    }
    const qsizetype extension = line.indexOf(';');
    bool ok = false;
    const qint64 size = (extension >= 0 ? line.left(extension) : line).trimmed().toLongLong(&ok, 16);
    if (!ok || size < 0) {
        corrupt();
        return false;
    }
    if (size == 0) {
        m_phase = Phase::Trailer;
    } else {
        m_phase = Phase::ChunkData;
        m_remaining = size;
    }
    return true;
}

// limit is m_remaining, or -1 for an until-close body. With data pending but no room, the
// connection is marked blocked. For example, 256 KiB buffered of a 300 KiB chunk with 100 KiB of
// room delivers 100 KiB and leaves 200 KiB remaining.
bool KeepAliveConnection::deliver(qint64 limit)
{
    qint64 count = m_in.size() - m_inPos;
    if (limit >= 0)
        count = qMin(count, limit);
    const qint64 room = m_reply->room();
    if (count > 0 && room <= 0)
        m_blocked = true;
    count = qMin(count, room);
    if (count <= 0)
        return false;
    // Position, count and phase are updated before the reply's signals run, so the parse state is
    // consistent if a handler ends the reply.
    const qsizetype at = m_inPos;
    m_inPos += count;
    if (limit >= 0)
        m_remaining -= count;
    const bool done = limit >= 0 && m_remaining == 0;
    if (done && m_phase == Phase::ChunkData)
        m_phase = Phase::ChunkEnd;
    QPointer<KeepAliveReply> reply = m_reply;
    reply->deliverBody(m_in.constData() + at, count);
    if (!reply || m_reply != reply || m_closed)
        return true;
    if (done && m_phase == Phase::Length)
        answerComplete();
    return true;
}

// The reply is detached and counted before it is completed. The connection is also closed or
// offered to the queue before then, so a handler that issues a new request finds the place free or
// reused.
void KeepAliveConnection::answerComplete()
{
    QPointer<KeepAliveReply> reply = m_reply;
    m_reply = nullptr;
    ++m_answers;
    m_host->answered();
    m_phase = Phase::Head;
    // A server may end the connection right after an answer without saying
    // so; kept, such a connection would hold a place and never be idle.
    if (!m_keepAlive || m_inPos != m_in.size() || m_peerClosed
        || m_socket.state() != QAbstractSocket::ConnectedState)
        close();
    else
        m_host->dispatch();
    if (reply)
        reply->complete();
}

KeepAliveAccessManager::KeepAliveAccessManager(QObject* parent)
    : QNetworkAccessManager(parent)
{
}

// Deleting the hosts deletes their connections, whose destructors detach their replies. The
// replies, deleted later as children, then find neither a host nor a connection.
KeepAliveAccessManager::~KeepAliveAccessManager()
{
    // Before QObject deletes the replies: they must find no connection.
    qDeleteAll(m_hosts);
    m_hosts.clear();
}

// Serves itself only a plain-http GET with a host and no user info, not flagged for direct HTTP/2,
// with manual redirects and no proxy. Everything else goes to Qt's own manager.
bool KeepAliveAccessManager::servesItself(Operation op, const QNetworkRequest& request) const
{
    if (op != GetOperation)
        return false;
    const QUrl url = request.url();
    if (url.scheme() != QLatin1String("http") || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    if (request.attribute(QNetworkRequest::Http2DirectAttribute).toBool())
        return false;
    const QVariant redirects = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    // The request's own redirect attribute overrides the manager's policy.
    const int policy = redirects.isValid() ? redirects.toInt() : int(redirectPolicy());
    if (policy != QNetworkRequest::ManualRedirectPolicy)
        return false;
    if (proxyFactory())
        return false;
    QNetworkProxy viaProxy = proxy();
    // A default proxy is resolved for this URL by the application's proxy settings; an empty
    // answer means no proxy.
    if (viaProxy.type() == QNetworkProxy::DefaultProxy) {
        const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
        viaProxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
    }
    return viaProxy.type() == QNetworkProxy::NoProxy;
}

QNetworkReply* KeepAliveAccessManager::createRequest(Operation op, const QNetworkRequest& request,
                                                     QIODevice* outgoingData)
{
    if (!servesItself(op, request))
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    const QUrl url = request.url();
    const QString hostName = url.host();
    const quint16 port = quint16(url.port(80));
    const QString key = hostName + QLatin1Char(':') + QString::number(port);
    // Hosts are keyed by name and port, such as "h:80", so each port of a host has its own queue
    // and connections.
    KeepAliveHost*& host = m_hosts[key];
    if (!host)
        host = new KeepAliveHost(this, hostName, port);
    auto* reply = new KeepAliveReply(request, host, this);
    // Nothing is sent yet: a new connection connects from a queued call, so the caller can connect
    // to the reply's signals first.
    host->enqueue(reply);
    return reply;
}
