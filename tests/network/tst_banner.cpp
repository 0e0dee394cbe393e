// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// The banner lookup against the reference service on its own loopback address.

#include "config/configuration.h"
#include "testlib/versionserviceprocess.h"
#include "network/banner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <memory>

namespace {
const char ServiceAddress[] = "127.0.3.11";
// The form in which the service reports the lookup's request datagram; every request seen in these
// tests must equal it.
const QString BannerRequest = QStringLiteral("2009 0101");
}

class TestBanner : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void reply_data();
    void reply();
    void anyReplyEndsTheWaiting_data();
    void anyReplyEndsTheWaiting();
    void noReplyAsksTwiceThenGivesUp();
    void strayDatagramsAreIgnored_data();
    void strayDatagramsAreIgnored();
    void unresolvableHostSendsNothing();
    void parseReply_data();
    void parseReply();

private:
    void writeServer(const QString& server);
    // Sends datagram to the lookup's socket from a socket bound to address.
    void sendFrom(const QString& address, Banner& banner, const QByteArray& datagram);

    // A fresh install root for each test, so each test writes its own update.ini and none of them
    // sees another's settings.
    std::unique_ptr<QTemporaryDir> m_install;
};

void TestBanner::init()
{
    m_install.reset(new QTemporaryDir);
    QVERIFY(m_install->isValid());
    // Configuration resolves update.ini under this root, so the Banner built in each test asks the
    // server written here.
    Configuration::overrideAppRootPathForTesting(m_install->path());
    // The default server. unresolvableHostSendsNothing rewrites it with a host that cannot be
    // found.
    writeServer(ServiceAddress);
}

void TestBanner::cleanup()
{
    // The override is dropped before the directory is deleted, so no later code resolves a path
    // that no longer exists.
    Configuration::overrideAppRootPathForTesting(QString());
    m_install.reset();
}

void TestBanner::writeServer(const QString& server)
{
    // WriteOnly truncates the file, so a second call replaces the server line instead of adding
    // another.
    QFile ini(m_install->filePath("update.ini"));
    QVERIFY2(ini.open(QIODevice::WriteOnly), qPrintable(ini.fileName()));
    ini.write("[update]\nserver=" + server.toLatin1() + "\n");
}

void TestBanner::reply_data()
{
    // answer is the datagram the service sends back. accepted says whether bannerFound must fire.
    // The two URLs are the expected signal arguments.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("bannerUrl");
    QTest::addColumn<QString>("clickUrl");

    QTest::newRow("two urls") << QByteArray("http://img.example/b.png,http://click.example/?a=1")
                              << true << "http://img.example/b.png" << "http://click.example/?a=1";
    // One comma splits the reply into exactly two pieces, so two empty URLs still count as a
    // reply.
    QTest::newRow("comma alone: two empty pieces") << QByteArray(",") << true << "" << "";
    // The byte 0xe9 is expected back as Latin-1 text, not as a decoding error.
    QTest::newRow("eight-bit text") << QByteArray("http://i.example/\xe9.png,x") << true
                                    << QString::fromLatin1("http://i.example/\xe9.png") << "x";
    // The expected click URL shows the reply is cut to its first 1024 bytes: "a," takes 2 and the
    // 'c' run keeps 1022.
    QTest::newRow("cut at the read limit") << QByteArray("a," + QByteArray(2000, 'c')) << true
                                           << "a" << QString(1022, QLatin1Char('c'));
    // The second comma sits at byte 1102, past the cut, so the text that is read still holds one
    // comma and is accepted.
    QTest::newRow("second comma beyond the read limit")
        << QByteArray("a," + QByteArray(1100, 'c') + ",d") << true << "a" << QString(1022, QLatin1Char('c'));
    QTest::newRow("no comma") << QByteArray("http://img.example/b.png") << false << "" << "";
    QTest::newRow("one comma too many") << QByteArray("a,b,c") << false << "" << "";
    // An empty datagram has no comma and is rejected like any one-piece reply.
    QTest::newRow("empty datagram") << QByteArray() << false << "" << "";
}

void TestBanner::reply()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, accepted);
    QFETCH(QString, bannerUrl);
    QFETCH(QString, clickUrl);

    VersionServiceProcess service(ServiceAddress);
    // The answer is passed hex-encoded so that bytes such as 0xe9, and a 2000-byte run, reach the
    // service unchanged through the command line.
    QVERIFY(service.start(QStringList{ "--banner-hex", QString::fromLatin1(answer.toHex()) }));
    Banner banner(nullptr);
    QSignalSpy found(&banner, &Banner::bannerFound);
    // run() only sends the request. The result arrives later through bannerFound, which is why the
    // checks poll with QTRY.
    banner.run();

    // Exactly one request has to have arrived before the reply is judged.
    QTRY_COMPARE(service.datagrams().size(), 1);
    QCOMPARE(service.datagrams().first(), BannerRequest);
    if (accepted) {
        QTRY_COMPARE(found.size(), 1);
        QCOMPARE(found.first().at(0).toString(), bannerUrl);
        QCOMPARE(found.first().at(1).toString(), clickUrl);
    } else {
        // A rejected reply emits nothing that could be waited for, so a fixed wait gives a wrong
        // emission time to show up.
        QTest::qWait(500);
        QCOMPARE(found.size(), 0);
    }
}

void TestBanner::anyReplyEndsTheWaiting_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("found");

    QTest::newRow("accepted") << QByteArray("i,c") << 1;
    QTest::newRow("rejected") << QByteArray("no comma") << 0;
}

// Accepted or not, a reply means no second request follows.
void TestBanner::anyReplyEndsTheWaiting()
{
    QFETCH(QByteArray, answer);

    VersionServiceProcess service(ServiceAddress);
    QVERIFY(service.start(QStringList{ "--banner-hex", QString::fromLatin1(answer.toHex()) }));
    Banner banner(nullptr);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();
    QTRY_COMPARE(service.datagrams().size(), 1);
    // Longer than the reply time-out: a retry would have been sent by now.
    QTest::qWait(Banner::ReplyTimeoutMs + 500);
    // QTEST compares against this row's "found" column: 1 for the accepted reply, 0 for the
    // rejected one.
    QTEST(int(found.size()), "found");
    QCOMPARE(service.datagrams().size(), 1);
}

void TestBanner::noReplyAsksTwiceThenGivesUp()
{
    VersionServiceProcess service(ServiceAddress);
    QVERIFY(service.start(QStringList{ "--no-banner" }));
    Banner banner(nullptr);
    QSignalSpy found(&banner, &Banner::bannerFound);
    // The clock starts before run(), so both times count from before the first send.
    QElapsedTimer clock;
    clock.start();
    banner.run();

    QTRY_COMPARE(service.datagrams().size(), 1);
    const qint64 firstSeen = clock.elapsed();
    // The time-out of twice ReplyTimeoutMs leaves room for a retry due ReplyTimeoutMs after the
    // first request.
    QTRY_COMPARE_WITH_TIMEOUT(service.datagrams().size(), 2, 2 * Banner::ReplyTimeoutMs);
    // The first request went out after the clock started and before it was seen.
    const qint64 secondSeen = clock.elapsed();
    // The retry must come no sooner than one time-out after the start, and within the time-out
    // plus 1500 ms of the first sighting. The 1500 ms is slack for scheduling and for the polling
    // interval.
    QVERIFY2(secondSeen >= Banner::ReplyTimeoutMs && secondSeen - firstSeen < Banner::ReplyTimeoutMs + 1500,
             qPrintable(QString("requests seen at %1 and %2 ms").arg(firstSeen).arg(secondSeen)));
    QCOMPARE(service.datagrams(), QStringList({ BannerRequest, BannerRequest }));

    // Waiting past another time-out shows that no third request follows the second.
    QTest::qWait(Banner::ReplyTimeoutMs + 500);
    QCOMPARE(service.datagrams().size(), 2);
    QCOMPARE(found.size(), 0);
    // A datagram from the service's address after the lookup gave up is no reply.
    sendFrom(ServiceAddress, banner, "http://late.example/b.png,http://late.example/");
    // This gives the late datagram time to be delivered and, wrongly, to be accepted.
    QTest::qWait(300);
    QCOMPARE(found.size(), 0);
}

// Anyone can send to the lookup's socket: only the first reply from the
// service's address counts. Rows: what the service answers, and where the
// forged datagram comes from.
void TestBanner::strayDatagramsAreIgnored_data()
{
    // serviceAnswers chooses between a real banner reply and silence. forgedFrom is the source
    // address of the extra datagram.
    QTest::addColumn<bool>("serviceAnswers");
    QTest::addColumn<QString>("forgedFrom");
    QTest::addColumn<int>("found");
    // The service stays silent and the forgery comes from another address, so nothing may be
    // accepted.
    QTest::newRow("another address while waiting") << false << "127.0.3.12" << 0;
    // Even the service's own address is ignored once its first reply has been taken.
    QTest::newRow("the service's address after its reply") << true << ServiceAddress << 1;
    QTest::newRow("another address after the reply") << true << "127.0.3.12" << 1;
}

void TestBanner::strayDatagramsAreIgnored()
{
    QFETCH(bool, serviceAnswers);
    QFETCH(QString, forgedFrom);
    VersionServiceProcess service(ServiceAddress);
    QVERIFY(service.start(serviceAnswers ? QStringList{ "--banner", "http://i.example/b.png,http://c.example/" }
                                         : QStringList{ "--no-banner" }));
    Banner banner(nullptr);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();
    QTRY_COMPARE(service.datagrams().size(), 1);
    // The test waits for the genuine reply first, so the forged datagram surely arrives after it.
    if (serviceAnswers)
        QTRY_COMPARE(found.size(), 1);
    sendFrom(forgedFrom, banner, "http://evil.example/b.png,http://evil.example/");
    QTest::qWait(300);
    QTEST(int(found.size()), "found");
    if (serviceAnswers) {
        // The URLs must be the service's own, not the forged ones sent afterwards.
        QCOMPARE(found.first().at(0).toString(), QString("http://i.example/b.png"));
        QCOMPARE(found.first().at(1).toString(), QString("http://c.example/"));
    }
}

void TestBanner::sendFrom(const QString& address, Banner& banner, const QByteArray& datagram)
{
    // The lookup's socket is found among Banner's child objects; the test fails if Banner has
    // none.
    auto* target = banner.findChild<QUdpSocket*>();
    QVERIFY(target);
    // Port 0 lets the system pick a port. Only the source address matters to the lookup's check.
    QUdpSocket forger;
    QVERIFY2(forger.bind(QHostAddress(address), 0), qPrintable(forger.errorString()));
    // The datagram goes to the lookup's own port on 127.0.0.1. The comparison confirms it was
    // written in full.
    QCOMPARE(forger.writeDatagram(datagram, QHostAddress(QStringLiteral("127.0.0.1")), target->localPort()),
             qint64(datagram.size()));
}

void TestBanner::unresolvableHostSendsNothing()
{
    // The .invalid top-level domain is reserved and never resolves.
    writeServer("no-such-host.invalid");
    VersionServiceProcess service(ServiceAddress);
    // The service runs anyway, so any request that did get out would be recorded.
    QVERIFY(service.start(QStringList{ "--banner", "a,b" }));
    Banner banner(nullptr);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();
    // No event marks that nothing happened, so a fixed wait stands in for polling.
    QTest::qWait(1000);
    QCOMPARE(service.datagrams().size(), 0);
    QCOMPARE(found.size(), 0);
}

void TestBanner::parseReply_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("bannerUrl");
    QTest::addColumn<QString>("clickUrl");

    QTest::newRow("two pieces") << QByteArray("i,c") << true << "i" << "c";
    QTest::newRow("empty first") << QByteArray(",c") << true << "" << "c";
    QTest::newRow("empty second") << QByteArray("i,") << true << "i" << "";
    // The explicit length keeps the NUL, and the expected banner URL keeps it too. Parsing
    // therefore uses the whole datagram, not the text up to the first NUL.
    QTest::newRow("nul inside") << QByteArray("i\0x,c", 5) << true << QString::fromLatin1("i\0x", 3) << "c";
    QTest::newRow("three pieces") << QByteArray(",,") << false << "" << "";
    QTest::newRow("one piece") << QByteArray("ic") << false << "" << "";
}

void TestBanner::parseReply()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, accepted);
    // The sentinels show that a rejected datagram leaves both outputs unchanged.
    QString bannerUrl = "untouched";
    QString clickUrl = "untouched";
    QCOMPARE(Banner::parseReply(datagram, bannerUrl, clickUrl), accepted);
    if (accepted) {
        QTEST(bannerUrl, "bannerUrl");
        QTEST(clickUrl, "clickUrl");
    } else {
        QCOMPARE(bannerUrl, QString("untouched"));
        QCOMPARE(clickUrl, QString("untouched"));
    }
}

QTEST_GUILESS_MAIN(TestBanner)
#include "tst_banner.moc"
