// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/delayforwarder.h"

#include <QHostAddress>

#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Monotonic time, so due times do not move when the wall clock is changed.
qint64 nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

sockaddr_in loopbackAddress(const QByteArray& address, quint16 port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.constData(), &sa.sin_addr);
    return sa;
}

// One end of the access link: bytes leave it one after another at the rate,
// whichever connection they belong to.
struct Link
{
    // Time at which the link has sent everything read so far; each read's bytes start no earlier
    // than this, so all connections on the link share its rate one after another.
    qint64 freeAtNs = 0;
};

struct Chunk
{
    // Absolute monotonic time after which the chunk may be written to the other side.
    qint64 dueNs;
    std::string data;  // empty: the end of the stream
};

// One direction of one connection: what was read from `from` and is on its
// way to `to`.
struct Direction
{
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    size_t offset = 0;  // into the front chunk
    // Bytes read but not yet sent; reading from `from` pauses while this is at or above the
    // window.
    qint64 queued = 0;
    // Set once read() returned 0; the end-of-stream chunk has then been queued.
    bool readEnded = false;
    // Set once shutdown(SHUT_WR) passed the end of stream on to `to`.
    bool wroteEnd = false;
};

struct Connection
{
    int client = -1;
    int server = -1;
    Direction up;    // client to server
    Direction down;  // server to client
};

// Bytes per read() call and size of the shared read buffer.
const size_t ReadSize = 64 * 1024;

} // namespace

// Delay kept in nanoseconds: 25 ms becomes 25,000,000 ns.
DelayForwarder::DelayForwarder(const QString& address, int oneWayDelayMs, qint64 bytesPerSecond)
    : m_address(address)
    , m_delayNs(qint64(oneWayDelayMs) * 1000000)
    , m_rate(bytesPerSecond)
    , m_stopFd(-1)
{
    // A peer gone in the middle of a write must not end the test process.
    signal(SIGPIPE, SIG_IGN);
}

DelayForwarder::~DelayForwarder()
{
    // The thread is joined before the listening sockets are closed, since run() polls them.
    stop();
    for (const Route& route : m_routes)
        close(route.listenFd);
}

quint16 DelayForwarder::addRoute(const QString& targetAddress, quint16 targetPort)
{
    // Routes are refused once the thread runs, because run() iterates m_routes on its own thread.
    if (!QHostAddress(m_address).isLoopback() || m_thread.joinable()) {
        m_error = "routes are added before start() on a loopback address, not " + m_address;
        return 0;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port; getsockname() then writes the chosen one back
    // into sa.
    sockaddr_in sa = loopbackAddress(m_address.toLatin1(), 0);
    socklen_t length = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        m_error = QString("cannot listen on %1: %2").arg(m_address, QString::fromLocal8Bit(strerror(errno)));
        if (fd >= 0)
            close(fd);
        return 0;
    }
    m_routes.push_back({fd, targetAddress.toLatin1(), targetPort});
    return ntohs(sa.sin_port);
}

bool DelayForwarder::start()
{
    // A second start() is a no-op that reports success.
    if (m_thread.joinable())
        return true;
    if (m_routes.empty()) {
        m_error = "no route";
        return false;
    }
    // stop() wakes the thread out of ppoll() only through this eventfd.
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0) {
        m_error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void DelayForwarder::stop()
{
    if (!m_thread.joinable())
        return;
    const uint64_t one = 1;
    // Writing 1 makes the eventfd readable, so run() sees revents on fds[0] and leaves its loop.
    if (write(m_stopFd, &one, sizeof one) < 0)
        m_error = QString::fromLocal8Bit(strerror(errno));
    m_thread.join();
    // Closed only after the join, so the thread never polls a closed descriptor.
    close(m_stopFd);
    m_stopFd = -1;
}

void DelayForwarder::run()
{
    std::vector<std::unique_ptr<Connection>> connections;
    Link upLink;
    Link downLink;
    // Each connection may have about a round trip's worth of the link in
    // flight per direction, as TCP's window would allow; beyond that the
    // forwarder stops reading, and the sender's own TCP waits.
    const qint64 window = std::max<qint64>(qint64(ReadSize), m_rate > 0 ? m_rate * 2 * m_delayNs / 1000000000 : 0)
                          + qint64(ReadSize);
    std::vector<char> buffer(ReadSize);

    // A closed connection gets client -1, which is what the erase at the end of each turn looks
    // for.
    auto closeConnection = [](Connection& c) {
        if (c.client >= 0)
            close(c.client);
        if (c.server >= 0)
            close(c.server);
        c.client = c.server = -1;
    };
    // False when the connection broke (a reset or an error either way).
    auto readInto = [&](Direction& d, Link& link, qint64 now) {
        // Reading stops at the window; at 12,500,000 B/s and 25 ms that is max(65,536, 625,000) +
        // 65,536 = 690,536 bytes, and with no cap 131,072.
        if (d.readEnded || d.queued >= window)
            return true;
        const ssize_t n = read(d.from, buffer.data(), buffer.size());
        // EAGAIN or EINTR means nothing to read now and keeps the connection; any other error
        // (such as a reset) breaks it.
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // Bytes enter the link now or when it is free, whichever is later.
        const qint64 start = std::max(now, link.freeAtNs);
        if (n == 0) {
            d.readEnded = true;
            // The end marker takes no link time but still gets the delay, and it is queued behind
            // all data, so it is delivered last.
            d.queue.push_back({start + m_delayNs, std::string()});
            return true;
        }
        // Transmission time from the rate: 65,536 bytes at 12,500,000 B/s take 5,242,880 ns, and
        // the chunk is due that much after start plus the one-way delay.
        link.freeAtNs = start + (m_rate > 0 ? qint64(n) * 1000000000 / m_rate : 0);
        d.queue.push_back({link.freeAtNs + m_delayNs, std::string(buffer.data(), size_t(n))});
        d.queued += n;
        return true;
    };
    // Writes every due chunk in order; a partial send keeps the offset and returns, so the rest
    // goes out on a later turn.
    auto deliver = [&](Direction& d, std::atomic<qint64>& counter, qint64 now) {
        while (!d.queue.empty() && d.queue.front().dueNs <= now) {
            Chunk& chunk = d.queue.front();
            if (chunk.data.empty()) {
                // A half-close passes the end of stream on while the other direction keeps
                // flowing.
                shutdown(d.to, SHUT_WR);
                d.wroteEnd = true;
                d.queue.pop_front();
                continue;
            }
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on this write.
            const ssize_t n = send(d.to, chunk.data.data() + d.offset, chunk.data.size() - d.offset, MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            d.offset += size_t(n);
            // As bytes leave, queued drops, which lets reading resume once it is below the window.
            d.queued -= n;
            counter += n;
            if (d.offset < chunk.data.size())
                return true;
            d.offset = 0;
            d.queue.pop_front();
        }
        return true;
    };

    for (;;) {
        qint64 now = nowNs();
        std::vector<pollfd> fds;
        // The poll set is laid out as the stop fd, then one entry per route, then two per
        // connection; the indexes below rely on this order.
        fds.push_back({m_stopFd, POLLIN, 0});
        for (const Route& route : m_routes)
            fds.push_back({route.listenFd, POLLIN, 0});
        qint64 nextDue = -1;
        // Asks to read while the window has room and to write only when the front chunk is due; a
        // chunk due later only sets nextDue to the earliest such time.
        auto wants = [&](const Direction& d, short& readEvents, short& writeEvents) {
            if (!d.readEnded && d.queued < window)
                readEvents |= POLLIN;
            if (!d.queue.empty()) {
                if (d.queue.front().dueNs <= now)
                    writeEvents |= POLLOUT;
                else if (nextDue < 0 || d.queue.front().dueNs < nextDue)
                    nextDue = d.queue.front().dueNs;
            }
        };
        for (const auto& c : connections) {
            short clientEvents = 0;
            short serverEvents = 0;
            wants(c->up, clientEvents, serverEvents);
            wants(c->down, serverEvents, clientEvents);
            // A socket with nothing wanted stays out: its hang-up would wake the loop at once.
            fds.push_back({clientEvents ? c->client : -1, clientEvents, 0});
            fds.push_back({serverEvents ? c->server : -1, serverEvents, 0});
        }
        // nextDue is only ever set to a time after now, so the timeout is positive; e.g.
        // 1,500,000,000 ns left gives 1 s and 500,000,000 ns.
        timespec timeout{0, 0};
        if (nextDue > now) {
            timeout.tv_sec = (nextDue - now) / 1000000000;
            timeout.tv_nsec = (nextDue - now) % 1000000000;
        }
        // With nothing queued the wait has no timeout; any error but EINTR ends the thread.
        if (ppoll(fds.data(), fds.size(), nextDue < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        // The clock is read again, since the wait may have lasted until a chunk fell due.
        now = nowNs();
        for (size_t i = 0; i < m_routes.size(); ++i) {
            if (!fds[i + 1].revents)
                continue;
            // The listening socket is non-blocking, so accepting repeats until it fails, draining
            // the whole backlog.
            for (;;) {
                const int client = accept4(m_routes[i].listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0)
                    break;
                // A loopback connect completes at once; the target's refusal
                // reaches the client as a closed connection.
                const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in target = loopbackAddress(m_routes[i].target, m_routes[i].targetPort);
                if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
                    if (server >= 0)
                        close(server);
                    close(client);
                    // The client is dropped at once, so it sees the refusal as a closed
                    // connection.
                    continue;
                }
                // The connect is blocking; only afterwards is the socket made non-blocking like
                // the others.
                fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
                const int one = 1;
                // TCP_NODELAY on both sides keeps Nagle's algorithm from holding small writes back
                // beyond the configured delay.
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_unique<Connection>();
                c->client = client;
                c->server = server;
                c->up.from = c->down.to = client;
                c->up.to = c->down.from = server;
                connections.push_back(std::move(c));
                // Counts only connections that reached their target.
                ++m_connections;
            }
        }
        for (auto& c : connections) {
            // New connections were not polled yet; reads simply find nothing.
            const bool ok = readInto(c->up, upLink, now) && readInto(c->down, downLink, now)
                            && deliver(c->up, m_bytesUp, now) && deliver(c->down, m_bytesDown, now);
            // A connection closes when either side breaks or once both ends of stream have been
            // passed on; chunks still queued are dropped with it.
            if (!ok || (c->up.wroteEnd && c->down.wroteEnd))
                closeConnection(*c);
        }
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const auto& c) { return c->client < 0; }),
                          connections.end());
    }
    // On stop, every remaining connection is closed and its queued data discarded.
    for (auto& c : connections)
        closeConnection(*c);
}
