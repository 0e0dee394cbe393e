// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tools/versionservice/ratelimiter.h"
#include "tools/versionservice/serviceconfig.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <memory>

class QSocketNotifier;

// The UDP sockets of the update service and their answers:
//   version port: 0x33 0x00 -> version list, 0x2A 0x00 -> news
//   banner port:  0x01 0x01 -> "image URL,click URL"
// Anything else is ignored. Replies over a source prefix's rate are dropped.
class UpdateService : public QObject
{
    Q_OBJECT
public:
    struct Counters {
        quint64 versions = 0;
        quint64 news = 0;
        quint64 banner = 0;
        quint64 malformed = 0; // unknown, wrong size or on the wrong port
        quint64 answered = 0;
        quint64 limited = 0;
        quint64 bytesIn = 0;
        quint64 bytesOut = 0;
    };

    explicit UpdateService(QObject* parent = nullptr);
    ~UpdateService() override;

    // One stderr line per datagram, for debugging only.
    void setLogQueries(bool on) { m_logQueries = on; }

    // Binds what config lists and takes its answers and limits, keeping the
    // sockets it already has for addresses and ports that stay. When a socket
    // cannot be bound nothing changes, and *error says which and why.
    bool apply(const ServiceConfig& config, QString* error);

    // The counts since the last line, as one line on stderr; then zero.
    void logCounters();
    const Counters& counters() const { return m_counters; }

private:
    struct Endpoint {
        QHostAddress address;
        quint16 port;
        int fd;
        QSocketNotifier* notifier;
    };

    void handle(const Endpoint& endpoint);
    static void close(const Endpoint& endpoint);

    ServiceConfig m_config;
    std::unique_ptr<RateLimiter> m_limiter;
    QList<Endpoint> m_endpoints;
    Counters m_counters;
    QElapsedTimer m_clock;
    QElapsedTimer m_sinceCounters;
    QTimer m_countersTimer;
    bool m_logQueries = false;
};
