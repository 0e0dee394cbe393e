// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// The banner service's reply, as the updater receives it. A loopback service on
// 127.0.0.241 answers a real Banner's request with the input (as much of it as
// fits one datagram); what the Banner reports must be what the parser makes of
// the reply cut at the read limit, and the parser's pieces must rebuild it.
// The installation directory is the target's own build directory.

#include "fuzzsupport.h"

#include "network/banner.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <QUdpSocket>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

const char ServiceAddress[] = "127.0.0.241";
const qsizetype MaxDatagram = 65507;

std::mutex g_lock;
QByteArray g_reply;
std::atomic<int> g_repliesSent { 0 };

void serve(int fd)
{
    for (;;) {
        char request[16];
        sockaddr_in peer;
        socklen_t peerLength = sizeof(peer);
        const ssize_t got = ::recvfrom(fd, request, sizeof(request), 0,
                                       reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (got != 2 || request[0] != 0x01 || request[1] != 0x01)
            continue;
        QByteArray reply;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            reply = g_reply;
        }
        ::sendto(fd, reply.constData(), static_cast<size_t>(reply.size()), 0,
                 reinterpret_cast<sockaddr*>(&peer), peerLength);
        ++g_repliesSent;
    }
}

void startService()
{
    const int fd = fuzzBindUdp(ServiceAddress, Banner::BannerPort);
    std::thread(serve, fd).detach();
}

void checkPieces(const QByteArray& reply, bool accepted, const QString& bannerUrl, const QString& clickUrl)
{
    const QString text = QString::fromLatin1(reply);
    fuzzCheck(accepted == (text.count(QLatin1Char(',')) == 1), "accepted exactly with one comma");
    if (accepted)
        fuzzCheck(bannerUrl + QLatin1Char(',') + clickUrl == text, "pieces rebuild the reply");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzInitApplication(argc, argv);
    fuzzWriteFile(QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini"),
                  QByteArray("[update]\nserver=") + ServiceAddress + "\n");
    startService();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray reply = fuzzBytes(data, size).left(MaxDatagram);

    QString bannerUrl;
    QString clickUrl;
    const bool accepted = Banner::parseReply(reply, bannerUrl, clickUrl);
    checkPieces(reply, accepted, bannerUrl, clickUrl);

    const QByteArray seen = reply.left(Banner::ReadLimit);
    QString seenBanner;
    QString seenClick;
    const bool seenAccepted = Banner::parseReply(seen, seenBanner, seenClick);
    checkPieces(seen, seenAccepted, seenBanner, seenClick);

    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_reply = reply;
    }
    const int sentBefore = g_repliesSent;
    Banner banner(nullptr);
    QStringList found;
    QObject::connect(&banner, &Banner::bannerFound, [&found](const QString& image, const QString& click) {
        found << image << click;
    });
    banner.run();
    QUdpSocket* socket = banner.findChild<QUdpSocket*>();
    fuzzCheck(socket != nullptr, "the banner owns its socket");

    // Well inside the 5000 ms reply time-out, so exactly one request is answered.
    QDeadlineTimer deadline(2000);
    while (g_repliesSent == sentBefore && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    fuzzCheck(g_repliesSent == sentBefore + 1, "one request answered by the loopback service");
    while (found.isEmpty() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Loopback delivers during the send: a rejected reply is read once
        // nothing is pending.
        if (!seenAccepted && !socket->hasPendingDatagrams())
            break;
    }
    // A datagram that arrived but was not read yet would be read here.
    QCoreApplication::processEvents();
    fuzzCheck(!socket->hasPendingDatagrams(), "the reply was read");
    fuzzCheck(found == (seenAccepted ? QStringList { seenBanner, seenClick } : QStringList()),
              "found what the reply cut at the read limit holds, at most once");
    return 0;
}
