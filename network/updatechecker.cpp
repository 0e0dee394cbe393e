// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "network/updatechecker.h"

#include "config/updateinidata.h"

#include <QDir>
#include <QObject>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Closes the socket however the query ends.
class SocketGuard
{
public:
    explicit SocketGuard(int fd) : m_fd(fd) {}
    ~SocketGuard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Sends the code followed by a NUL. True only when both bytes left in one datagram; a send cut
// short by a signal is sent again.
bool sendRequest(int fd, const sockaddr_in& to, char code)
{
    const char request[2] = { code, '\0' };
    ssize_t sent;
    do {
        sent = ::sendto(fd, request, sizeof(request), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof(request));
}

// One datagram of at most `limit` bytes; the rest of a longer one is dropped.
bool receiveReply(int fd, int limit, QByteArray* reply)
{
    // recv reads at most limit bytes, so a longer datagram comes back cut: a 600-byte version
    // reply yields its first 511 bytes.
    QByteArray buffer(limit + 1, '\0');
    // A socket with a receive time-out is never restarted after a signal
    // handler ran; a signal is no reason to fail the query.
    ssize_t got;
    do {
        got = ::recv(fd, buffer.data(), limit, 0);
    } while (got < 0 && errno == EINTR);
    // With the receive time-out set, a silent service makes recv fail here once the time-out has
    // passed, and the query fails.
    if (got < 0)
        return false;
    // An empty datagram gives got == 0 and an empty reply, which still counts as an answer.
    buffer.truncate(static_cast<int>(got));
    *reply = buffer;
    return true;
}

} // namespace

UpdateChecker::UpdateChecker(const QString& host)
    : m_host(host)
{
}

bool UpdateChecker::checkUpdate()
{
    return readFromServer();
}

// Two exchanges on one socket. The reply to the first request is parsed as the version list, and
// the reply to the second is kept as the news. The members are set only when both replies arrived,
// so any failure leaves them empty.
bool UpdateChecker::readFromServer()
{
    // A retried query must not append to the entries of an earlier attempt.
    m_versions.clear();
    m_news.clear();

    // Every return below closes the descriptor through the guard; a failed socket() gives -1,
    // which the guard leaves alone.
    SocketGuard socket(::socket(AF_INET, SOCK_DGRAM, 0));
    if (socket.fd() < 0)
        return false;

    // Only IPv4 UDP results are asked for, so the first result's address is a sockaddr_in and the
    // copy below fits it exactly.
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    const QByteArray hostName = m_host.toLatin1();
    if (hostName.isEmpty() || ::getaddrinfo(hostName.constData(), nullptr, &hints, &found) != 0
        || !found)
        return false;
    sockaddr_in service;
    std::memcpy(&service, found->ai_addr, sizeof(service));
    ::freeaddrinfo(found);
    // The lookup was made without a service name, so the port is set here, in network byte order.
    service.sin_port = htons(ServicePort);
    // Anyone can send to the query's port: a connected socket takes datagrams
    // from the service's address and port only.
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&service), sizeof(service)) != 0)
        return false;

    if (!sendRequest(socket.fd(), service, 0x33))
        return false;

    // Set after the first send and before any receive, so it covers both replies: 5000 ms gives 5
    // s and 0 µs.
    timeval timeout;
    timeout.tv_sec = ReceiveTimeoutMs / 1000;
    timeout.tv_usec = (ReceiveTimeoutMs % 1000) * 1000;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0)
        return false;

    QByteArray reply;
    if (!receiveReply(socket.fd(), VersionReplyLimit, &reply))
        return false;
    // Kept in a local so a failed news exchange leaves m_versions as cleared above.
    const QList<QPair<QString, QString> > versions = parseVersionList(reply);

    if (!sendRequest(socket.fd(), service, 0x2A))
        return false;
    if (!receiveReply(socket.fd(), NewsReplyLimit, &reply))
        return false;

    m_versions = versions;
    m_news = replyText(reply);
    return true;
}

// The channel value is the entry index. A list "a,b" holds entries 0 and 1; channel 2 or a
// negative one gets the null pair.
QPair<QString, QString> UpdateChecker::getClientVersionByChannel(UpdateChannel channel) const
{
    if (channel >= 0 && channel < m_versions.size())
        return m_versions.at(channel);
    return QPair<QString, QString>();
}

QString UpdateChecker::replyText(const QByteArray& reply)
{
    // Bytes after the first NUL are dropped: "1.2\0xyz" gives "1.2".
    const int nul = reply.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? reply : reply.left(nul));
}

QList<QPair<QString, QString> > UpdateChecker::parseVersionList(const QByteArray& reply)
{
    QList<QPair<QString, QString> > versions;
    // "12#1.2,,13" gives ("12","1.2"), ("", null), ("13", null); an empty reply still gives one
    // entry ("", null).
    const QStringList parts = replyText(reply).split(',', Qt::KeepEmptyParts);
    for (const QString& part : parts) {
        // Only the first '#' splits; later ones stay in the version text.
        const int hash = part.indexOf('#');
        if (hash < 0)
            versions.append(qMakePair(part, QString()));
        else
            versions.append(qMakePair(part.left(hash), part.mid(hash + 1)));
    }
    return versions;
}

// Each failed attempt runs the whole query again with the same checker. A null askRetry means one
// attempt only.
bool UpdateChecker::query(const QString& host, const RetryPrompt& askRetry,
                          QList<QPair<QString, QString> >* versions, QString* news)
{
    UpdateChecker checker(host);
    while (!checker.checkUpdate()) {
        if (!askRetry || !askRetry(failureText(host)))
            return false;
    }
    *versions = checker.m_versions;
    *news = checker.m_news;
    return true;
}

QString UpdateChecker::failureText(const QString& host)
{
    // The text names the host, the port and the native path of the ini file whose setting names
    // that host.
    return QObject::tr("Failed to query latest client\nversion from update server.") + "\n\n"
        + QObject::tr("No answer from %1 on UDP port %2. Check the network, or \"server\" in [update] of %3.")
              .arg(host)
              .arg(ServicePort)
              .arg(QDir::toNativeSeparators(UpdateIniData::filename()));
}
