// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/versionservice/updateservice.h"

#include <QNetworkDatagram>
#include <QVariant>
#include <QUdpSocket>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
// Queries are two bytes; reading a few more shows a longer datagram for what
// it is, and the rest of an oversized one is discarded by the kernel.
const qint64 ReadLimit = 512;
// Datagrams handled per wake-up before the event loop gets its turn (signals,
// the counters timer).
const int BatchLimit = 256;

bool isWildcard(const QHostAddress& address)
{
    return address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
}

// On a wildcard socket each query must tell the address it was sent to, so
// its reply can leave from there.
bool askForDestination(QUdpSocket* socket, QString* error)
{
    const int on = 1;
    const bool ipv6 = socket->localAddress().protocol() == QAbstractSocket::IPv6Protocol;
    const int rc = ipv6 ? ::setsockopt(int(socket->socketDescriptor()), IPPROTO_IPV6,
                                       IPV6_RECVPKTINFO, &on, sizeof on)
                        : ::setsockopt(int(socket->socketDescriptor()), IPPROTO_IP, IP_PKTINFO,
                                       &on, sizeof on);
    if (rc != 0)
        *error = QStringLiteral("cannot ask for the destination of queries on %1: %2")
                     .arg(socket->localAddress().toString(), QString::fromLocal8Bit(std::strerror(errno)));
    return rc == 0;
}

// Sends data to `to` with `from` as its source address where `from` is not
// null. Qt's own way of setting the source of an IPv4 datagram fills the
// field the kernel ignores on sending, so the reply would leave from the
// address of the route instead, which updaters do not accept.
bool sendReply(QUdpSocket* socket, const QByteArray& data, const QHostAddress& to, quint16 port,
               const QHostAddress& from)
{
    sockaddr_storage address = {};
    socklen_t addressLength = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr message = {};
    bool isIPv4 = false;
    const quint32 ipv4 = to.toIPv4Address(&isIPv4);
    const bool ipv6Socket = socket->localAddress().protocol() == QAbstractSocket::IPv6Protocol;
    if (!ipv6Socket) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(ipv4);
        addressLength = sizeof(sockaddr_in);
        if (!from.isNull()) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info = {};
            info.ipi_spec_dst.s_addr = htonl(from.toIPv4Address());
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
        }
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = to.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        addressLength = sizeof(sockaddr_in6);
        if (!from.isNull()) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = IPPROTO_IPV6;
            header->cmsg_type = IPV6_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info = {};
            const Q_IPV6ADDR source = from.toIPv6Address();
            std::memcpy(&info.ipi6_addr, &source, sizeof source);
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
        }
    }
    iovec part = { const_cast<char*>(data.constData()), size_t(data.size()) };
    message.msg_name = &address;
    message.msg_namelen = addressLength;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return ::sendmsg(int(socket->socketDescriptor()), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}
}

UpdateService::UpdateService(QObject* parent)
    : QObject(parent)
{
    m_clock.start();
    m_sinceCounters.start();
    connect(&m_countersTimer, &QTimer::timeout, this, &UpdateService::logCounters);
}

UpdateService::~UpdateService() = default;

bool UpdateService::apply(const ServiceConfig& config, QString* error)
{
    QList<Endpoint> kept;
    QList<Endpoint> added;
    QList<Endpoint> old = m_endpoints;
    for (const QHostAddress& address : config.addresses) {
        for (const quint16 port : { config.versionPort, config.bannerPort }) {
            bool found = false;
            for (int i = 0; i < old.size(); ++i) {
                if (old[i].address == address && old[i].port == port) {
                    kept << old.takeAt(i);
                    found = true;
                    break;
                }
            }
            if (found)
                continue;
            auto* socket = new QUdpSocket(this);
            // With a wildcard address on IPv6 Qt binds to IPv6 only, so "::" and
            // "0.0.0.0" can both be listed.
            if (!socket->bind(address, port)) {
                *error = QStringLiteral("cannot bind %1 port %2 ([service] %3): %4")
                             .arg(address.toString())
                             .arg(port)
                             .arg(port == config.versionPort ? QStringLiteral("version-port")
                                                             : QStringLiteral("banner-port"),
                                  socket->errorString());
                delete socket;
                for (const Endpoint& endpoint : std::as_const(added))
                    delete endpoint.socket;
                return false;
            }
            socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(1 << 20));
            if (isWildcard(address) && !askForDestination(socket, error)) {
                delete socket;
                for (const Endpoint& endpoint : std::as_const(added))
                    delete endpoint.socket;
                return false;
            }
            connect(socket, &QUdpSocket::readyRead, this, &UpdateService::onReadyRead);
            added << Endpoint{ address, port, socket };
        }
    }
    for (const Endpoint& endpoint : std::as_const(old))
        delete endpoint.socket;
    m_endpoints = kept + added;

    const RateLimiter::Limits& limits = config.limits;
    if (!config.limiting) {
        m_limiter.reset();
    } else if (m_limiter && m_limiter->limits().ipv4PrefixLength == limits.ipv4PrefixLength
               && m_limiter->limits().ipv6PrefixLength == limits.ipv6PrefixLength
               && m_limiter->limits().maxPrefixes == limits.maxPrefixes) {
        m_limiter->setRate(limits.rate, limits.burst);
    } else {
        m_limiter.reset(new RateLimiter(limits));
    }
    m_config = config;
    m_countersTimer.start(config.countersIntervalSeconds * 1000);

    for (const QHostAddress& address : config.addresses) {
        bool isNew = false;
        for (const Endpoint& endpoint : std::as_const(added))
            isNew = isNew || endpoint.address == address;
        if (isNew)
            std::fprintf(stderr, "listening %s %u %u\n", qPrintable(address.toString()),
                         config.versionPort, config.bannerPort);
    }
    std::fflush(stderr);
    return true;
}

void UpdateService::logCounters()
{
    const Counters& c = m_counters;
    std::fprintf(stderr,
                 "counts seconds=%lld versions=%llu news=%llu banner=%llu malformed=%llu "
                 "answered=%llu limited=%llu bytes-in=%llu bytes-out=%llu prefixes=%d\n",
                 (m_sinceCounters.elapsed() + 500) / 1000, c.versions, c.news, c.banner,
                 c.malformed, c.answered, c.limited, c.bytesIn, c.bytesOut,
                 m_limiter ? m_limiter->trackedPrefixes() : 0);
    std::fflush(stderr);
    m_counters = Counters();
    m_sinceCounters.restart();
}

void UpdateService::onReadyRead()
{
    auto* socket = qobject_cast<QUdpSocket*>(sender());
    for (const Endpoint& endpoint : std::as_const(m_endpoints)) {
        if (endpoint.socket == socket) {
            handle(socket, endpoint.port == m_config.bannerPort, isWildcard(endpoint.address));
            return;
        }
    }
}

void UpdateService::handle(QUdpSocket* socket, bool bannerPort, bool wildcard)
{
    for (int handled = 0; handled < BatchLimit && socket->hasPendingDatagrams(); ++handled) {
        const QNetworkDatagram datagram = socket->receiveDatagram(ReadLimit);
        if (!datagram.isValid())
            continue; // an error report, such as a port unreachable for an earlier reply
        const QByteArray data = datagram.data();
        m_counters.bytesIn += quint64(data.size());
        if (m_logQueries) {
            std::fprintf(stderr, "datagram port=%u from=%s:%d bytes=%s\n", socket->localPort(),
                         qPrintable(datagram.senderAddress().toString()), datagram.senderPort(),
                         data.toHex().constData());
            std::fflush(stderr);
        }

        const QByteArray* answer = nullptr;
        bool enabled = false;
        if (data.size() != 2) {
            ++m_counters.malformed;
            continue;
        }
        if (!bannerPort && data[0] == '\x33' && data[1] == '\0') {
            ++m_counters.versions;
            answer = &m_config.versions;
            enabled = m_config.answerVersions;
        } else if (!bannerPort && data[0] == '\x2a' && data[1] == '\0') {
            ++m_counters.news;
            answer = &m_config.news;
            enabled = m_config.answerNews;
        } else if (bannerPort && data[0] == '\x01' && data[1] == '\x01') {
            ++m_counters.banner;
            answer = &m_config.banner;
            enabled = m_config.answerBanner;
        } else {
            ++m_counters.malformed;
            continue;
        }
        if (!enabled)
            continue;
        if (m_limiter && !m_limiter->allow(datagram.senderAddress(), m_clock.elapsed())) {
            ++m_counters.limited;
            continue;
        }
        // Updaters take a reply only from the address they asked.
        if (sendReply(socket, *answer, datagram.senderAddress(), quint16(datagram.senderPort()),
                      wildcard ? datagram.destinationAddress() : QHostAddress())) {
            ++m_counters.answered;
            m_counters.bytesOut += quint64(answer->size());
        }
    }
}
