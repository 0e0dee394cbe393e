// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// What one small file costs on plain HTTP/1.1, by transport: files of 4 KiB
// from nginx on loopback, each written to a file of its own and hashed (MD5),
// by
//   - Qt's QNetworkAccessManager, as the updater fetched files before, with
//     `connections` requests in flight;
//   - the updater's KeepAliveAccessManager, the same way;
//   - plain QTcpSockets in the event-loop thread, keep-alive, one request at
//     a time on each of `connections` sockets (Content-Length answers only:
//     a measuring tool, not a client);
//   - curl, one request after another on one connection (bench_update's
//     baseline).
// Wall and CPU time (the process's, Qt's network thread included; curl's as
// a child), best of the rounds, and the CPU per file. For the choice of the
// bulk transfers' transport: bench_update's 5,000-file case against curl.
//
// Usage: bench_transport [files [connections [rounds [dir]]]]
//        (defaults 5000 6 3, the system temp dir)
#include "benchsupport.h"
#include "download/keepalivemanager.h"
#include "testlib/nginxmirror.h"
#include "testlib/testfiles.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <sys/resource.h>


namespace {

// Loopback address the mirror listens on. The socket side also sends it as the Host header and
// connects to it directly, so all three uses must name the same address.
const char* const kAddress = "127.0.6.21";

// RUSAGE_SELF or RUSAGE_CHILDREN.
qint64 cpuNs(int who)
{
    rusage usage{};
    // RUSAGE_CHILDREN only counts children that have already been waited for, so fetchWithCurl
    // reads it again after curl has finished.
    getrusage(who, &usage);
    return cpuTimeNs(usage);
}

// Best round of one side; negative: none yet.
struct Result
{
    // Both are in nanoseconds: wall time from QElapsedTimer, CPU time from getrusage.
    qint64 wallNs = -1;
    qint64 cpuNs = -1;
};

// Each side stores file i (from 0) as out/f<i> and reports its MD5 here.
class Sink
{
public:
    // m_sums is sized to the file count up front, so store can fill entries in whatever order
    // replies complete. An entry that is never stored stays empty and makes the comparison in main
    // fail.
    Sink(const QString& out, int files)
        : m_out(out)
        , m_sums(files)
    {
    }
    void store(int index, const QByteArray& body)
    {
        QFile file(QString("%1/f%2").arg(m_out).arg(index));
        // If the open fails, the write is skipped but the MD5 is still recorded, so the check in
        // main covers the bytes received, not what reached the disk.
        if (file.open(QIODevice::WriteOnly))
            file.write(body);
        m_sums[index] = QCryptographicHash::hash(body, QCryptographicHash::Md5);
        // This counts calls, not distinct indices.
        ++m_done;
    }
    int done() const { return m_done; }
    const std::vector<QByteArray>& sums() const { return m_sums; }

private:
    QString m_out;
    std::vector<QByteArray> m_sums;
    int m_done = 0;
};

QString remotePath(int index)
{
    // The same path serves as the URL path and, in main, as the location below the mirror root.
    // For example, index 7 gives "/files/f7", served from work/mirror/files/f7.
    return QString("/files/f%1").arg(index);
}

void fetchWithManager(QNetworkAccessManager& manager, const NginxMirror& nginx, int files, int connections,
                      Sink& sink)
{
    // Keeps up to `connections` requests in flight. That many are started, and each finished reply
    // stores its body and starts the next, until the sink holds every file. The manager itself
    // decides how many sockets carry them.
    QEventLoop loop;
    int next = 0;
    // ask is a std::function so the finished handler can call it again through the reference
    // capture; a plain lambda cannot name itself.
    std::function<void()> ask = [&] {
        if (next >= files)
            return;
        const int index = next++;
        QNetworkRequest request(QUrl(nginx.baseUrl() + remotePath(index)));
        // A redirect is not followed: its body would be stored as it is and fail the checksum
        // check.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = manager.get(request);
        // reply and index are captured by value because the outer call's locals are gone by the
        // time finished fires.
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply, index] {
            sink.store(index, reply->readAll());
            // deleteLater, not delete, because the reply is still inside its finished emission.
            reply->deleteLater();
            // Once every file is stored, next already equals files, so the ask() that follows does
            // nothing.
            if (sink.done() == files)
                loop.quit();
            ask();
        });
    };
    // If there are fewer files than connections, the extra calls return at once.
    for (int i = 0; i < connections; ++i)
        ask();
    loop.exec();
}

void fetchWithSockets(const NginxMirror& nginx, int files, int connections, Sink& sink)
{
    // Connections are held by unique_ptr so the addresses captured by the lambdas stay fixed while
    // the vector grows.
    struct Connection
    {
        QTcpSocket socket;
        QByteArray buffer;
        // The file whose response this socket is awaiting; -1 until its first request.
        int index = -1;
    };
    std::vector<std::unique_ptr<Connection>> sockets;
    QEventLoop loop;
    int next = 0;
    const auto ask = [&](Connection* c) {
        if (next >= files)
            return;
        c->index = next++;
        // There is no "Connection: close", so nginx keeps the socket open for the next request.
        c->socket.write("GET " + remotePath(c->index).toLatin1() + " HTTP/1.1\r\nHost: " + kAddress + "\r\n\r\n");
    };
    for (int i = 0; i < connections; ++i) {
        sockets.push_back(std::make_unique<Connection>());
        Connection* c = sockets.back().get();
        QObject::connect(&c->socket, &QTcpSocket::connected, &loop, [&, c] { ask(c); });
        QObject::connect(&c->socket, &QTcpSocket::readyRead, &loop, [&, c] {
            // Data arrives in pieces; the buffer keeps any partial response until the rest comes.
            c->buffer += c->socket.readAll();
            for (;;) {
                // Parses as many complete responses as the buffer holds, and returns to wait for
                // more data as soon as the header or the body is incomplete.
                const qsizetype headerEnd = c->buffer.indexOf("\r\n\r\n");
                const qsizetype length = c->buffer.indexOf("\r\nContent-Length: ");
                // The match is exact and case-sensitive. A match past the end of the header does
                // not belong to this response's header.
                if (headerEnd < 0 || length < 0 || length > headerEnd)
                    return;
                // 18 is the length of "\r\nContent-Length: ".
                const qsizetype valueAt = length + 18;
                // For example, "...\r\nContent-Length: 4096\r\n..." yields "4096", which becomes
                // 4096.
                const qint64 bodySize = c->buffer.mid(valueAt, c->buffer.indexOf("\r\n", valueAt) - valueAt).toLongLong();
                // The response is complete only when the buffer holds the header, the 4-byte blank
                // line and bodySize bytes of body.
                if (c->buffer.size() < headerEnd + 4 + bodySize)
                    return;
                sink.store(c->index, c->buffer.mid(headerEnd + 4, bodySize));
                // Only this response is removed; any bytes of a later one stay in the buffer.
                c->buffer.remove(0, headerEnd + 4 + bodySize);
                if (sink.done() == files) {
                    loop.quit();
                    return;
                }
                ask(c);
            }
        });
        c->socket.connectToHost(kAddress, nginx.port());
    }
    loop.exec();
}

// curl writes the files; they are hashed after it, as md5sum -c would.
bool fetchWithCurl(const NginxMirror& nginx, const QString& work, int files, Sink& sink, qint64& cpu)
{
    // One config file lists every url/output pair, so a single curl process fetches all the files
    // over one connection.
    QFile config(work + "/curl.conf");
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (int i = 0; i < files; ++i)
        config.write(QString("url = \"%1%2\"\noutput = \"%3/curl/f%4\"\n")
                         .arg(nginx.baseUrl(), remotePath(i), work)
                         .arg(i)
                         .toUtf8());
    config.close();
    const qint64 before = cpuNs(RUSAGE_CHILDREN);
    QProcess curl;
    // --fail turns HTTP errors into a nonzero exit; --create-dirs makes work/curl, which main
    // removes before each side.
    curl.start("curl", {"--silent", "--fail", "--create-dirs", "--config", config.fileName()});
    // Waits up to 600 s. A timeout or a nonzero exit fails the side.
    if (!curl.waitForFinished(600000) || curl.exitCode() != 0)
        return false;
    cpu = cpuNs(RUSAGE_CHILDREN) - before;
    // Reading and hashing happen in this process, so main adds this CPU time through RUSAGE_SELF
    // on top of curl's own time.
    for (int i = 0; i < files; ++i) {
        QFile file(QString("%1/curl/f%2").arg(work).arg(i));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        sink.store(i, file.readAll());
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // toInt gives 0 for text that is not a number, and the check below rejects it.
    const int files = args.size() > 1 ? args.at(1).toInt() : 5000;
    const int connections = args.size() > 2 ? args.at(2).toInt() : 6;
    const int rounds = args.size() > 3 ? args.at(3).toInt() : 3;
    // An empty template puts the directory in the system temp dir.
    QTemporaryDir work(args.size() > 4 ? args.at(4) + "/transport-bench-XXXXXX" : QString());
    if (files <= 0 || connections <= 0 || rounds <= 0 || !work.isValid()) {
        std::fprintf(stderr, "usage: bench_transport [files [connections [rounds [dir]]]]\n");
        return 1;
    }
    std::vector<QByteArray> expected;
    for (int i = 0; i < files; ++i) {
        const QByteArray body = noise(4096, quint32(i));
        expected.push_back(QCryptographicHash::hash(body, QCryptographicHash::Md5));
        // Stored below mirror/files/f<i>, which matches remotePath and the nginx root given below.
        if (!writeFile(work.filePath("mirror" + remotePath(i)), body))
            return 1;
    }
    NginxMirror nginx(kAddress);
    if (!nginx.start(work.filePath("mirror"))) {
        std::fprintf(stderr, "%s\n", qPrintable(nginx.errorString()));
        return 1;
    }
    std::printf("%d files of 4 KiB, %d connections, %d rounds, load %s\n", files, connections, rounds,
                qPrintable(loadAverage()));

    // The position of each name is its side number in the loop: 0 Qt's manager, 1 sockets, 2 curl,
    // 3 KeepAliveAccessManager. The last table column divides by side 1.
    const QStringList names{"QNetworkAccessManager", "QTcpSocket", "curl, one connection", "KeepAliveAccessManager"};
    std::vector<Result> results(names.size());
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < names.size(); ++side) {
            const QString out = work.filePath(QString("out%1").arg(side));
            // Outputs from earlier rounds are removed, so every side writes new files each round.
            QDir(out).removeRecursively();
            QDir(work.filePath("curl")).removeRecursively();
            QDir().mkpath(out);
            Sink sink(out, files);
            QElapsedTimer timer;
            timer.start();
            const qint64 cpuBefore = cpuNs(RUSAGE_SELF);
            // cpu starts with curl's child time (0 for the other sides); the process's own time is
            // added after the run.
            qint64 cpu = 0;
            if (side == 0) {
                // A new manager each round, so no connection from an earlier round is reused.
                QNetworkAccessManager manager;
                fetchWithManager(manager, nginx, files, connections, sink);
            } else if (side == 3) {
                KeepAliveAccessManager manager;
                fetchWithManager(manager, nginx, files, connections, sink);
            } else if (side == 1) {
                fetchWithSockets(nginx, files, connections, sink);
            } else if (!fetchWithCurl(nginx, work.path(), files, sink, cpu)) {
                std::fprintf(stderr, "curl failed\n");
                return 1;
            }
            const qint64 wall = timer.nsecsElapsed();
            cpu += cpuNs(RUSAGE_SELF) - cpuBefore;
            // Vector equality compares each MD5 in order, so a missing file (an empty entry) or a
            // wrong body fails the run.
            if (sink.sums() != expected) {
                std::fprintf(stderr, "%s: wrong files\n", qPrintable(names.at(side)));
                return 1;
            }
            keepBest(results[side].wallNs, wall);
            keepBest(results[side].cpuNs, cpu);
            std::printf("  round %d, %s: %.3f s, CPU %.3f s\n", round, qPrintable(names.at(side)), wall / 1e9,
                        cpu / 1e9);
            // Flushed so progress shows even when stdout is a pipe.
            std::fflush(stdout);
        }
    }
    std::printf("\nBest round of each. Load after: %s\n\n", qPrintable(loadAverage()));
    std::printf("| transport | wall s | CPU s | CPU per file ms | CPU against QTcpSocket |\n|---|---:|---:|---:|---:|\n");
    for (int side = 0; side < names.size(); ++side)
        std::printf("| %s | %.3f | %.3f | %.3f | %.1f |\n", qPrintable(names.at(side)), results[side].wallNs / 1e9,
                    results[side].cpuNs / 1e9, results[side].cpuNs / 1e6 / files,
                    double(results[side].cpuNs) / results[1].cpuNs);
    return 0;
}
