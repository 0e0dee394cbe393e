// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/versionservice/ratelimiter.h"

#include <QFile>
#include <QtTest>

namespace {

RateLimiter::Limits limits(double rate, int burst, int maxPrefixes = 1000)
{
    RateLimiter::Limits result;
    result.rate = rate;
    result.burst = burst;
    result.maxPrefixes = maxPrefixes;
    return result;
}

int allowed(RateLimiter& limiter, const QHostAddress& source, int queries, qint64 nowMs)
{
    int count = 0;
    for (int i = 0; i < queries; ++i)
        count += limiter.allow(source, nowMs) ? 1 : 0;
    return count;
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

class TestRateLimiter : public QObject
{
    Q_OBJECT
private slots:
    void bucket_data();
    void bucket();
    void prefixes_data();
    void prefixes();
    void floodFromDistinctPrefixesStaysBounded();
};

// Queries at two moments from one source: the burst, then the rate, and
// never more than the burst however long the pause.
void TestRateLimiter::bucket_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("burst");
    QTest::addColumn<qint64>("pauseMs");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");

    QTest::newRow("burst cut, then 5 a second") << 5.0 << 10 << qint64(1000) << 10 << 5;
    QTest::newRow("a fifth of a second earns one") << 5.0 << 10 << qint64(200) << 10 << 1;
    QTest::newRow("a long pause refills only the burst") << 5.0 << 10 << qint64(3600000) << 10 << 10;
    QTest::newRow("fractional rate") << 0.5 << 2 << qint64(4000) << 2 << 2;
    QTest::newRow("burst of one") << 1.0 << 1 << qint64(999) << 1 << 0;
}

void TestRateLimiter::bucket()
{
    QFETCH(double, rate);
    QFETCH(int, burst);
    QFETCH(qint64, pauseMs);
    QFETCH(int, first);
    QFETCH(int, second);

    RateLimiter limiter(limits(rate, burst));
    const QHostAddress source(QStringLiteral("198.51.100.7"));
    QCOMPARE(allowed(limiter, source, 100, 5000), first);
    QCOMPARE(allowed(limiter, source, 100, 5000 + pauseMs), second);
}

// Two sources share a bucket exactly when they are in one prefix.
void TestRateLimiter::prefixes_data()
{
    QTest::addColumn<int>("ipv4Prefix");
    QTest::addColumn<int>("ipv6Prefix");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("shared");

    QTest::newRow("same /24") << 24 << 56 << "192.0.2.1" << "192.0.2.254" << true;
    QTest::newRow("next /24") << 24 << 56 << "192.0.2.1" << "192.0.3.1" << false;
    QTest::newRow("/32 apart") << 32 << 56 << "192.0.2.1" << "192.0.2.2" << false;
    QTest::newRow("/16 together") << 16 << 56 << "192.0.2.1" << "192.0.200.1" << true;
    QTest::newRow("same /56") << 24 << 56 << "2001:db8:0:100::1" << "2001:db8:0:1ff:ffff::2" << true;
    QTest::newRow("next /56") << 24 << 56 << "2001:db8:0:100::1" << "2001:db8:0:200::1" << false;
    QTest::newRow("/64 apart") << 24 << 64 << "2001:db8:0:100::1" << "2001:db8:0:101::1" << false;
    QTest::newRow("/48 together") << 24 << 48 << "2001:db8:0:100::1" << "2001:db8:0:ff00::1" << true;
    QTest::newRow("IPv4-mapped is IPv4") << 24 << 56 << "::ffff:192.0.2.9" << "192.0.2.1" << true;
    // IPv4 0.0.0.0/8 and the IPv6 prefix ::/56 have the same bits.
    QTest::newRow("families apart") << 8 << 56 << "0.0.0.1" << "::1" << false;
}

void TestRateLimiter::prefixes()
{
    QFETCH(int, ipv4Prefix);
    QFETCH(int, ipv6Prefix);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, shared);

    RateLimiter::Limits settings = limits(0.001, 3);
    settings.ipv4PrefixLength = ipv4Prefix;
    settings.ipv6PrefixLength = ipv6Prefix;
    RateLimiter limiter(settings);
    QCOMPARE(allowed(limiter, QHostAddress(first), 10, 0), 3);
    QCOMPARE(allowed(limiter, QHostAddress(second), 10, 0), shared ? 0 : 3);
    QCOMPARE(limiter.trackedPrefixes(), shared ? 1 : 2);
}

// Spoofed sources from a million distinct prefixes, IPv4 and IPv6, mixed with
// one prefix that floods all along: the table keeps its size and its memory,
// and the flooding prefix stays limited although most entries are pushed out.
void TestRateLimiter::floodFromDistinctPrefixesStaysBounded()
{
    const int capacity = 100000;
    RateLimiter limiter(limits(5, 10, capacity));
    const qint64 tableBytes = limiter.tableBytes();
    QVERIFY(limiter.capacity() >= capacity);
    QVERIFY(tableBytes < 4 * 1024 * 1024);
    const qint64 residentBefore = residentKiB();

    const int sources = 1000000;
    const quint32 flooder = 0xcb007100; // 203.0.113.0/24
    int flooderAllowed = 0;
    int firstQueriesAllowed = 0;
    qint64 nowMs = 0;
    for (int i = 0; i < sources; ++i) {
        nowMs = i / 1000; // a million queries a second
        if (i % 2) {
            Q_IPV6ADDR address = {};
            address.c[0] = 0x20;
            address.c[1] = 0x01;
            address.c[4] = quint8(i >> 16);
            address.c[5] = quint8(i >> 8);
            address.c[6] = quint8(i);
            address.c[15] = 1;
            firstQueriesAllowed += limiter.allowIPv6(address, nowMs) ? 1 : 0;
        } else {
            firstQueriesAllowed += limiter.allowIPv4(quint32(0x0a000000) + (quint32(i) << 8), nowMs) ? 1 : 0;
        }
        if (i % 10 == 0)
            flooderAllowed += limiter.allowIPv4(flooder | quint32(i & 0xff), nowMs) ? 1 : 0;
    }
    // A new prefix gets its burst; the flooder its burst and the rate over
    // the second the flood lasted.
    QCOMPARE(firstQueriesAllowed, sources);
    QVERIFY2(flooderAllowed <= 10 + 5 * (nowMs / 1000 + 1), qPrintable(QString::number(flooderAllowed)));
    QCOMPARE(limiter.trackedPrefixes(), limiter.capacity());
    QCOMPARE(limiter.tableBytes(), tableBytes);
    if (residentBefore > 0)
        QVERIFY2(residentKiB() - residentBefore < 1024,
                 qPrintable(QStringLiteral("grew by %1 KiB").arg(residentKiB() - residentBefore)));
}

QTEST_GUILESS_MAIN(TestRateLimiter)
#include "tst_ratelimiter.moc"
