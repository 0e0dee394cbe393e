// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/keepalivemanager.h"
#include "testlib/nginxmirror.h"
#include "testlib/testfiles.h"
#include "testlib/testhttpserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {
const char* const kCannedAddress = "127.0.57.1";
const char* const kNginxAddress = "127.0.57.2";
const char* const kEndlessAddress = "127.0.57.3";
// Nothing listens there.
const char* const kRefusingAddress = "127.0.57.4";

// Answers every request with the same bytes, written in pieces of the given
// size; closes the connection after it, or keeps it open. Each connection's
// answer can also be withheld for its nth request, which then sees the
// connection closed, as a server whose keep-alive timeout strikes just then.
class CannedServer : public QObject
{
public:
    QByteArray answer;
    int pieceSize = 1 << 20;
    bool closeAfter = true;
    // 0: answer every request.
    int closeInsteadOfRequest = 0;
    int connections = 0;
    int requests = 0;

    bool listen() { return m_server.listen(QHostAddress(kCannedAddress)); }
    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://%1:%2%3").arg(kCannedAddress).arg(m_server.serverPort()).arg(path));
    }

    CannedServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++connections;
                auto seen = std::make_shared<int>(0);
                auto pending = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, seen, pending] {
                    pending->append(socket->readAll());
                    qsizetype end;
                    while ((end = pending->indexOf("\r\n\r\n")) >= 0) {
                        pending->remove(0, end + 4);
                        ++*seen;
                        if (closeInsteadOfRequest > 0 && *seen == closeInsteadOfRequest) {
                            socket->disconnectFromHost();
                            return;
                        }
                        ++requests;
                        for (qsizetype at = 0;
                             at < answer.size() && socket->state() == QAbstractSocket::ConnectedState;
                             at += pieceSize) {
                            socket->write(answer.mid(at, pieceSize));
                            socket->flush();
                        }
                        if (closeAfter) {
                            socket->disconnectFromHost();
                            return;
                        }
                    }
                });
            }
        });
    }

private:
    QTcpServer m_server;
};

struct Outcome
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QByteArray body;
    bool managerFinished = false;
};

Outcome fetch(QNetworkAccessManager& manager, const QUrl& url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    Outcome outcome;
    QNetworkReply* reply = manager.get(request);
    QObject::connect(&manager, &QNetworkAccessManager::finished, reply, [&outcome, reply](QNetworkReply* which) {
        if (which == reply)
            outcome.managerFinished = true;
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&outcome, reply] { outcome.body += reply->readAll(); });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    const bool ended = finished.wait(10000);
    outcome.body += reply->readAll();
    outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    outcome.error = ended ? reply->error() : QNetworkReply::TimeoutError;
    outcome.errorString = ended ? reply->errorString() : QStringLiteral("no finished() in 10 s");
    delete reply;
    return outcome;
}
}

// The manager's own HTTP/1.1 transport: whatever a server sends, the reply
// must look as Qt's own manager's does, and keep-alive must not cost a file.
class TestKeepAliveManager : public QObject
{
    Q_OBJECT
private slots:
    void answersAsQtDoes_data();
    void answersAsQtDoes();
    void refusedAsQtDoes();
    void manyFilesOverFewConnections_data();
    void manyFilesOverFewConnections();
    void connectionClosedAsRequestWentOut();
    void serverClosesWhileReaderLags();
    void unreadReplyHoldsBackTheServer();
    void otherRequestsGoToQt_data();
    void otherRequestsGoToQt();
};

void TestKeepAliveManager::answersAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<bool>("succeeds");
    // Where ours departs from Qt's on purpose, its error (else empty): Qt's
    // manager passes a chunked answer cut short as complete, and a body of
    // two lengths; it says "Connection closed" for an answer that is not HTTP.
    QTest::addColumn<QString>("ourError");

    const QByteArray body(100000, 'b');
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    QTest::newRow("length, whole") << head + body << (1 << 20) << true << QString();
    QTest::newRow("length, in pieces of 7") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << 7
                                            << true << QString();
    QTest::newRow("length, a byte at a time") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << 1
                                              << true << QString();
    QTest::newRow("chunked, extension and trailer")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n")
        << 3 << true << QString();
    QTest::newRow("no length, ends with the connection")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") + body << 4096 << true << QString();
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok") << 1024 << true
                              << QString();
    QTest::newRow("interim 100 first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << 1024 << true
        << QString();
    QTest::newRow("bare line feeds") << QByteArray("HTTP/1.1 200 OK\nContent-Length: 2\n\nok") << 1024 << true
                                     << QString();
    QTest::newRow("204 without body") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 1024 << true << QString();
    QTest::newRow("404 with body") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")
                                   << 1024 << false << QString();
    QTest::newRow("503, odd reason") << QByteArray("HTTP/1.1 503 Back Soon\r\nContent-Length: 0\r\n\r\n") << 1024
                                     << false << QString();
    QTest::newRow("truncated body") << head + body.left(5000) << 1024 << false << QString();
    QTest::newRow("truncated chunk")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc") << 1024 << false
        << QStringLiteral("Connection closed");
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << 1024 << false
                              << QStringLiteral("Data corrupted");
    QTest::newRow("two different lengths")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!") << 1024 << false
        << QStringLiteral("Data corrupted");
    QTest::newRow("nothing at all") << QByteArray() << 1024 << false << QString();
}

// Row by row the same canned answer to Qt's manager and to ours: the status,
// the error and its text, and the body must agree.
void TestKeepAliveManager::answersAsQtDoes()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, pieceSize);
    QFETCH(bool, succeeds);
    QFETCH(QString, ourError);

    CannedServer server;
    server.answer = answer;
    server.pieceSize = pieceSize;
    QVERIFY(server.listen());

    QNetworkAccessManager qt;
    const Outcome expected = fetch(qt, server.url("/a"));
    KeepAliveAccessManager ours;
    const Outcome actual = fetch(ours, server.url("/a"));

    QCOMPARE(ours.connectionsOpened(), 1);
    QVERIFY(actual.managerFinished);
    if (!ourError.isEmpty()) {
        QVERIFY(actual.error != QNetworkReply::NoError);
        QCOMPARE(actual.errorString, ourError);
        return;
    }
    QCOMPARE(expected.error == QNetworkReply::NoError, succeeds);
    QCOMPARE(actual.status, expected.status);
    QCOMPARE(actual.error, expected.error);
    QCOMPARE(actual.errorString, expected.errorString);
    if (succeeds)
        QCOMPARE(actual.body, expected.body);
}

void TestKeepAliveManager::refusedAsQtDoes()
{
    const QUrl url(QStringLiteral("http://%1:1/a").arg(kRefusingAddress));
    QNetworkAccessManager qt;
    const Outcome expected = fetch(qt, url);
    KeepAliveAccessManager ours;
    const Outcome actual = fetch(ours, url);
    QCOMPARE(expected.error, QNetworkReply::ConnectionRefusedError);
    QCOMPARE(actual.error, expected.error);
    QCOMPARE(actual.errorString, expected.errorString);
    QCOMPARE(ours.connectionsOpened(), 1);
}

void TestKeepAliveManager::manyFilesOverFewConnections_data()
{
    QTest::addColumn<QString>("serverConfig");
    QTest::addColumn<int>("inFlight");

    QTest::newRow("keep-alive, 20 in flight") << QString() << 20;
    QTest::newRow("server ends each connection after 7") << QStringLiteral("keepalive_requests 7;") << 20;
    QTest::newRow("one at a time") << QString() << 1;
}

// nginx's log proves the keep-alive: every file once, on at most six
// connections unless the server ends them, and each body whole.
void TestKeepAliveManager::manyFilesOverFewConnections()
{
    QFETCH(QString, serverConfig);
    QFETCH(int, inFlight);

    const int files = 300;
    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (int i = 0; i < files; ++i) {
        const QString name = root.filePath(QStringLiteral("f%1").arg(i));
        QVERIFY2(writeFile(name, QByteArray(100 + i * 37, char('a' + i % 26))), qPrintable(name));
    }
    NginxMirror nginx(kNginxAddress);
    nginx.setExtraServerConfig(serverConfig);
    QVERIFY2(nginx.start(root.path()), qPrintable(nginx.errorString()));

    KeepAliveAccessManager manager;
    int next = 0;
    int done = 0;
    QStringList failures;
    std::function<void()> startOne = [&] {
        const int i = next++;
        QNetworkRequest request(QUrl(nginx.baseUrl() + QStringLiteral("/f%1").arg(i)));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = manager.get(request);
        QObject::connect(reply, &QNetworkReply::finished, &manager, [&, reply, i] {
            const QByteArray body = reply->readAll();
            if (reply->error() != QNetworkReply::NoError || body != QByteArray(100 + i * 37, char('a' + i % 26)))
                failures << QStringLiteral("f%1: %2, %3 bytes").arg(i).arg(reply->errorString()).arg(body.size());
            reply->deleteLater();
            ++done;
            if (next < files)
                startOne();
        });
    };
    for (int i = 0; i < inFlight; ++i)
        startOne();
    QTRY_COMPARE_WITH_TIMEOUT(done, files, 30000);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    QCOMPARE(manager.requestsServed(), files);

    QTRY_COMPARE(nginx.connectionLog().size(), files);
    QSet<qint64> connections;
    for (const NginxMirror::Request& request : nginx.connectionLog()) {
        connections.insert(request.connection);
        QVERIFY2(!request.pipelined, qPrintable(request.uri));
    }
    for (int i = 0; i < files; ++i)
        QCOMPARE(nginx.requestCount(QStringLiteral("/f%1").arg(i)), 1);
    const int most = serverConfig.isEmpty() ? qMin(inFlight, KeepAliveAccessManager::ConnectionsPerHost)
                                            : files / 7 + KeepAliveAccessManager::ConnectionsPerHost;
    QVERIFY2(connections.size() <= most, qPrintable(QString::number(connections.size())));
    QCOMPARE(manager.connectionsOpened(), connections.size());
}

// A server may end an idle connection just as the next request goes out. That
// request is sent once more on a new connection; a server that closes even a
// new connection so fails the request, as Qt's manager does. A connection the
// server ended after its answer is never used again.
void TestKeepAliveManager::connectionClosedAsRequestWentOut()
{
    CannedServer server;
    server.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    server.closeAfter = false;
    server.closeInsteadOfRequest = 2;
    QVERIFY(server.listen());

    KeepAliveAccessManager manager;
    const Outcome first = fetch(manager, server.url("/1"));
    QCOMPARE(first.body, QByteArray("ok"));
    const Outcome second = fetch(manager, server.url("/2"));
    QCOMPARE(second.error, QNetworkReply::NoError);
    QCOMPARE(second.body, QByteArray("ok"));
    QCOMPARE(server.connections, 2);
    QCOMPARE(server.requests, 2);

    CannedServer rude;
    rude.answer = server.answer;
    rude.closeInsteadOfRequest = 1;
    QVERIFY(rude.listen());
    const Outcome refused = fetch(manager, rude.url("/3"));
    QCOMPARE(refused.error, QNetworkReply::RemoteHostClosedError);
    QCOMPARE(rude.connections, 1);

    // One that ends every connection after its answer without saying so:
    // more requests in a row than the connections a host may have.
    CannedServer terse;
    terse.answer = server.answer;
    QVERIFY(terse.listen());
    for (int i = 0; i < 2 * KeepAliveAccessManager::ConnectionsPerHost; ++i) {
        const Outcome each = fetch(manager, terse.url(QStringLiteral("/t%1").arg(i)));
        QVERIFY2(each.error == QNetworkReply::NoError,
                 qPrintable(QStringLiteral("%1: %2").arg(i).arg(each.errorString)));
    }
    QCOMPARE(terse.requests, 2 * KeepAliveAccessManager::ConnectionsPerHost);
}

// The server sends a whole answer and ends the connection without saying so
// while the reader is behind: the end is taken with the answer's last byte,
// and the connection is given up, as many times in a row as a host has
// connections, and a request after them is still served.
void TestKeepAliveManager::serverClosesWhileReaderLags()
{
    const QByteArray body(400 * 1024, 'z');
    CannedServer server;
    server.answer = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    QVERIFY(server.listen());

    KeepAliveAccessManager manager;
    for (int i = 0; i < KeepAliveAccessManager::ConnectionsPerHost; ++i) {
        QNetworkRequest request(server.url(QStringLiteral("/lag%1").arg(i)));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        reply->setReadBufferSize(64 * 1024);
        QTRY_COMPARE(server.requests, i + 1);
        // Long enough for the server's close to arrive while the reply is full.
        QTest::qWait(300);
        QByteArray received;
        QTRY_VERIFY_WITH_TIMEOUT((received += reply->readAll(), reply->isFinished()), 10000);
        received += reply->readAll();
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(received.size(), body.size());
    }
    server.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const Outcome after = fetch(manager, server.url("/after"));
    QCOMPARE(after.error, QNetworkReply::NoError);
    QCOMPARE(after.body, QByteArray("ok"));
}

// A reply whose reader does not keep up holds at most its read buffer; the
// connection stops reading and the server's writes stop with it.
void TestKeepAliveManager::unreadReplyHoldsBackTheServer()
{
    TestHttpServer server;
    QVERIFY(server.listen(QHostAddress(kEndlessAddress)));
    server.setRoute("/endless", TestHttpServer::Route::endless());

    KeepAliveAccessManager manager;
    QNetworkRequest request(QUrl(server.url("/endless")));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager.get(request);
    reply->setReadBufferSize(1024 * 1024);
    QTRY_VERIFY(reply->bytesAvailable() >= 1024 * 1024);
    QTest::qWait(500);
    const qint64 sent = server.endlessBytesSent();
    QVERIFY2(reply->bytesAvailable() <= 1024 * 1024, qPrintable(QString::number(reply->bytesAvailable())));
    // The reply's megabyte, the connection's block and the socket buffers of
    // loopback; an unbounded reader would be at hundreds of MiB by now.
    QVERIFY2(sent < 16 * 1024 * 1024, qPrintable(QString::number(sent)));

    // Reading on lets the transfer go on.
    QByteArray sink;
    while (sink.size() < 4 * 1024 * 1024) {
        sink += reply->readAll();
        QTest::qWait(1);
    }
    QVERIFY(server.endlessBytesSent() > sent);

    QSignalSpy finished(reply, &QNetworkReply::finished);
    reply->abort();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    QTRY_COMPARE(server.openConnections(), 0);
    delete reply;
}

void TestKeepAliveManager::otherRequestsGoToQt_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("redirectPolicy");
    QTest::addColumn<bool>("http2");
    QTest::addColumn<bool>("proxy");
    QTest::addColumn<bool>("ours");

    const QString plain = QStringLiteral("http://%1:%2/a");
    QTest::newRow("plain http") << plain << int(QNetworkRequest::ManualRedirectPolicy) << false << false << true;
    QTest::newRow("following redirects")
        << plain << int(QNetworkRequest::NoLessSafeRedirectPolicy) << false << false << false;
    QTest::newRow("HTTP/2 prior knowledge") << plain << int(QNetworkRequest::ManualRedirectPolicy) << true << false
                                            << false;
    QTest::newRow("through a proxy") << plain << int(QNetworkRequest::ManualRedirectPolicy) << false << true << false;
    QTest::newRow("user in the URL") << QStringLiteral("http://user@%1:%2/a")
                                     << int(QNetworkRequest::ManualRedirectPolicy) << false << false << false;
}

// Only what the transport was built for is taken from Qt; the proxy is
// honoured by handing such a request on.
void TestKeepAliveManager::otherRequestsGoToQt()
{
    QFETCH(QString, url);
    QFETCH(int, redirectPolicy);
    QFETCH(bool, http2);
    QFETCH(bool, proxy);
    QFETCH(bool, ours);

    CannedServer server;
    server.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    QVERIFY(server.listen());
    const QUrl where = server.url("/a");

    KeepAliveAccessManager manager;
    if (proxy)
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, where.host(), quint16(where.port())));
    QNetworkRequest request(QUrl(url.arg(where.host()).arg(where.port())));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirectPolicy);
    if (http2)
        request.setAttribute(QNetworkRequest::Http2DirectAttribute, true);
    QNetworkReply* reply = manager.get(request);
    // Qt's prior-knowledge HTTP/2 never finishes against this server: what
    // counts is which side connected.
    QTRY_COMPARE(server.connections, 1);
    if (ours)
        QTRY_VERIFY(reply->isFinished());
    QCOMPARE(manager.requestsServed(), ours ? 1 : 0);
    QCOMPARE(manager.connectionsOpened(), ours ? 1 : 0);
    delete reply;
}

QTEST_MAIN(TestKeepAliveManager)
#include "tst_keepalivemanager.moc"
