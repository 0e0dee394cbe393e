// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/delayforwarder.h"

#include <QElapsedTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const kAddress = "127.0.37.1";

sockaddr_in addressOf(quint16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, kAddress, &sa.sin_addr);
    return sa;
}

// Accepts connections and sends each one back what it received, after the
// client's end of stream (so the reply exists only if the half-close came
// through), then closes it.
class EchoAfterEnd
{
public:
    EchoAfterEnd()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = addressOf(0);
        socklen_t length = sizeof sa;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(m_fd, 16) != 0
            || getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
            qFatal("echo server cannot listen");
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int c = accept(m_fd, nullptr, nullptr);
                if (c < 0 || m_stop)
                    break;
                m_workers.emplace_back([c] {
                    std::vector<char> got;
                    char buffer[65536];
                    for (ssize_t n; (n = read(c, buffer, sizeof buffer)) > 0;)
                        got.insert(got.end(), buffer, buffer + n);
                    for (size_t at = 0; at < got.size();) {
                        const ssize_t n = send(c, got.data() + at, got.size() - at, MSG_NOSIGNAL);
                        if (n <= 0)
                            break;
                        at += size_t(n);
                    }
                    close(c);
                });
            }
        });
    }
    ~EchoAfterEnd()
    {
        m_stop = true;
        // Wakes the accept.
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in sa = addressOf(m_port);
        ::connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        close(c);
        m_thread.join();
        for (std::thread& worker : m_workers)
            worker.join();
        close(m_fd);
    }
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_workers;
};

QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + seed * 7 + i / 251) & 0xff);
    return data;
}

// Sends data through port, half-closes, and reads until the end of stream:
// what came back, or an empty array after an error.
QByteArray exchange(quint16 port, const QByteArray& data)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = addressOf(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return {};
    }
    for (qsizetype at = 0; at < data.size();) {
        const ssize_t n = send(fd, data.constData() + at, size_t(data.size() - at), MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return {};
        }
        at += n;
    }
    shutdown(fd, SHUT_WR);
    QByteArray got;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        got.append(buffer, n);
    close(fd);
    return got;
}

} // namespace

class TestDelayForwarder : public QObject
{
    Q_OBJECT
private slots:
    void passesBytesInOrderAndTheEnd_data();
    void passesBytesInOrderAndTheEnd();
    void connectionsShareTheRateCap();
    void refusedTargetClosesTheClient();
};

void TestDelayForwarder::passesBytesInOrderAndTheEnd_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<int>("size");
    QTest::newRow("one byte, 100 ms each way") << 100 << qint64(0) << 1;
    QTest::newRow("empty stream") << 20 << qint64(0) << 0;
    QTest::newRow("3 MiB at 16 MiB/s") << 10 << qint64(16 << 20) << (3 << 20);
}

// The reply is the request echoed after its end: order, both directions and
// the half-close in one. Only lower bounds on time are asserted: the link's
// delay and rate make them certain, while a loaded machine only adds time.
void TestDelayForwarder::passesBytesInOrderAndTheEnd()
{
    QFETCH(int, delayMs);
    QFETCH(qint64, rate);
    QFETCH(int, size);
    EchoAfterEnd echo;
    DelayForwarder link(kAddress, delayMs, rate);
    const quint16 port = link.addRoute(kAddress, echo.port());
    QVERIFY2(port != 0 && link.start(), qPrintable(link.errorString()));
    const QByteArray data = pattern(size, size);
    QElapsedTimer timer;
    timer.start();
    const QByteArray got = exchange(port, data);
    const qint64 elapsedMs = timer.elapsed();
    QCOMPARE(got.size(), data.size());
    QVERIFY(got == data);
    // There and back, and each direction carries the bytes at the rate.
    qint64 leastMs = 2 * delayMs;
    if (rate > 0)
        leastMs += 2 * qint64(size) * 1000 / rate;
    QVERIFY2(elapsedMs >= leastMs - 2, qPrintable(QString("%1 ms, at least %2 expected").arg(elapsedMs).arg(leastMs)));
    QVERIFY2(elapsedMs < leastMs + 20000, qPrintable(QString("%1 ms").arg(elapsedMs)));
    QCOMPARE(link.bytesUp(), qint64(size));
    QCOMPARE(link.bytesDown(), qint64(size));
}

// Four connections at once through one cap take four times one's bytes at
// that rate: a cap per connection would let them finish in a quarter of that.
void TestDelayForwarder::connectionsShareTheRateCap()
{
    EchoAfterEnd echo;
    const qint64 rate = 8 << 20;
    const int size = 1 << 20;
    DelayForwarder link(kAddress, 1, rate);
    const quint16 port = link.addRoute(kAddress, echo.port());
    QVERIFY2(port != 0 && link.start(), qPrintable(link.errorString()));
    QElapsedTimer timer;
    timer.start();
    std::vector<QByteArray> sent, got(4);
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        sent.push_back(pattern(size, i));
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&, i] { got[size_t(i)] = exchange(port, sent[size_t(i)]); });
    for (std::thread& client : clients)
        client.join();
    const qint64 elapsedMs = timer.elapsed();
    for (int i = 0; i < 4; ++i)
        QVERIFY2(got[size_t(i)] == sent[size_t(i)], qPrintable(QString("connection %1").arg(i)));
    QCOMPARE(link.connectionCount(), 4);
    const qint64 leastMs = 4 * qint64(size) * 1000 / rate;
    QVERIFY2(elapsedMs >= leastMs - 2, qPrintable(QString("%1 ms, at least %2 expected").arg(elapsedMs).arg(leastMs)));
}

void TestDelayForwarder::refusedTargetClosesTheClient()
{
    // A port nothing listens on: found free and closed again.
    quint16 closedPort = 0;
    {
        EchoAfterEnd probe;
        closedPort = probe.port();
    }
    DelayForwarder link(kAddress, 5, 0);
    const quint16 port = link.addRoute(kAddress, closedPort);
    QVERIFY2(port != 0 && link.start(), qPrintable(link.errorString()));
    QCOMPARE(exchange(port, "hello"), QByteArray());
}

QTEST_GUILESS_MAIN(TestDelayForwarder)
#include "tst_delayforwarder.moc"
