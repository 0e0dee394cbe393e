// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QByteArray>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QString>

class QUdpSocket;
class QUrl;

// Asks the UDP banner service of the update server host for an image URL and a
// click URL. Best effort: every failure ends the lookup silently. GUI thread only.
class Banner : public QObject
{
    Q_OBJECT
public:
    enum { BannerPort = 2009, ReadLimit = 1024, ReplyTimeoutMs = 5000, MaxImageBytes = 270000 };

    explicit Banner(QObject* parent);

    // Starts the host lookup; at most two requests follow, 5000 ms apart.
    void run();

    // Splits a reply (already cut to the read limit) at every comma; accepted
    // only with exactly two pieces, which may be empty.
    static bool parseReply(const QByteArray& datagram, QString& bannerUrl, QString& clickUrl);
    // True for an absolute http or https URL with a host. Banner and news URLs
    // arrive over unauthenticated UDP: nothing else is fetched or opened.
    static bool isWebUrl(const QUrl& url);

signals:
    // At most once per lookup: only the first reply from the service's
    // address counts, and nothing after the lookup ended.
    void bannerFound(QString bannerUrl, QString clickUrl);

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void onResolved(const QHostInfo& hostInfo);

private:
    void onReadyRead();
    void onError(QAbstractSocket::SocketError socketError);
    void sendRequest();

    QUdpSocket* m_socket;
    QBasicTimer m_timer;
    QHostAddress m_address;
    int m_retries;
    // Set when the lookup ended (a reply, a give-up or an error); every later
    // datagram is ignored.
    bool m_done;
};
