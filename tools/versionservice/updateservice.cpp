// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/versionservice/updateservice.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Queries are two bytes; reading a few more shows a longer datagram for what
// it is, and the rest of an oversized one is discarded by the kernel.
const int ReadLimit = 64;
// Datagrams taken from the kernel in one call, and calls per wake-up before
// the event loop gets its turn (signals, the counters timer).
const int Batch = 64;
// At most Rounds × Batch = 512 datagrams are handled per wake-up; anything still queued waits for
// the next one.
const int Rounds = 8;
// Per-datagram control space for the packet-info message, sized by the IPv6 form, plus room for
// one int-sized message.
const size_t ControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));

// Only the two all-zero addresses count. A socket bound to one of them has no single local
// address, so each reply must name its source.
bool isWildcard(const QHostAddress& address)
{
    return address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
}

// A UDP socket bound to address:port that reports the address each query
// was sent to, so a reply on a wildcard address can leave from there. -1
// and *error when it cannot be had.
int openSocket(const QHostAddress& address, quint16 port, QString* error)
{
    // The socket is non-blocking because handle reads until the queue is empty. Close-on-exec
    // keeps the descriptor out of any child process.
    const bool ipv6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int on = 1;
    const int buffer = 1 << 20;
    sockaddr_storage storage = {};
    socklen_t length = 0;
    // A 1 MiB receive buffer holds bursts between wake-ups. The kernel may silently cap the size
    // without failing the call.
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) == 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        // Q_IPV6ADDR holds the 16 address bytes in network order, so they copy straight into
        // sin6_addr.
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        length = sizeof(sockaddr_in6);
        // "::" answers IPv6 only, so "0.0.0.0" can be listed beside it.
        ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0
            && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // toIPv4Address returns host order, hence the htonl.
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
        // With IP_PKTINFO set, each datagram carries an in_pktinfo naming the local address it was
        // sent to, which handle copies into the reply.
        ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    }
    // Once ok is false, bind is skipped. errno is read before close, so the message names the call
    // that failed.
    if (!ok || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Builds "address:port" from a raw sender address; it is used only for logging queries.
QString senderText(const sockaddr_storage& address)
{
    const QHostAddress host(reinterpret_cast<const sockaddr*>(&address));
    const quint16 port = address.ss_family == AF_INET6
        ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
        : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return host.toString() + QLatin1Char(':') + QString::number(port);
}
}

UpdateService::UpdateService(QObject* parent)
    : QObject(parent)
{
    // m_clock is the monotonic millisecond clock handed to the limiter; m_sinceCounters measures
    // each counting period.
    m_clock.start();
    m_sinceCounters.start();
    connect(&m_countersTimer, &QTimer::timeout, this, &UpdateService::logCounters);
}

// Every socket is closed together with its notifier.
UpdateService::~UpdateService()
{
    for (const Endpoint& endpoint : std::as_const(m_endpoints))
        close(endpoint);
}

// The notifier is deleted before the descriptor is closed, so it never watches a closed or reused
// descriptor.
void UpdateService::close(const Endpoint& endpoint)
{
    delete endpoint.notifier;
    ::close(endpoint.fd);
}

// Brings the sockets in line with config. Pairs already bound are kept as they are, new pairs are
// opened, and dropped pairs are closed only after every new bind has succeeded. A failed bind
// closes just the new sockets and returns before anything else changes, so the running service
// keeps its sockets, limiter and settings.
bool UpdateService::apply(const ServiceConfig& config, QString* error)
{
    QList<Endpoint> kept;
    QList<Endpoint> added;
    // A working copy: each match is taken out of it, so what remains afterwards is what the new
    // configuration dropped.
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
            QString reason;
            const int fd = openSocket(address, port, &reason);
            if (fd < 0) {
                *error = QStringLiteral("cannot bind %1 port %2 ([service] %3): %4")
                             .arg(address.toString())
                             .arg(port)
                             .arg(port == config.versionPort ? QStringLiteral("version-port")
                                                             : QStringLiteral("banner-port"),
                                  reason);
                for (const Endpoint& endpoint : std::as_const(added))
                    close(endpoint);
                return false;
            }
            // The notifier is parented to this, but close() deletes it explicitly.
            auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            added << Endpoint{ address, port, fd, notifier };
        }
    }
    for (const Endpoint& endpoint : std::as_const(old))
        close(endpoint);
    // Kept endpoints come first, then new ones.
    m_endpoints = kept + added;
    for (const Endpoint& endpoint : std::as_const(m_endpoints)) {
        // Every connection is dropped and made again; without the disconnect, a kept notifier
        // would gain a second connection and run handle twice per wake-up.
        disconnect(endpoint.notifier, nullptr, this, nullptr);
        // The endpoint by value: m_endpoints changes on the next reload.
        connect(endpoint.notifier, &QSocketNotifier::activated, this,
                [this, endpoint]() { handle(endpoint); });
    }

    const RateLimiter::Limits& limits = config.limits;
    // Limiting off drops the table. The bucket table is kept only when prefix lengths and
    // maxPrefixes are unchanged, since keys are masked prefixes and the set count follows
    // maxPrefixes. Then only rate and burst change in place; otherwise every prefix starts over
    // with a fresh table.
    if (!config.limiting) {
        m_limiter.reset();
    } else if (m_limiter && m_limiter->limits().ipv4PrefixLength == limits.ipv4PrefixLength
               && m_limiter->limits().ipv6PrefixLength == limits.ipv6PrefixLength
               && m_limiter->limits().maxPrefixes == limits.maxPrefixes) {
        m_limiter->setRate(limits.rate, limits.burst);
    } else {
        m_limiter.reset(new RateLimiter(limits));
    }
    // handle reads ports, flags and reply bytes from this copy.
    m_config = config;
    // Starting the timer again restarts the interval. m_sinceCounters is not reset, so the next
    // log line still reports the real span.
    m_countersTimer.start(config.countersIntervalSeconds * 1000);

    // A line is printed for an address only when at least one of its sockets is new, so a reload
    // that keeps everything prints nothing.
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
    // (elapsed + 500) / 1000 rounds to the nearest second; 59600 ms, for example, prints 60.
    const Counters& c = m_counters;
    std::fprintf(stderr,
                 "counts seconds=%lld versions=%llu news=%llu banner=%llu malformed=%llu "
                 "answered=%llu limited=%llu bytes-in=%llu bytes-out=%llu prefixes=%d\n",
                 (m_sinceCounters.elapsed() + 500) / 1000, c.versions, c.news, c.banner,
                 c.malformed, c.answered, c.limited, c.bytesIn, c.bytesOut,
                 m_limiter ? m_limiter->trackedPrefixes() : 0);
    std::fflush(stderr);
    // Counts cover one period each and restart at zero.
    m_counters = Counters();
    m_sinceCounters.restart();
}

void UpdateService::handle(const Endpoint& endpoint)
{
    const bool bannerPort = endpoint.port == m_config.bannerPort;
    const bool wildcard = isWildcard(endpoint.address);
    // The receive and reply arrays sit on the stack and are indexed in step: entry i of each
    // belongs to datagram i, and reply entry r to the r-th answer.
    char buffers[Batch][ReadLimit];
    sockaddr_storage senders[Batch];
    alignas(cmsghdr) char controls[Batch][ControlSize];
    iovec parts[Batch];
    mmsghdr in[Batch];
    mmsghdr out[Batch];
    iovec replyParts[Batch];
    alignas(cmsghdr) char replyControls[Batch][CMSG_SPACE(sizeof(in6_pktinfo))];

    for (int round = 0; round < Rounds; ++round) {
        for (int i = 0; i < Batch; ++i) {
            // The headers are rebuilt each round, because recvmmsg overwrites msg_namelen,
            // msg_controllen and msg_flags.
            parts[i] = { buffers[i], ReadLimit };
            in[i].msg_hdr = {};
            in[i].msg_hdr.msg_name = &senders[i];
            in[i].msg_hdr.msg_namelen = sizeof senders[i];
            in[i].msg_hdr.msg_iov = &parts[i];
            in[i].msg_hdr.msg_iovlen = 1;
            in[i].msg_hdr.msg_control = controls[i];
            in[i].msg_hdr.msg_controllen = ControlSize;
        }
        // With MSG_DONTWAIT and no timeout, recvmmsg returns up to Batch datagrams already queued,
        // or fails with EAGAIN when none are.
        const int received = ::recvmmsg(endpoint.fd, in, Batch, MSG_DONTWAIT, nullptr);
        if (received < 0) {
            // An earlier reply's port unreachable is reported once; go on.
            if (errno == ECONNREFUSED || errno == EINTR)
                continue;
            // EAGAIN (the queue is empty) or any other error ends this wake-up.
            return;
        }
        int replies = 0;
        for (int i = 0; i < received; ++i) {
            const msghdr& header = in[i].msg_hdr;
            const char* data = buffers[i];
            const int size = int(in[i].msg_len);
            m_counters.bytesIn += quint64(size);
            if (m_logQueries) {
                std::fprintf(stderr, "datagram port=%u from=%s bytes=%s\n", endpoint.port,
                             qPrintable(senderText(senders[i])),
                             QByteArray(data, size).toHex().constData());
                std::fflush(stderr);
            }
            const QByteArray* answer = nullptr;
            bool enabled = false;
            // Only datagrams of exactly two bytes are queries; anything else is counted as
            // malformed and gets no reply.
            if (size != 2 || (header.msg_flags & MSG_TRUNC)) {
                ++m_counters.malformed;
                continue;
            }
            // The version port takes 0x33 0x00 and 0x2a 0x00, and the banner port takes only 0x01
            // 0x01. A valid pair sent to the wrong port counts as malformed.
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
            // A query whose reply is disabled is counted but takes no token and gets no reply.
            if (!enabled)
                continue;
            // The limiter runs only for recognised, enabled queries, so malformed traffic never
            // uses up a prefix's tokens.
            if (m_limiter) {
                bool allowed;
                if (senders[i].ss_family == AF_INET6) {
                    Q_IPV6ADDR bytes;
                    std::memcpy(&bytes, &reinterpret_cast<const sockaddr_in6*>(&senders[i])->sin6_addr,
                                sizeof bytes);
                    allowed = m_limiter->allowIPv6(bytes, m_clock.elapsed());
                } else {
                    allowed = m_limiter->allowIPv4(
                        ntohl(reinterpret_cast<const sockaddr_in*>(&senders[i])->sin_addr.s_addr),
                        m_clock.elapsed());
                }
                if (!allowed) {
                    ++m_counters.limited;
                    continue;
                }
            }
            // The iovec points into m_config's byte array without copying. An empty optional reply
            // goes out as a zero-length datagram.
            replyParts[replies] = { const_cast<char*>(answer->constData()), size_t(answer->size()) };
            msghdr& reply = out[replies].msg_hdr;
            // The reply goes to the sender's address, with the length recvmmsg reported for it.
            reply = {};
            reply.msg_name = &senders[i];
            reply.msg_namelen = header.msg_namelen;
            reply.msg_iov = &replyParts[replies];
            reply.msg_iovlen = 1;
            // Updaters take a reply only from the address they asked: on a
            // wildcard socket, say which one that was.
            if (wildcard) {
                // Only the packet-info message is carried over. When none is found, msg_controllen
                // stays 0 and the kernel chooses the source address.
                for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
                    reply.msg_control = replyControls[replies];
                    cmsghdr* r = reinterpret_cast<cmsghdr*>(replyControls[replies]);
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        in_pktinfo info;
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        in_pktinfo source = {};
                        // The local address the query reached becomes the reply's source. The
                        // interface index stays 0, so routing picks the interface.
                        source.ipi_spec_dst = info.ipi_addr;
                        reply.msg_controllen = CMSG_SPACE(sizeof source);
                        r->cmsg_level = IPPROTO_IP;
                        r->cmsg_type = IP_PKTINFO;
                        r->cmsg_len = CMSG_LEN(sizeof source);
                        std::memcpy(CMSG_DATA(r), &source, sizeof source);
                        break;
                    }
                    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                        in6_pktinfo info;
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        // Zeroing the interface index leaves the outgoing interface to routing;
                        // only the source address is pinned.
                        info.ipi6_ifindex = 0;
                        reply.msg_controllen = CMSG_SPACE(sizeof info);
                        r->cmsg_level = IPPROTO_IPV6;
                        r->cmsg_type = IPV6_PKTINFO;
                        r->cmsg_len = CMSG_LEN(sizeof info);
                        std::memcpy(CMSG_DATA(r), &info, sizeof info);
                        break;
                    }
                }
            }
            ++replies;
        }
        // sendmmsg may send fewer messages than asked; the loop resumes at the first one not sent.
        for (int sent = 0; sent < replies;) {
            const int n = ::sendmmsg(endpoint.fd, out + sent, unsigned(replies - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            // An interrupted call is retried. Any other failure, or a return of 0, skips just the
            // reply at sent, so one bad destination does not lose the rest of the batch.
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                // A full send buffer or an unreachable source: that reply is
                // lost, as a datagram may be.
                ++sent;
                continue;
            }
            for (int k = sent; k < sent + n; ++k) {
                ++m_counters.answered;
                m_counters.bytesOut += quint64(replyParts[k].iov_len);
            }
            sent += n;
        }
        // A short batch means the queue was drained. A full one may leave more behind, so another
        // round runs.
        if (received < Batch)
            return;
    }
}
