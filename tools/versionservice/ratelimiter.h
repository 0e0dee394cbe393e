// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QHostAddress>
#include <QtGlobal>

#include <vector>

// Response rate limiting per source prefix: a token bucket for each /24
// (IPv4) or /56 (IPv6) by default. The table of prefixes has a fixed size,
// allocated up front, so a flood from random sources cannot grow it: when it
// is full, the prefix seen least recently among a few candidates gives way.
class RateLimiter
{
public:
    struct Limits {
        double rate = 5; // replies per second and prefix
        int burst = 10;
        int ipv4PrefixLength = 24;
        int ipv6PrefixLength = 56;
        int maxPrefixes = 100000;
    };

    explicit RateLimiter(const Limits& limits);

    // True when a reply may go to source at nowMs (a monotonic clock in
    // milliseconds); takes one token from its prefix.
    bool allow(const QHostAddress& source, qint64 nowMs);
    bool allowIPv4(quint32 address, qint64 nowMs);
    bool allowIPv6(const Q_IPV6ADDR& address, qint64 nowMs);

    // Rate and burst change in place; the prefixes seen are kept.
    void setRate(double rate, int burst);
    const Limits& limits() const { return m_limits; }
    int trackedPrefixes() const { return m_tracked; }
    int capacity() const { return int(m_entries.size()); }
    qint64 tableBytes() const { return qint64(m_entries.size() * sizeof(Entry)); }

private:
    struct Entry {
        quint64 key = 0;
        qint64 lastMs = 0;
        float tokens = 0;
        quint8 family = 0; // 0: free, 4 or 6
    };

    bool allowKey(quint64 key, quint8 family, qint64 nowMs);

    Limits m_limits;
    std::vector<Entry> m_entries;
    size_t m_sets;
    quint64 m_seed;
    int m_tracked = 0;
};
