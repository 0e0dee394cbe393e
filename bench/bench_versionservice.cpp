// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// The update service on loopback (127.0.30.50), all in one run:
//  1. answered queries per second with limiting off, against today's
//     reference service (a log line per datagram) and with the limiter on but
//     never limiting;
//  2. reply bytes out per query byte in under a flood from one source with a
//     1 KiB news text, limiting off and on (5 a second, burst 10);
//  3. peak memory of the service with a table of 100,000 prefixes, and the
//     limiter's growth when fed 100,000 and 1,000,000 distinct prefixes.
//
//   bench_versionservice [seconds per throughput run, default 3]
#include "tools/versionservice/ratelimiter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both the service and every client socket bind to this loopback address.
const char Address[] = "127.0.30.50";
// Two-byte query datagrams. The news query draws the news text reply; the versions query is used
// for the readiness probe and for throughput.
const QByteArray NewsQuery("\x2a\x00", 2);
const QByteArray VersionsQuery("\x33\x00", 2);

quint16 freeUdpPort()
{
    // Binding port 0 lets the kernel pick a free port, which is released again when probe is
    // destroyed. Returns 0 if the bind fails.
    QUdpSocket probe;
    return probe.bind(QHostAddress(QString::fromLatin1(Address)), 0) ? probe.localPort() : 0;
}

// Returns the first number after field in a /proc status file: "VmHWM:   10240 kB" gives 10240.
// Returns -1 if the file cannot be read or no line starts with field.
qint64 statusKiB(const QString& path, const char* field)
{
    QFile status(path);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Owns the child process and stops it on destruction, so each scope in main runs exactly one
// service.
struct Service {
    QProcess process;
    quint16 versionPort = 0;

    // versionPort must be set before start, because the probe sends there.
    bool start(const QStringList& args)
    {
        process.setProgram(QStringLiteral(VERSION_SERVICE_EXE));
        process.setArguments(args);
        process.setStandardErrorFile(QStringLiteral("/dev/null"));
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start();
        if (!process.waitForStarted(5000))
            return false;
        // Ready once it answers.
        QUdpSocket probe;
        // Up to 100 probes of 50 ms each gives the service about 5 s to bind and answer. The reply
        // is left unread.
        for (int i = 0; i < 100; ++i) {
            probe.writeDatagram(VersionsQuery, QHostAddress(QString::fromLatin1(Address)), versionPort);
            if (probe.waitForReadyRead(50))
                return true;
        }
        return false;
    }
    // VmHWM is the process's peak resident set.
    qint64 peakKiB() { return statusKiB(QStringLiteral("/proc/%1/status").arg(process.processId()), "VmHWM:"); }
    ~Service()
    {
        // SIGTERM first, SIGKILL if the service has not exited after 5 s; the last wait collects
        // the process.
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
};

int clientSocket(int receiveBuffer)
{
    // Non-blocking UDP socket with the given receive buffer, so replies to a burst are queued
    // between reads. Binding with port 0 lets the kernel choose the local port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, Address, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

sockaddr_in serviceAddress(quint16 port)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, Address, &to.sin_addr);
    return to;
}

// Queries kept in flight, a window at a time; answered queries per second.
double answeredPerSecond(quint16 port, double seconds)
{
    const int fd = clientSocket(1 << 20);
    const sockaddr_in to = serviceAddress(port);
    // At most 32 queries wait for answers at a time.
    const int window = 32;
    int outstanding = 0;
    qint64 answered = 0;
    char buffer[2048];
    QElapsedTimer clock;
    clock.start();
    // seconds is converted to milliseconds to compare with elapsed().
    while (clock.elapsed() < seconds * 1000) {
        while (outstanding < window) {
            // A failed non-blocking send, such as on a full send buffer, ends the refill early.
            if (::sendto(fd, VersionsQuery.constData(), 2, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 2)
                break;
            ++outstanding;
        }
        pollfd wait = { fd, POLLIN, 0 };
        // Waits up to 20 ms for the first reply.
        if (::poll(&wait, 1, 20) <= 0) {
            outstanding = 0; // lost in a full buffer: start the window again
            continue;
        }
        // Reads every queued reply; each one answers one outstanding query.
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            ++answered;
            --outstanding;
        }
    }
    // For example, 300,000 answered in 3,000 ms gives 100,000 /s.
    const double rate = answered * 1000.0 / clock.elapsed();
    ::close(fd);
    return rate;
}

struct Flood {
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    qint64 replies = 0;
};

// `count` news queries from one source, 10,000 a second.
Flood flood(quint16 port, int count)
{
    // An 8 MiB receive buffer holds the replies that pile up during each 10 ms pause.
    const int fd = clientSocket(8 << 20);
    const sockaddr_in to = serviceAddress(port);
    Flood result;
    char buffer[4096];
    const auto drain = [&]() {
        ssize_t n;
        // Stops when recv fails, which happens once the queue is empty. Zero-length datagrams
        // still count as replies.
        while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
            result.bytesOut += n;
            ++result.replies;
        }
    };
    // 100 queries every 10 ms, about 10,000 a second not counting send time; 20,000 queries make
    // 200 batches.
    for (int sent = 0; sent < count; sent += 100) {
        for (int i = 0; i < 100; ++i) {
            if (::sendto(fd, NewsQuery.constData(), 2, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 2)
                result.bytesIn += 2;
        }
        QThread::usleep(10000);
        drain();
    }
    pollfd wait = { fd, POLLIN, 0 };
    // After the last batch, keeps reading until 300 ms pass with nothing arriving.
    while (::poll(&wait, 1, 300) > 0)
        drain();
    ::close(fd);
    return result;
}

QByteArray config(quint16 versionPort, quint16 bannerPort, const QByteArray& limits)
{
    // limits is appended as it is, so it must carry its own line ends.
    return "[service]\naddresses = " + QByteArray(Address) + "\nversion-port = "
        + QByteArray::number(versionPort) + "\nbanner-port = " + QByteArray::number(bannerPort)
        + "\n[replies]\nversions = 100#3.0.1,101#3.1-beta,102\nnews-file = news.txt\n"
          "banner = http://b/i.png,http://b/\n[limits]\n" + limits;
}

bool write(const QString& path, const QByteArray& data)
{
    QFile file(path);
    // True only if every byte was written.
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = app.arguments().value(1, QStringLiteral("3")).toDouble();
    QTemporaryDir dir;
    const QByteArray news(1008, 'n'); // the size measured on the reference service
    if (!dir.isValid() || !write(dir.filePath(QStringLiteral("news.txt")), news))
        return 1;
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    // Opened once and read again after seek(0) at the end, for the load after the runs.
    loadavg.open(QIODevice::ReadOnly);
    std::printf("load before: %s", loadavg.readAll().constData());

    struct Run {
        const char* name;
        QByteArray limits; // empty: the reference service on its command line
        double rate = 0;
    };
    // The order matters: runs[0] is the reference that each ratio divides by, and runs[1] is
    // checked against the goal.
    Run runs[] = {
        { "reference service, a log line per datagram (today)", QByteArray() },
        { "configured, limiting off", "rate = 0\n" },
        { "configured, limiter on, never limiting", "rate = 1000000\nburst = 1000000\n" },
    };
    std::printf("\n1. answered queries/s on loopback, %.0f s each\n", seconds);
    for (Run& run : runs) {
        Service service;
        // Every run gets its own fresh ports.
        service.versionPort = freeUdpPort();
        const quint16 bannerPort = freeUdpPort();
        QStringList args;
        // Empty limits selects the reference service's command-line form.
        if (run.limits.isEmpty()) {
            args << "--address" << Address << "--version-port" << QString::number(service.versionPort)
                 << "--banner-port" << QString::number(bannerPort) << "--versions"
                 << "100#3.0.1,101#3.1-beta,102" << "--news" << QString::fromLatin1(news) << "--log-queries";
            QFile log(dir.filePath(QStringLiteral("reference.log")));
            service.process.setStandardErrorFile(log.fileName());
        } else {
            const QString path = dir.filePath(QStringLiteral("service.ini"));
            write(path, config(service.versionPort, bannerPort, run.limits));
            args << "--config" << path;
        }
        if (!service.start(args)) {
            std::fprintf(stderr, "the service did not start\n");
            return 1;
        }
        run.rate = answeredPerSecond(service.versionPort, seconds);
        // The first run divides by its own rate, so it prints 1.00.
        std::printf("  %-55s %9.0f /s  (%.2f x today)\n", run.name, run.rate, run.rate / runs[0].rate);
    }
    std::printf("  goal: limiting off >= 100000 /s: %s\n", runs[1].rate >= 100000 ? "met" : "NOT met");

    std::printf("\n2. one source floods news queries (%d-byte reply), 20000 queries at 10000/s\n",
                int(news.size()));
    const QByteArray limitedRuns[] = { "rate = 0\n", "rate = 5\nburst = 10\nmax-prefixes = 100000\n" };
    qint64 servicePeak = 0;
    for (const QByteArray& limits : limitedRuns) {
        Service service;
        service.versionPort = freeUdpPort();
        const quint16 bannerPort = freeUdpPort();
        const QString path = dir.filePath(QStringLiteral("service.ini"));
        write(path, config(service.versionPort, bannerPort, limits));
        if (!service.start({ QStringLiteral("--config"), path }))
            return 1;
        // The start's probe took one token: this is the burst's remainder.
        const Flood result = flood(service.versionPort, 20000);
        // Compares the whole limits text to tell the two runs apart.
        const bool limiting = limits != "rate = 0\n";
        // Subtracts nine replies' worth of news: 9 × 1008 = 9072 bytes.
        const qint64 pastBurst = std::max<qint64>(0, result.bytesOut - (limiting ? 9 * news.size() : 0));
        std::printf("  %-18s replies %6lld  bytes in %7lld  out %9lld  out/in %7.3f  past the burst %7.3f%s\n",
                    limiting ? "rate 5/s, burst 10" : "limiting off", result.replies, result.bytesIn,
                    result.bytesOut, double(result.bytesOut) / result.bytesIn,
                    double(pastBurst) / result.bytesIn,
                    limiting ? (double(pastBurst) / result.bytesIn <= 1.0 ? "  (goal <= 1.0 met)" : "  (goal NOT met)") : "");
        // Read while the service still runs, after the limited flood.
        if (limiting)
            servicePeak = service.peakKiB();
    }

    std::printf("\n3. memory\n");
    std::printf("  service peak (VmHWM), table of 100000 prefixes: %.1f MiB (goal < 32 MiB: %s)\n",
                servicePeak / 1024.0, servicePeak > 0 && servicePeak < 32 * 1024 ? "met" : "NOT met");
    RateLimiter::Limits limits;
    limits.maxPrefixes = 100000;
    // Resident size before and after the constructor shows what the table takes before any query.
    const qint64 before = statusKiB(QStringLiteral("/proc/self/status"), "VmRSS:");
    RateLimiter limiter(limits);
    const qint64 allocated = statusKiB(QStringLiteral("/proc/self/status"), "VmRSS:");
    for (const int prefixes : { 100000, 1000000 }) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < prefixes; ++i)
            limiter.allowIPv4(quint32(0x0b000000) + (quint32(i) << 8), i / 1000);
        const qint64 after = statusKiB(QStringLiteral("/proc/self/status"), "VmRSS:");
        std::printf("  limiter fed %7d distinct /24 prefixes: table %.1f MiB, tracked %d, resident growth "
                    "after the table %lld KiB, %.0f ns a query\n",
                    prefixes, limiter.tableBytes() / 1048576.0, limiter.trackedPrefixes(),
                    after - allocated, clock.nsecsElapsed() / double(prefixes));
    }
    // Growth from constructing the limiter alone, before the feeding loops.
    std::printf("  (the table itself: %lld KiB resident from the start)\n", allocated - before);
    loadavg.seek(0);
    std::printf("\nload after: %s", loadavg.readAll().constData());
    return 0;
}
