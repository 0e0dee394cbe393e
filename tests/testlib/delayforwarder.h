// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// A user's access link in userspace, for tests and benchmarks that must see
// round trips (the kernel here has no netem): TCP connections to its ports
// are forwarded to their targets with each direction delayed by a fixed time
// and all connections sharing one rate cap per direction. Byte order is kept
// per connection and an end of stream (half-close) is passed on after the
// same delay. Runs on a thread of its own; the destructor stops it and closes
// every connection, also when a test fails.
//
//   DelayForwarder link("127.0.37.1", 25, 100'000'000 / 8);   // 50 ms round trip, 100 Mbit/s
//   const quint16 port = link.addRoute(mirror.address(), mirror.port());
//   QVERIFY2(link.start(), qPrintable(link.errorString()));
class DelayForwarder
{
public:
    // Only loopback addresses. bytesPerSecond 0: no cap.
    DelayForwarder(const QString& address, int oneWayDelayMs, qint64 bytesPerSecond);
    ~DelayForwarder();
    DelayForwarder(const DelayForwarder&) = delete;
    DelayForwarder& operator=(const DelayForwarder&) = delete;

    // Before start(): listens on a free port of address and forwards every
    // connection to target:targetPort; returns that port, 0 on failure.
    quint16 addRoute(const QString& targetAddress, quint16 targetPort);
    bool start();
    void stop();
    QString errorString() const { return m_error; }
    QString address() const { return m_address; }

    // Bytes delivered towards the clients and towards the targets so far.
    qint64 bytesDown() const { return m_bytesDown.load(); }
    qint64 bytesUp() const { return m_bytesUp.load(); }
    // Connections accepted so far.
    int connectionCount() const { return m_connections.load(); }

private:
    struct Route
    {
        int listenFd;
        QByteArray target;
        quint16 targetPort;
    };
    void run();

    QString m_address;
    qint64 m_delayNs;
    qint64 m_rate;
    QString m_error;
    std::vector<Route> m_routes;
    int m_stopFd;
    std::thread m_thread;
    std::atomic<qint64> m_bytesDown{0};
    std::atomic<qint64> m_bytesUp{0};
    std::atomic<int> m_connections{0};
};
