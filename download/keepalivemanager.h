// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QHash>
#include <QNetworkAccessManager>

class KeepAliveHost;

// A network access manager that answers plain-http GET requests itself, over
// up to ConnectionsPerHost keep-alive HTTP/1.1 connections per host, reading
// each answer in blocks. Qt's own HTTP/1 reader reads an answer's head one
// byte per system call, which on a release of thousands of small files costs
// more than everything else the update does. Every other request goes to Qt
// unchanged: https (and with it HTTP/2), plain HTTP/2 by prior knowledge, any
// proxy, a URL with a user name, a method other than GET, and a request that
// would follow redirects.
//
// Its replies behave as Qt's do for the uses of this program: the status code
// and reason phrase as attributes, the raw headers, metaDataChanged before the
// body, readyRead and downloadProgress with it, read() -1 past the end of a
// finished reply, an answer of 400 or above finished with Qt's error code and
// text, socket errors with Qt's texts, abort() finishing with
// OperationCanceledError, and the manager's finished() signal. The body is
// passed on as sent: no Accept-Encoding is asked for, and no cookie is kept.
// A request that a reused connection closed before any byte of its answer
// (the server's keep-alive timeout) is sent once more on a new connection.
// A reply's read buffer size bounds what it holds unread; the connection
// then stops reading until the reply is read. Event-loop thread only.
class KeepAliveAccessManager : public QNetworkAccessManager
{
public:
    // Qt's own number for HTTP/1.1, so that a mirror sees no more than before.
    static constexpr int ConnectionsPerHost = 6;

    explicit KeepAliveAccessManager(QObject* parent = nullptr);
    ~KeepAliveAccessManager() override;

    // Connections this manager opened itself, over its lifetime (for tests
    // and benchmarks: keep-alive means far fewer than requests).
    int connectionsOpened() const { return m_connectionsOpened; }
    // Answers read itself rather than by Qt's manager.
    int requestsServed() const { return m_requestsServed; }

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                                 QIODevice* outgoingData = nullptr) override;

private:
    friend class KeepAliveHost;
    bool servesItself(Operation op, const QNetworkRequest& request) const;

    QHash<QString, KeepAliveHost*> m_hosts;
    int m_connectionsOpened = 0;
    int m_requestsServed = 0;
};
