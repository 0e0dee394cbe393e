// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/versionservice/ratelimiter.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {
// Each prefix may sit in one of this many slots of its set: enough that a
// busy prefix is rarely pushed out, few enough that a look-up stays cheap.
const size_t Ways = 8;

quint64 mix(quint64 x)
{
    // splitmix64's finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}
}

RateLimiter::RateLimiter(const Limits& limits)
    : m_limits(limits)
    , m_sets(std::max<size_t>(1, (size_t(std::max(limits.maxPrefixes, 1)) + Ways - 1) / Ways))
    // A secret seed, so no one can aim many prefixes at one set from outside.
    , m_seed(QRandomGenerator::system()->generate64())
{
    // Value-initialised: the whole table is resident from the start, so the
    // service's memory does not grow under a flood.
    m_entries.resize(m_sets * Ways);
}

void RateLimiter::setRate(double rate, int burst)
{
    m_limits.rate = rate;
    m_limits.burst = burst;
}

bool RateLimiter::allow(const QHostAddress& source, qint64 nowMs)
{
    bool isIPv4 = false;
    const quint32 ipv4 = source.toIPv4Address(&isIPv4);
    if (isIPv4)
        return allowIPv4(ipv4, nowMs);
    return allowIPv6(source.toIPv6Address(), nowMs);
}

bool RateLimiter::allowIPv4(quint32 address, qint64 nowMs)
{
    const int length = m_limits.ipv4PrefixLength;
    const quint32 mask = length <= 0 ? 0 : ~quint32(0) << (32 - length);
    return allowKey(address & mask, 4, nowMs);
}

bool RateLimiter::allowIPv6(const Q_IPV6ADDR& address, qint64 nowMs)
{
    quint64 high = 0;
    for (int i = 0; i < 8; ++i)
        high = (high << 8) | address[i];
    const int length = m_limits.ipv6PrefixLength;
    const quint64 mask = length <= 0 ? 0 : ~quint64(0) << (64 - length);
    return allowKey(high & mask, 6, nowMs);
}

bool RateLimiter::allowKey(quint64 key, quint8 family, qint64 nowMs)
{
    const size_t set = mix(key ^ m_seed ^ (quint64(family) << 56)) % m_sets;
    Entry* const first = &m_entries[set * Ways];
    Entry* victim = nullptr;
    for (Entry* entry = first; entry != first + Ways; ++entry) {
        if (entry->family == family && entry->key == key) {
            const qint64 elapsed = std::max<qint64>(0, nowMs - entry->lastMs);
            entry->lastMs = nowMs;
            entry->tokens = float(std::min<double>(m_limits.burst,
                                                   entry->tokens + elapsed * m_limits.rate / 1000.0));
            if (entry->tokens < 1)
                return false;
            entry->tokens -= 1;
            return true;
        }
        if (!victim || (victim->family != 0 && (entry->family == 0 || entry->lastMs < victim->lastMs)))
            victim = entry;
    }
    if (victim->family == 0)
        ++m_tracked;
    victim->key = key;
    victim->family = family;
    victim->lastMs = nowMs;
    victim->tokens = float(m_limits.burst - 1);
    return m_limits.burst >= 1;
}
