// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// nginx serving one directory read-only over HTTP on a loopback address, for
// tests that need a real web server as a mirror. It runs in the foreground
// with its own configuration and prefix in a temporary directory, on a free
// port; the destructor stops it and waits for it, also when a test fails.
//
//   NginxMirror mirror("127.0.4.1");
//   QVERIFY2(mirror.start(releaseTree), qPrintable(mirror.errorString()));
//   ... mirror.baseUrl() + "/42/client_linux_x86.ini" ...
//   QCOMPARE(mirror.requestCount("/42/client_linux_x86.ini"), 1);
class TestCa;

class NginxMirror
{
public:
    // Only loopback addresses; each test picks its own so fixtures never meet.
    explicit NginxMirror(const QString& address);
    ~NginxMirror();
    NginxMirror(const NginxMirror&) = delete;
    NginxMirror& operator=(const NginxMirror&) = delete;

    // Directives added to the server block before start(), e.g.
    // "limit_rate 262144;" to keep transfers running for a while.
    void setExtraServerConfig(const QString& directives);
    // Before start(): serve HTTPS (and HTTP/2 by ALPN) with this PEM
    // certificate and key, e.g. from a TestCa.
    void enableTls(const QString& certificateFile, const QString& keyFile);
    // The same with a certificate ca issues for this mirror's address as
    // `name`; false when it cannot (ca.errorString() says why).
    bool enableTls(TestCa& ca, const QString& name);
    // Before start(): plain HTTP/2 only (prior knowledge), no HTTP/1.1.
    void enableHttp2() { m_http2 = true; }
    // Serves root; true once the port accepts connections.
    bool start(const QString& root);
    void stop();
    bool isRunning() const;
    QString errorString() const { return m_error; }

    QString address() const { return m_address; }
    quint16 port() const { return m_port; }
    // "http://<address>:<port>" ("https" with TLS) without a trailing slash.
    QString baseUrl() const;

    // One entry per request nginx has completed:
    // "<method> <uri> <status> <body bytes> <protocol>", e.g. "HTTP/2.0".
    QStringList accessLog() const;
    // One entry per completed request, for counting what went over the wire:
    // "<uri> <status> <bytes sent, headers included> <Range header or ->".
    QStringList transferLog() const;
    // One entry per completed request, with the connection it came on.
    struct Request
    {
        // nginx's serial number of the connection, and the request's number on it from 1.
        qint64 connection = 0;
        int connectionRequests = 0;
        // Sent by the client before the previous answer on its connection ended.
        bool pipelined = false;
        // Wall-clock times of the request's first byte read and of its last
        // byte sent, in ms since the epoch.
        qint64 startedMs = 0;
        qint64 completedMs = 0;
        QString uri;
    };
    QList<Request> connectionLog() const;
    // Bytes sent, headers included, for all requests of the path.
    qint64 bytesSent(const QString& path) const;
    // Completed GET requests of the given path (query included if any).
    int requestCount(const QString& path) const;
    // The paths of all completed GET requests, in order.
    QStringList requestedPaths() const;
    QString accessLogPath() const;

private:
    bool startOnce(const QString& root);

    QString m_address;
    quint16 m_port;
    QString m_extra;
    QString m_certificate;
    QString m_key;
    bool m_http2 = false;
    QString m_error;
    QTemporaryDir m_prefix;
    QProcess m_process;
};
