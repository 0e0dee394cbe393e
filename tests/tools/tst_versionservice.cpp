// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// The update service as a process, configured by file, on 127.0.30.x and ::1.
#include "testlib/testfiles.h"
#include "tools/versionservice/serviceconfig.h"

#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <csignal>

namespace {

const QString Address = QStringLiteral("127.0.30.1");
// Each query is exactly two bytes; answers shows that one or three bytes starting with the same
// byte get no reply.
const QByteArray VersionsQuery("\x33\x00", 2);
const QByteArray NewsQuery("\x2a\x00", 2);
const QByteArray BannerQuery("\x01\x01", 2);

// A UDP port free on address now.
quint16 freeUdpPort(const QString& address)
{
    QUdpSocket probe;
    // Port 0 lets the kernel choose a port. The probe socket closes on return, so the port is free
    // only until something else binds it. 0 means the bind failed, and callers skip the test on
    // it.
    return probe.bind(QHostAddress(address), 0) ? probe.localPort() : 0;
}

QByteArray configText(const QString& addresses, quint16 versionPort, quint16 bannerPort,
                      const QByteArray& limits = "rate = 0\n", const QByteArray& extra = "")
{
    // extra lands in [service], before [replies], and limits lands in [limits] at the end, so text
    // appended to the result goes into [limits]. By the rate message in badConfiguration, the
    // default rate of 0 means no limiting.
    return "[service]\naddresses = " + addresses.toLatin1()
        + "\nversion-port = " + QByteArray::number(versionPort)
        + "\nbanner-port = " + QByteArray::number(bannerPort) + "\n" + extra
        + "[replies]\nversions = 100#3.0.1,101,102\nnews-hex = 4e6577730048\n"
          "banner = http://b/i.png,http://b/\n[limits]\n" + limits;
}

// Sends query from a socket of its own (bound to from, if given) and returns
// the first reply, or an invalid datagram after timeoutMs.
QNetworkDatagram ask(const QString& to, quint16 port, const QByteArray& query,
                     const QString& from = QString(), int timeoutMs = 1000)
{
    QUdpSocket socket;
    // A socket that is not bound here gets an ephemeral port when the datagram is written. If the
    // bind fails, an invalid datagram comes back, just as on a timeout.
    if (!from.isEmpty() && !socket.bind(QHostAddress(from), 0))
        return QNetworkDatagram();
    socket.writeDatagram(query, QHostAddress(to), port);
    // An invalid datagram is how callers assert that no reply came.
    if (!socket.waitForReadyRead(timeoutMs))
        return QNetworkDatagram();
    return socket.receiveDatagram();
}

// Replies to `count` queries sent at once from one socket bound to from.
int burstReplies(const QString& from, const QString& to, quint16 port, int count)
{
    QUdpSocket socket;
    // Returning -1 keeps a failed bind apart from a count of zero replies.
    if (!socket.bind(QHostAddress(from), 0))
        return -1;
    // All queries are written before any reply is read, so the limiter sees them at almost the
    // same moment and refills next to nothing during the burst.
    for (int i = 0; i < count; ++i)
        socket.writeDatagram(VersionsQuery, QHostAddress(to), port);
    int replies = 0;
    // Reading stops after 300 ms without a datagram, and each datagram that came in until then is
    // counted.
    while (socket.waitForReadyRead(300)) {
        while (socket.hasPendingDatagrams()) {
            socket.receiveDatagram();
            ++replies;
        }
    }
    return replies;
}

// The service, started with --config and killed when the test ends.
class Service
{
public:
    explicit Service(const QString& configPath)
        : m_configPath(configPath)
    {
    }
    ~Service()
    {
        // Killing the process here means a failed QVERIFY that returns early does not leave the
        // service running and holding its ports.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Starts and waits for `listening` lines, one for each address.
    bool start(int addresses, const QStringList& extra = QStringList())
    {
        m_process.setProgram(QStringLiteral(VERSION_SERVICE_EXE));
        m_process.setArguments(QStringList{ QStringLiteral("--config"), m_configPath } + extra);
        m_process.start();
        // true only once one listening line per configured address has appeared. A service that
        // exits at start, for example on a bind failure, makes waitForLines return false without
        // waiting for the whole timeout.
        return m_process.waitForStarted(5000) && waitForLines(QStringLiteral("listening "), addresses);
    }

    // Waits until at least count lines starting with prefix were logged.
    bool waitForLines(const QString& prefix, int count = 1, int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (lines(prefix).size() < count && !deadline.hasExpired()) {
            // A process that has ended writes nothing more, so the result is decided now instead
            // of after the deadline.
            if (m_process.state() != QProcess::Running)
                return lines(prefix).size() >= count;
            m_process.waitForReadyRead(50);
        }
        return lines(prefix).size() >= count;
    }

    QStringList lines(const QString& prefix)
    {
        // m_log keeps everything read so far, so the lines matched are counted since start, not
        // since the last call. An empty prefix matches every line, which terminate and log use
        // only to drain stderr.
        m_log += QString::fromLocal8Bit(m_process.readAllStandardError());
        QStringList result;
        for (const QString& line : m_log.split(QLatin1Char('\n'))) {
            if (line.startsWith(prefix))
                result << line;
        }
        return result;
    }

    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }

    // Ends it with SIGTERM; its exit code, or -1 when it did not end.
    int terminate()
    {
        signal(SIGTERM);
        // -1 when the process has not ended within 5 seconds.
        if (!m_process.waitForFinished(5000))
            return -1;
        // Reads what the service wrote while stopping, such as its final counts line, into m_log.
        lines(QString());
        // A crash also gives -1, so 0 means a normal exit with code 0.
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    QString log() { lines(QString()); return m_log; }

private:
    QString m_configPath;
    QProcess m_process;
    QString m_log;
};

// A counter's value in a "counts ..." line.
qint64 count(const QString& line, const QString& name)
{
    // \b keeps a name from matching the end of a longer key, so banner does not match xbanner=.
    // Any name that is not in the line gives -1.
    const QRegularExpression pattern(QStringLiteral("\\b%1=(\\d+)").arg(name));
    const QRegularExpressionMatch match = pattern.match(line);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

} // namespace

class TestVersionService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void goodConfiguration();
    void replyForms();
    void badConfiguration_data();
    void badConfiguration();
    void answers_data();
    void answers();
    void replyLeavesFromQueriedAddress();
    void limiting_data();
    void limiting();
    void reload();
    void noQueryLostOverReloads();
    void countersInsteadOfLinePerQuery();
    void addressInUse();
    void systemdUnitVerifies();
    void unprivilegedUser_data();
    void unprivilegedUser();

private:
    // One temporary directory for the whole run; each test writes its own file name, and data rows
    // overwrite it.
    QTemporaryDir m_dir;
};

void TestVersionService::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// The example shipped beside the service is valid as it stands, and what it
// says is what is read.
void TestVersionService::goodConfiguration()
{
    // The shipped example is read from the source tree itself, not from a copy.
    const QString example = QStringLiteral(UPDATER_SOURCE_DIR "/tools/versionservice/versionservice.ini");
    ServiceConfig config;
    QString error;
    QVERIFY2(loadServiceConfig(example, &config, &error), qPrintable(error));
    QCOMPARE(config.addresses, (QList<QHostAddress>{ QHostAddress::AnyIPv4, QHostAddress::AnyIPv6 }));
    QCOMPARE(config.versionPort, quint16(17384));
    QCOMPARE(config.bannerPort, quint16(2009));
    QCOMPARE(config.versions, QByteArray("100#3.0.1,101#3.1-beta,102"));
    QCOMPARE(config.news, QByteArray("Corvane 3.0.1 is out. <!--URL=http://www.corvane.example/news-->"));
    QCOMPARE(config.banner, QByteArray("http://www.corvane.example/banner.png,http://www.corvane.example/"));
    QVERIFY(config.limiting);
    QCOMPARE(config.limits.rate, 5.0);
    QCOMPARE(config.limits.burst, 10);
    QCOMPARE(config.limits.ipv4PrefixLength, 24);
    QCOMPARE(config.limits.ipv6PrefixLength, 56);
    QCOMPARE(config.limits.maxPrefixes, 100000);
    QCOMPARE(config.countersIntervalSeconds, 60);

    QProcess check;
    // --check only validates and prints "<path>: valid" on stdout with exit code 0.
    check.start(QStringLiteral(VERSION_SERVICE_EXE), { QStringLiteral("--check"), example });
    QVERIFY(check.waitForFinished(10000));
    QCOMPARE(check.exitCode(), 0);
    QCOMPARE(check.readAllStandardOutput(), QByteArray(example.toLocal8Bit() + ": valid\n"));
}

// A reply as text, hex (any byte) or a file beside the configuration; news
// and banner may be left out and are then answered empty.
void TestVersionService::replyForms()
{
    const QString path = m_dir.filePath(QStringLiteral("forms/service.ini"));
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("forms/news.html")),
                      "<a href=\"http://x/\">new; now</a>\n"));
    // The hex digits may be broken by spaces, and the 7 bytes they give include a NUL, which the
    // text form could not carry. news-file is read from the directory of the configuration file.
    QVERIFY(writeFile(path, "[service]\naddresses = 127.0.30.2\n[replies]\n"
                            "versions-hex = 3130302331 00 2c\nnews-file = news.html\n"));
    ServiceConfig config;
    QString error;
    QVERIFY2(loadServiceConfig(path, &config, &error), qPrintable(error));
    QCOMPARE(config.versions, QByteArray("100#1\0,", 7));
    QCOMPARE(config.news, QByteArray("<a href=\"http://x/\">new; now</a>\n"));
    // With no banner key the reply is empty, yet the banner port is still answered.
    QCOMPARE(config.banner, QByteArray());
    QVERIFY(config.answerBanner);
}

// Each bad value stops --check and the start alike, with exit code 2 and one
// line naming the key; the start binds nothing.
void TestVersionService::badConfiguration_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("message");

    // Minimal valid sections that each row combines with the one bad value it tests.
    const QByteArray replies = "[replies]\nversions = 100\n";
    const QByteArray service = "[service]\naddresses = 127.0.30.2\n";
    const auto row = [&](const char* name, const QByteArray& ini, const char* message) {
        QTest::newRow(name) << ini << QString::fromLatin1(message);
    };
    row("addresses missing", replies, "[service] addresses: missing");
    // The second address has an octet above 255, and the message quotes it as written.
    row("address not an address", "[service]\naddresses = 127.0.30.2, 300.1.1.1\n" + replies,
        "[service] addresses: '300.1.1.1' is not an IPv4 or IPv6 address");
    row("address a host name", "[service]\naddresses = localhost\n" + replies,
        "[service] addresses: 'localhost' is not an IPv4 or IPv6 address");
    row("address twice", "[service]\naddresses = ::1, ::1\n" + replies,
        "[service] addresses: '::1' is listed twice");
    row("version-port zero", service + "version-port = 0\n" + replies,
        "[service] version-port: '0' is not a whole number from 1 to 65535");
    row("banner-port too large", service + "banner-port = 65536\n" + replies,
        "[service] banner-port: '65536' is not a whole number from 1 to 65535");
    row("banner-port a word", service + "banner-port = two\n" + replies,
        "[service] banner-port: 'two' is not a whole number from 1 to 65535");
    row("ports equal", service + "version-port = 4000\nbanner-port = 4000\n" + replies,
        "[service] banner-port: the same as version-port (4000)");
    row("counters-interval zero", service + "counters-interval = 0\n" + replies,
        "[service] counters-interval: '0' is not a whole number from 1 to 86400");
    row("versions missing", service + "[replies]\nnews = x\n",
        "[replies] versions: missing; give versions, versions-hex or versions-file");
    row("versions twice", service + replies + "versions-hex = 3130\n",
        "[replies] versions: give only one of versions, versions-hex and versions-file");
    // 512 digits against a limit of 511 bytes, the most a reply may hold.
    row("versions too long", service + "[replies]\nversions = " + QByteArray(512, '1') + "\n",
        "[replies] versions: longer than the 511 bytes the updater reads");
    // 4096 raw bytes become 8192 hex digits, so the limit applies to the decoded bytes, and the
    // message names the key that was used.
    row("news too long", service + replies + "news-hex = " + QByteArray(4096, 'a').toHex() + "\n",
        "[replies] news-hex: longer than the 4095 bytes the updater reads");
    row("banner over the cap", service + replies + "banner = http://x/" + QByteArray(100, 'y')
            + "\n[limits]\nmax-reply-bytes = 64\n",
        "[replies] banner: longer than [limits] max-reply-bytes (64)");
    row("news-hex odd", service + replies + "news-hex = 414\n",
        "[replies] news-hex: not an even number of hex digits");
    row("news-file missing", service + replies + "news-file = nowhere.txt\n",
        "[replies] news-file: cannot read ");
    row("typed value", service + replies + "banner = @ByteArray(x)\n",
        "[replies] banner: a value starting with '@' is not read as text; use banner-hex");
    row("rate negative", service + replies + "[limits]\nrate = -1\n",
        "[limits] rate: '-1' is not a number of replies per second from 0 (no limit) to 1000000");
    row("rate a word", service + replies + "[limits]\nrate = fast\n",
        "[limits] rate: 'fast' is not a number");
    row("burst zero", service + replies + "[limits]\nburst = 0\n",
        "[limits] burst: '0' is not a whole number from 1 to 1000000");
    row("ipv4-prefix 33", service + replies + "[limits]\nipv4-prefix = 33\n",
        "[limits] ipv4-prefix: '33' is not a whole number from 8 to 32");
    row("ipv6-prefix 65", service + replies + "[limits]\nipv6-prefix = 65\n",
        "[limits] ipv6-prefix: '65' is not a whole number from 16 to 64");
    row("max-prefixes too few", service + replies + "[limits]\nmax-prefixes = 10\n",
        "[limits] max-prefixes: '10' is not a whole number from 64 to 10000000");
    row("max-reply-bytes negative", service + replies + "[limits]\nmax-reply-bytes = -5\n",
        "[limits] max-reply-bytes: '-5' is not a whole number from 0 to 65507");
    row("unknown key", service + replies + "[limits]\nrat = 5\n", "[limits] rat: unknown key");
    // A key before any section is reported without a section name.
    row("key outside a section", "verbose = 1\n" + service + replies, "verbose: unknown key");
}

void TestVersionService::badConfiguration()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, message);

    const QString path = m_dir.filePath(QStringLiteral("bad.ini"));
    QVERIFY(writeFile(path, ini));
    // Both modes validate the same way, and --config must fail before it binds anything.
    for (const QString& option : { QStringLiteral("--check"), QStringLiteral("--config") }) {
        QProcess run;
        run.start(QStringLiteral(VERSION_SERVICE_EXE), { option, path });
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitCode(), 2);
        const QString err = QString::fromLocal8Bit(run.readAllStandardError());
        // Exactly one newline, so the error is a single line.
        QCOMPARE(err.count(QLatin1Char('\n')), 1);
        QVERIFY2(err.startsWith(QStringLiteral("versionservice: ") + path + QStringLiteral(": ") + message),
                 qPrintable(option + QStringLiteral(" said: ") + err));
        // No listening line shows the failed start did not bind any address.
        QVERIFY(!err.contains(QStringLiteral("listening")));
    }
}

// Each query has its reply, from the address asked; anything else has none
// and the service goes on answering.
void TestVersionService::answers_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("bannerPort");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("reply");

    // Every row runs once over IPv4 loopback and once over IPv6 loopback.
    for (const QString& address : { Address, QStringLiteral("::1") }) {
        const auto row = [&](const char* name, bool bannerPort, const QByteArray& query,
                             const QByteArray& reply) {
            QTest::addRow("%s %s", qPrintable(address), name) << address << bannerPort << query << reply;
        };
        row("versions", false, VersionsQuery, "100#3.0.1,101,102");
        row("news", false, NewsQuery, QByteArray("News\0H", 6));
        row("banner", true, BannerQuery, "http://b/i.png,http://b/");
        // Every row whose reply is null expects silence: a second byte that is not known, a single
        // byte, trailing bytes, 8000 bytes, an empty datagram, and each query sent to the port of
        // the other.
        row("unknown", false, QByteArray("\x33\x01", 2), QByteArray());
        row("one byte", false, QByteArray("\x33", 1), QByteArray());
        row("query and more", false, QByteArray("\x33\x00\x00", 3), QByteArray());
        row("oversized", false, QByteArray(8000, '\x33'), QByteArray());
        row("empty", true, QByteArray(), QByteArray());
        row("banner query on the version port", false, BannerQuery, QByteArray());
        row("versions query on the banner port", true, VersionsQuery, QByteArray());
    }
}

void TestVersionService::answers()
{
    QFETCH(QString, address);
    QFETCH(bool, bannerPort);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, reply);

    const quint16 versionPort = freeUdpPort(address);
    const quint16 otherPort = freeUdpPort(address);
    if (!versionPort || !otherPort)
        QSKIP("no free UDP port on this address");
    const QString path = m_dir.filePath(QStringLiteral("answers.ini"));
    QVERIFY(writeFile(path, configText(address, versionPort, otherPort)));
    Service service(path);
    QVERIFY2(service.start(1), qPrintable(service.log()));

    const quint16 port = bannerPort ? otherPort : versionPort;
    // A short 300 ms wait where silence is expected keeps those rows fast; 2000 ms where a reply
    // is due.
    const QNetworkDatagram answer = ask(address, port, query, QString(), reply.isNull() ? 300 : 2000);
    if (reply.isNull()) {
        QVERIFY2(!answer.isValid(), answer.data().toHex().constData());
    } else {
        QVERIFY(answer.isValid());
        QCOMPARE(answer.data(), reply);
        // Mapped IPv4 is converted before the compare, so an IPv4 reply seen through a dual-stack
        // socket still counts as from Address.
        QVERIFY2(answer.senderAddress().isEqual(QHostAddress(address), QHostAddress::ConvertV4MappedToIPv4),
                 qPrintable(answer.senderAddress().toString()));
        // The reply must also leave from the port that was queried.
        QCOMPARE(answer.senderPort(), int(port));
    }
    // Still answering.
    QCOMPARE(ask(address, versionPort, VersionsQuery).data(), QByteArray("100#3.0.1,101,102"));
    QCOMPARE(service.terminate(), 0);
    const QStringList counts = service.lines(QStringLiteral("counts "));
    // The test expects only one counts line, the one written when SIGTERM stops the service.
    QCOMPARE(counts.size(), 1);
    QCOMPARE(count(counts.first(), QStringLiteral("malformed")), reply.isNull() ? 1 : 0);
    // answered is 2 when the row's query and the final check both got replies, and 1 when only the
    // check did; a query with no reply counts as malformed.
    QCOMPARE(count(counts.first(), QStringLiteral("answered")), reply.isNull() ? 1 : 2);
}

// Bound to the wildcard address, the service answers from the address the
// query was sent to, not from the one the route would pick.
void TestVersionService::replyLeavesFromQueriedAddress()
{
    const quint16 versionPort = freeUdpPort(QStringLiteral("0.0.0.0"));
    const quint16 bannerPort = freeUdpPort(QStringLiteral("0.0.0.0"));
    const QString path = m_dir.filePath(QStringLiteral("wildcard.ini"));
    QVERIFY(writeFile(path, configText(QStringLiteral("0.0.0.0"), versionPort, bannerPort)));
    Service service(path);
    QVERIFY2(service.start(1), qPrintable(service.log()));
    for (const QString& to : { QStringLiteral("127.0.30.5"), QStringLiteral("127.0.30.6") }) {
        const QNetworkDatagram answer = ask(to, bannerPort, BannerQuery, QStringLiteral("127.0.30.7"));
        QVERIFY(answer.isValid());
        QCOMPARE(answer.senderAddress(), QHostAddress(to));
    }
}

// A burst from one source is cut at the configured burst; two sources are
// limited each on its own when their prefixes differ, together when not.
void TestVersionService::limiting_data()
{
    QTest::addColumn<int>("ipv4Prefix");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("shared");

    QTest::newRow("two /32 prefixes") << 32 << "127.0.30.12" << false;
    QTest::newRow("one /24 prefix") << 24 << "127.0.30.12" << true;
    QTest::newRow("IPv6 apart from IPv4") << 24 << "::1" << false;
}

void TestVersionService::limiting()
{
    QFETCH(int, ipv4Prefix);
    QFETCH(QString, second);
    QFETCH(bool, shared);

    // The same port numbers on both families, as the configuration lists both.
    const quint16 versionPort = freeUdpPort(Address);
    const quint16 bannerPort = freeUdpPort(Address);
    const QString path = m_dir.filePath(QStringLiteral("limits.ini"));
    // At 0.01 a second, a test that lasts under a second refills far less than one token, so each
    // prefix gets its burst of 10 and nothing more.
    QVERIFY(writeFile(path, configText(Address + QStringLiteral(", ::1"), versionPort, bannerPort,
                                       "rate = 0.01\nburst = 10\nipv4-prefix = "
                                           + QByteArray::number(ipv4Prefix) + "\n")));
    Service service(path);
    // start(2) needs a listening line for both Address and ::1; the skip covers a port that is
    // free on IPv4 but taken on IPv6.
    if (!service.start(2))
        QSKIP(qPrintable(QStringLiteral("ports not free on both families: ") + service.log()));

    // An IPv6 source can only reach the IPv6 socket, so ::1 is sent to ::1.
    const QString secondTo = second.contains(QLatin1Char(':')) ? QStringLiteral("::1") : Address;
    QCOMPARE(burstReplies(QStringLiteral("127.0.30.11"), Address, versionPort, 40), 10);
    QCOMPARE(burstReplies(second, secondTo, versionPort, 40), shared ? 0 : 10);
    QCOMPARE(service.terminate(), 0);
    const QString counts = service.lines(QStringLiteral("counts ")).value(0);
    // Every one of the 80 queries is counted as a versions query, limited or not, so answered plus
    // limited is 80: 10 + 70 when shared, 20 + 60 when apart. prefixes is the number of buckets in
    // use, 1 for one /24 and 2 otherwise, since IPv6 never shares with IPv4.
    QCOMPARE(count(counts, QStringLiteral("versions")), 80);
    QCOMPARE(count(counts, QStringLiteral("answered")), shared ? 10 : 20);
    QCOMPARE(count(counts, QStringLiteral("limited")), shared ? 70 : 60);
    QCOMPARE(count(counts, QStringLiteral("prefixes")), shared ? 1 : 2);
}

// SIGHUP takes a good new file (new replies, new ports) and keeps the
// running configuration, saying why, when the new one is bad.
void TestVersionService::reload()
{
    const quint16 versionPort = freeUdpPort(Address);
    const quint16 bannerPort = freeUdpPort(Address);
    // movedPort is taken now but used only once the reloaded file names it.
    const quint16 movedPort = freeUdpPort(Address);
    const QString path = m_dir.filePath(QStringLiteral("reload.ini"));
    QVERIFY(writeFile(path, configText(Address, versionPort, bannerPort)));
    Service service(path);
    QVERIFY2(service.start(1), qPrintable(service.log()));
    QCOMPARE(ask(Address, versionPort, VersionsQuery).data(), QByteArray("100#3.0.1,101,102"));

    // The new file moves the version port and changes the versions reply, so the test can tell
    // which configuration is in force.
    QByteArray changed = configText(Address, movedPort, bannerPort);
    changed.replace("versions = 100#3.0.1,101,102", "versions = 103#3.1,101,102");
    QVERIFY(writeFile(path, changed));
    service.signal(SIGHUP);
    // The reload is asynchronous, so queries wait until the reloaded line is logged.
    QVERIFY2(service.waitForLines(QStringLiteral("reloaded ")), qPrintable(service.log()));
    QCOMPARE(ask(Address, movedPort, VersionsQuery).data(), QByteArray("103#3.1,101,102"));
    // The old version port falls silent, so a reload also lets go of sockets the new file no
    // longer lists.
    QVERIFY(!ask(Address, versionPort, VersionsQuery, QString(), 300).isValid());

    // changed ends in [limits], so the appended key lands in that section.
    QVERIFY(writeFile(path, changed + "burst = many\n"));
    service.signal(SIGHUP);
    QVERIFY2(service.waitForLines(QStringLiteral("reload failed")), qPrintable(service.log()));
    QCOMPARE(service.lines(QStringLiteral("reload failed")).value(0),
             QStringLiteral("reload failed, the running configuration stays: %1: [limits] burst: "
                            "'many' is not a whole number from 1 to 1000000").arg(path));
    // After a failed reload, the moved port and the new reply from the last good file stay in
    // force.
    QCOMPARE(ask(Address, movedPort, VersionsQuery).data(), QByteArray("103#3.1,101,102"));

    // A port another socket holds: the new file cannot be put in force.
    QUdpSocket squatter;
    const quint16 takenPort = freeUdpPort(Address);
    // The squatter holds takenPort until the test ends, so the reload cannot bind it.
    QVERIFY(squatter.bind(QHostAddress(Address), takenPort));
    QVERIFY(writeFile(path, configText(Address, takenPort, bannerPort)));
    service.signal(SIGHUP);
    // Lines are counted since start, so 2 waits for the second failure and not the first.
    QVERIFY(service.waitForLines(QStringLiteral("reload failed"), 2));
    QVERIFY2(service.lines(QStringLiteral("reload failed")).value(1).contains(
                 QStringLiteral("cannot bind %1 port %2 ([service] version-port)").arg(Address).arg(takenPort)),
             qPrintable(service.log()));
    // The bind failure leaves the running sockets as they were, so nothing is lost while the
    // service tries the new file.
    QCOMPARE(ask(Address, movedPort, VersionsQuery).data(), QByteArray("103#3.1,101,102"));
    QCOMPARE(service.terminate(), 0);
    QVERIFY(service.log().contains(QStringLiteral("stopping on SIGTERM")));
}

// Queries keep their replies while the file is read again and again.
void TestVersionService::noQueryLostOverReloads()
{
    const quint16 versionPort = freeUdpPort(Address);
    const quint16 bannerPort = freeUdpPort(Address);
    const QString path = m_dir.filePath(QStringLiteral("busy.ini"));
    QVERIFY(writeFile(path, configText(Address, versionPort, bannerPort)));
    Service service(path);
    QVERIFY2(service.start(1), qPrintable(service.log()));

    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress(QStringLiteral("127.0.30.13")), 0));
    int replies = 0;
    // 400 queries with a SIGHUP at every eighth, and rate = 0 turns limiting off, so any missing
    // reply means a query was lost over a reload.
    const int queries = 400;
    for (int i = 0; i < queries; ++i) {
        client.writeDatagram(i % 2 ? NewsQuery : VersionsQuery, QHostAddress(Address), versionPort);
        if (i % 8 == 0)
            service.signal(SIGHUP);
        // Replies are read as they come in, with no wait right after a signal, so they do not pile
        // up in the client's receive buffer.
        while (client.waitForReadyRead(i % 8 == 0 ? 0 : 1)) {
            while (client.hasPendingDatagrams()) {
                client.receiveDatagram();
                ++replies;
            }
        }
    }
    // Up to one second of silence is allowed for the replies still on their way.
    while (replies < queries && client.waitForReadyRead(1000)) {
        while (client.hasPendingDatagrams()) {
            client.receiveDatagram();
            ++replies;
        }
    }
    QCOMPARE(replies, queries);
    QCOMPARE(service.terminate(), 0);
    // Signals of one kind that are pending at the same time are delivered as one, so there may be
    // fewer reloads than the 50 signals sent.
    QVERIFY(service.lines(QStringLiteral("reloaded ")).size() >= 1);
}

// A line of counts every interval and none per datagram, unless asked for.
void TestVersionService::countersInsteadOfLinePerQuery()
{
    const quint16 versionPort = freeUdpPort(Address);
    const quint16 bannerPort = freeUdpPort(Address);
    const QString path = m_dir.filePath(QStringLiteral("counters.ini"));
    // counters-interval = 1 goes into [service] through extra, so the service writes a counts line
    // every second.
    QVERIFY(writeFile(path, configText(Address, versionPort, bannerPort, "rate = 0\n",
                                       "counters-interval = 1\n")));
    for (const bool logQueries : { false, true }) {
        Service service(path);
        // The second pass adds --log-queries, which turns on the lines per datagram.
        QVERIFY2(service.start(1, logQueries ? QStringList{ QStringLiteral("--log-queries") } : QStringList()),
                 qPrintable(service.log()));
        // Even i asks the banner port and odd i the versions port: 10 queries each, all answered.
        for (int i = 0; i < 20; ++i)
            QVERIFY(ask(Address, i % 2 ? versionPort : bannerPort, i % 2 ? VersionsQuery : BannerQuery).isValid());
        // A timeout of 0 sends the junk without waiting; the junk is counted as malformed and gets
        // no reply.
        ask(Address, versionPort, "junk", QString(), 0);
        // Two counts lines need at least one interval to pass; each line counts only its own
        // interval, so the sums below are the totals.
        QVERIFY2(service.waitForLines(QStringLiteral("counts "), 2, 4000), qPrintable(service.log()));
        QCOMPARE(service.terminate(), 0);
        qint64 versions = 0, banner = 0, malformed = 0, answered = 0, bytesOut = 0;
        for (const QString& line : service.lines(QStringLiteral("counts "))) {
            versions += count(line, QStringLiteral("versions"));
            banner += count(line, QStringLiteral("banner"));
            malformed += count(line, QStringLiteral("malformed"));
            answered += count(line, QStringLiteral("answered"));
            bytesOut += count(line, QStringLiteral("bytes-out"));
        }
        QCOMPARE(versions, 10);
        QCOMPARE(banner, 10);
        QCOMPARE(malformed, 1);
        QCOMPARE(answered, 20);
        QCOMPARE(bytesOut, 10 * 17 + 10 * 24);
        // 21 datagram lines: 20 queries plus the junk.
        QCOMPARE(service.lines(QStringLiteral("datagram ")).size(), logQueries ? 21 : 0);
    }
}

void TestVersionService::addressInUse()
{
    QUdpSocket squatter;
    QVERIFY(squatter.bind(QHostAddress(Address), 0));
    const quint16 versionPort = freeUdpPort(Address);
    const QString path = m_dir.filePath(QStringLiteral("inuse.ini"));
    // The squatter's port is given as banner port, so the service binds the version port and then
    // fails on the banner port.
    QVERIFY(writeFile(path, configText(Address, versionPort, squatter.localPort())));
    QProcess run;
    run.start(QStringLiteral(VERSION_SERVICE_EXE), { QStringLiteral("--config"), path });
    QVERIFY(run.waitForFinished(10000));
    // Exit code 3 is a bind failure, apart from 2 for a bad configuration.
    QCOMPARE(run.exitCode(), 3);
    const QString err = QString::fromLocal8Bit(run.readAllStandardError());
    // The message names the address, the port and the key that asked for it.
    QVERIFY2(err.startsWith(QStringLiteral("cannot bind: cannot bind %1 port %2 ([service] banner-port): ")
                                .arg(Address).arg(squatter.localPort())),
             qPrintable(err));
}

// The unit in the repository is what systemd accepts without a warning
// (with the paths of this build, as the installed ones are not here).
void TestVersionService::systemdUnitVerifies()
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed");
    QByteArray unit = readFile(QStringLiteral(UPDATER_SOURCE_DIR "/tools/versionservice/corvane-versionservice.service"));
    // The installed paths and the hardening lines are checked in the repository unit before they
    // are rewritten.
    QVERIFY(unit.contains("ExecStart=/usr/local/bin/versionservice --config /etc/corvane/versionservice.ini"));
    QVERIFY(unit.contains("DynamicUser=yes"));
    // The newlines around the key make sure the bounding set is empty, with no capability named
    // after it.
    QVERIFY(unit.contains("\nCapabilityBoundingSet=\n"));
    QVERIFY(unit.contains("ProtectSystem=strict"));
    QVERIFY(unit.contains("Restart=on-failure"));
    // The installed paths are rewritten to this build's executable and the source tree's
    // configuration, so verify finds files that exist.
    unit.replace("/usr/local/bin/versionservice", VERSION_SERVICE_EXE);
    unit.replace("/etc/corvane/", UPDATER_SOURCE_DIR "/tools/versionservice/");
    const QString path = m_dir.filePath(QStringLiteral("corvane-versionservice.service"));
    QVERIFY(writeFile(path, unit));
    QProcess verify;
    verify.setWorkingDirectory(m_dir.path());
    // Merged channels let a warning on either stream make the output non-empty and fail the check.
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze, { QStringLiteral("verify"), path });
    QVERIFY(verify.waitForFinished(60000));
    const QByteArray output = verify.readAll();
    QCOMPARE(verify.exitCode(), 0);
    QVERIFY2(output.trimmed().isEmpty(), output.constData());
}

// As the unit runs it: an unprivileged user with no capability, reading a
// configuration it may not write. A port below 1024 is bound only when the
// capability is granted, and refused with the key named when it is not.
void TestVersionService::unprivilegedUser_data()
{
    QTest::addColumn<bool>("lowPort");
    QTest::addColumn<bool>("capability");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("high ports, no capability") << false << false << 0;
    QTest::newRow("port below 1024, no capability") << true << false << 3;
    QTest::newRow("port below 1024, with the capability") << true << true << 0;
}

void TestVersionService::unprivilegedUser()
{
    QFETCH(bool, lowPort);
    QFETCH(bool, capability);
    QFETCH(int, exitCode);

    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    // Dropping to another uid needs root, and setpriv does it before it runs the service.
    if (setpriv.isEmpty() || ::geteuid() != 0)
        QSKIP("needs setpriv and root to drop to another user");
    // Ports below ip_unprivileged_port_start need CAP_NET_BIND_SERVICE. If that start is 999 or
    // lower, port 999 binds without the capability and the rows would prove nothing.
    if (lowPort && readFile(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start")).trimmed().toInt() <= 999)
        QSKIP("every port is unprivileged on this machine");
    const QString address = QStringLiteral("127.0.30.40");
    // 999 is fixed below 1024; freeUdpPort on the address only checks that UDP can bind there at
    // all.
    const quint16 versionPort = lowPort ? 999 : freeUdpPort(address);
    if (lowPort && !freeUdpPort(address))
        QSKIP("no UDP on this address");
    const quint16 bannerPort = freeUdpPort(address);

    // Readable by all, writable by root only; the service and its directory too.
    QTemporaryDir dir(QStringLiteral("/tmp/versionservice-XXXXXX"));
    QVERIFY(dir.isValid());
    // The directory is open to others for reading and entering but writable only by root, which
    // owns it.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::ExeOther);
    const QString path = dir.filePath(QStringLiteral("service.ini"));
    QVERIFY(writeFile(path, configText(address, versionPort, bannerPort, "rate = 5\n")));
    // The file is 0604, so uid 65534 can read it but not write it.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);

    // --no-new-privs keeps any later exec from gaining privileges, and --clear-groups drops root's
    // supplementary groups.
    QStringList args{ QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                      QStringLiteral("--clear-groups"), QStringLiteral("--no-new-privs") };
    // A non-root process keeps a capability across exec only through the ambient set, and the
    // kernel allows an ambient capability only if it is also inheritable and within the bounding
    // set, so all three are set to net_bind_service alone.
    if (capability)
        args << QStringLiteral("--inh-caps=-all,+net_bind_service")
             << QStringLiteral("--ambient-caps=-all,+net_bind_service")
             << QStringLiteral("--bounding-set=-all,+net_bind_service");
    else
        args << QStringLiteral("--inh-caps=-all") << QStringLiteral("--ambient-caps=-all")
             << QStringLiteral("--bounding-set=-all");
    args << QStringLiteral(VERSION_SERVICE_EXE) << QStringLiteral("--config") << path;
    QProcess run;
    run.setProcessChannelMode(QProcess::SeparateChannels);
    run.start(setpriv, args);
    QVERIFY(run.waitForStarted(5000));
    // The rows that must fail wait for the exit and check the code and the message naming
    // version-port at 999.
    if (exitCode != 0) {
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitCode(), exitCode);
        const QString err = QString::fromLocal8Bit(run.readAllStandardError());
        QVERIFY2(err.startsWith(QStringLiteral("cannot bind: cannot bind %1 port 999 ([service] version-port): ")
                                    .arg(address)),
                 qPrintable(err));
        return;
    }
    QByteArray log;
    QDeadlineTimer deadline(5000);
    // Stderr is read until the listening line appears, the process ends, or 5 seconds pass.
    while (!log.contains("listening ") && !deadline.hasExpired() && run.state() == QProcess::Running) {
        run.waitForReadyRead(100);
        log += run.readAllStandardError();
    }
    QVERIFY2(log.contains("listening "), log.constData());
    QCOMPARE(ask(address, versionPort, VersionsQuery).data(), QByteArray("100#3.0.1,101,102"));
    // Dropped for good: the service's own credentials.
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(run.processId()));
    // Real, effective, saved and filesystem uid are all 65534, so root cannot be regained.
    QVERIFY2(status.contains("Uid:\t65534\t65534\t65534\t65534"), status.constData());
    // 0x400 is bit 10, CAP_NET_BIND_SERVICE, the only capability in effect when it was granted;
    // with none granted, the effective set is empty.
    QVERIFY2(status.contains(capability ? "CapEff:\t0000000000000400" : "CapEff:\t0000000000000000"),
             status.constData());
    ::kill(pid_t(run.processId()), SIGTERM);
    QVERIFY(run.waitForFinished(5000));
    // SIGTERM ends the service with exit code 0.
    QCOMPARE(run.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestVersionService)
#include "tst_versionservice.moc"
