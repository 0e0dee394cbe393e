// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "network/banner.h"

#include "config/configuration.h"

#include <QStringList>
#include <QTimerEvent>
#include <QUdpSocket>
#include <QUrl>

namespace {
const char request[2] = { 0x01, 0x01 };
}

Banner::Banner(QObject* parent)
    : QObject(parent)
    , m_socket(new QUdpSocket(this))
    , m_retries(0)
    , m_done(false)
{
    m_socket->bind(QHostAddress::Any, 0);
    connect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    connect(m_socket, &QUdpSocket::errorOccurred, this, &Banner::onError);
}

void Banner::run()
{
    // The banner service runs on the update server host.
    // By slot name: the functor form leaves its slot object behind when the
    // process ends before the answer (a refused command line), which the
    // leak checker rightly reports.
    const QString host = Configuration::getUpdateServerHost();
    // An address is taken as written: a lookup would ask the name server for
    // the address's name, a query of no use that leaves the machine.
    QHostAddress address;
    if (address.setAddress(host)) {
        QHostInfo info;
        info.setAddresses({ address });
        onResolved(info);
        return;
    }
    QHostInfo::lookupHost(host, this, SLOT(onResolved(QHostInfo)));
}

bool Banner::parseReply(const QByteArray& datagram, QString& bannerUrl, QString& clickUrl)
{
    const QStringList pieces = QString::fromLatin1(datagram).split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (pieces.size() != 2)
        return false;
    bannerUrl = pieces.at(0);
    clickUrl = pieces.at(1);
    return true;
}

bool Banner::isWebUrl(const QUrl& url)
{
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

void Banner::onResolved(const QHostInfo& hostInfo)
{
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty())
        return;
    m_address.clear();
    const QList<QHostAddress> addresses = hostInfo.addresses();
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_address = address;
            break;
        }
    }
    if (!m_address.isNull())
        sendRequest();
}

void Banner::sendRequest()
{
    if (m_socket->writeDatagram(request, sizeof(request), m_address, BannerPort) == -1) {
        m_timer.stop();
        m_done = true;
        return;
    }
    // A coarse timer may fire up to 5% early.
    m_timer.start(ReplyTimeoutMs, Qt::PreciseTimer, this);
}

void Banner::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    if (m_retries++ == 0) {
        sendRequest();
    } else {
        m_timer.stop();
        m_done = true;
    }
}

void Banner::onReadyRead()
{
    while (m_socket->hasPendingDatagrams()) {
        QByteArray buffer(ReadLimit, Qt::Uninitialized);
        QHostAddress sender;
        const qint64 n = m_socket->readDatagram(buffer.data(), buffer.size(), &sender);
        if (n < 0)
            return;
        // Anyone can send to the socket: only the service's first reply, while
        // a request waits for it, counts. The rest is read and dropped.
        if (m_done || m_address.isNull() || !m_timer.isActive()
            || !sender.isEqual(m_address, QHostAddress::TolerantConversion))
            continue;
        // Any reply of the service ends the waiting, accepted or not.
        m_timer.stop();
        m_done = true;
        buffer.truncate(n);
        QString bannerUrl;
        QString clickUrl;
        if (parseReply(buffer, bannerUrl, clickUrl))
            emit bannerFound(bannerUrl, clickUrl);
    }
}

void Banner::onError(QAbstractSocket::SocketError)
{
    m_timer.stop();
    m_done = true;
}
