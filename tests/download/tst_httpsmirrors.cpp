// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/downloadfilelisttaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/keepalivemanager.h"
#include "download/mirrors.h"
#include "download/optionalfetch.h"
#include "testlib/nginxmirror.h"
#include "testlib/signalrecorder.h"
#include "testlib/testca.h"
#include "testlib/testfiles.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {
// Loopback address for certificateDecides; initTestCase issues both "server" and "selfsigned" for
// it, so every row's nginx listens here.
const char* const kAddress = "127.0.37.20";
// Version given to initDefault; served files sit under a directory of that number, so a.bin is
// fetched and counted as "/3/files/a.bin".
const int kVersion = 3;
// Each of these tests has an address of its own, with a certificate issued for it in initTestCase
// under the name the test passes ("streams", "retiring", "optional"), so the certificate matches
// the host nginx serves on.
const char* const kStreamsAddress = "127.0.50.1";
const char* const kRetiringAddress = "127.0.55.2";
const char* const kOptionalAddress = "127.0.56.1";

// nginx serving root (over https with the certificate `name` when ca is
// given), and a pool of just that mirror with the given settings.
struct OneMirror
{
    // Only stores the address; nothing listens until start().
    explicit OneMirror(const char* address)
        : nginx(address)
    {
    }
    // TLS and the extra server config are set on nginx before it starts; then a one-entry
    // mirrors.ini is written into dir and loaded with kVersion. It returns false if nginx does not
    // start, the temporary dir is invalid, writing or loading fails, or the pool does not hold
    // exactly one mirror; callers then print nginx.errorString(). Call it once, before pool is
    // used.
    bool start(const QString& root, const TestCa* ca, const QString& name, const QString& serverConfig,
               QByteArray settings)
    {
        // Without a CA the mirror stays plain http and settings are used unchanged.
        if (ca) {
            nginx.enableTls(ca->certificate(name), ca->key(name));
            // The cafile line goes after the caller's settings, e.g.
            // "http2=true\nconnections=128\n" followed by the CA's cafile setting.
            settings.append(ca->cafileSetting());
        }
        nginx.setExtraServerConfig(serverConfig);
        if (!nginx.start(root) || !dir.isValid())
            return false;
        const QString ini = dir.filePath("mirrors.ini");
        const MirrorEntry entry{"m", nginx.baseUrl(), settings};
        // Requiring exactly one mirror makes start() fail when the entry is left out, e.g. for an
        // unreadable cafile, instead of running the test on an empty pool.
        return writeFile(ini, mirrorsIniEntries({entry})) && pool.initDefault(ini, kVersion)
            && pool.mirrorList().size() == 1;
    }

    NginxMirror nginx;
    QTemporaryDir dir;
    // Built with a null parent and filled only by start().
    Mirrors pool{nullptr};
};
}

// Mirrors over HTTPS, served by nginx with a certificate of a CA made for the
// test: trusted only through the mirror's cafile, never by default.
class TestHttpsMirrors : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void certificateDecides_data();
    void certificateDecides();
    void unreadableCaFileLeavesMirrorOut();
    void http2PriorKnowledge();
    void http2StreamsAtOnce_data();
    void http2StreamsAtOnce();
    void serverEndsConnectionsAfterSomeRequests_data();
    void serverEndsConnectionsAfterSomeRequests();
    void optionalFetchesOfMany_data();
    void optionalFetchesOfMany();

private:
    TestCa m_ca;
    // Used only as a cafile from a CA that did not sign the server's certificate.
    TestCa m_otherCa;
    // Root served in certificateDecides; it holds only a.bin, under kVersion's files directory.
    QTemporaryDir m_root;
    // The bytes of a.bin, compared with what each successful download writes.
    QByteArray m_body;
};

void TestHttpsMirrors::initTestCase()
{
    QVERIFY2(m_ca.isValid() && m_otherCa.isValid(), qPrintable(m_ca.errorString() + m_otherCa.errorString()));
    // The name given here is the key later passed to certificate() and key().
    QVERIFY2(m_ca.issueServer(kAddress, "server"), qPrintable(m_ca.errorString()));
    // The extra true gives a certificate that TLS reports as self-signed, as the last
    // certificateDecides row expects even with the test CA in cafile.
    QVERIFY2(m_ca.issueServer(kAddress, "selfsigned", true), qPrintable(m_ca.errorString()));
    QVERIFY2(m_ca.issueServer(kStreamsAddress, "streams"), qPrintable(m_ca.errorString()));
    QVERIFY2(m_ca.issueServer(kRetiringAddress, "retiring"), qPrintable(m_ca.errorString()));
    QVERIFY2(m_ca.issueServer(kOptionalAddress, "optional"), qPrintable(m_ca.errorString()));
    // 200000 bytes; certificateDecides tells its task to expect exactly m_body.size().
    m_body = noise(200000, 7);
    QVERIFY(writeFile(m_root.filePath(QString("%1/files/a.bin").arg(kVersion)), m_body));
}

void TestHttpsMirrors::certificateDecides_data()
{
    QTest::addColumn<QString>("serverCert");
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("errorText");
    QTest::newRow("test CA in cafile") << "server" << "ca" << true << "";
    // Copies the CA certificate next to mirrors.ini and names it without a directory, so the
    // cafile path must resolve against the ini's location.
    QTest::newRow("test CA in cafile, a path relative to mirrors.ini") << "server" << "relative" << true << "";
    // An empty caFile adds no cafile line at all.
    QTest::newRow("no cafile: the system store does not know the test CA")
        << "server" << "" << false << "The issuer certificate of a locally looked up certificate could not be found";
    QTest::newRow("cafile of another CA") << "server" << "other" << false
                                          << "The issuer certificate of a locally looked up certificate could not be found";
    QTest::newRow("self-signed server, test CA in cafile")
        << "selfsigned" << "ca" << false << "The certificate is self-signed, and untrusted";
}

// One mirror: a certificate that does not verify fails it at once, with the
// TLS library's text, and nothing is written.
void TestHttpsMirrors::certificateDecides()
{
    QFETCH(QString, serverCert);
    QFETCH(QString, caFile);
    QFETCH(bool, ok);
    QFETCH(QString, errorText);
    // Each row starts its own nginx on kAddress; it goes out of scope at the end of the row.
    NginxMirror nginx(kAddress);
    nginx.enableTls(m_ca.certificate(serverCert), m_ca.key(serverCert));
    QVERIFY2(nginx.start(m_root.path()), qPrintable(nginx.errorString()));
    QVERIFY(nginx.baseUrl().startsWith("https://"));

    QTemporaryDir dir;
    QByteArray ini = mirrorsIni({{"tls", nginx.baseUrl()}}, 2);
    if (caFile == "relative") {
        QVERIFY(QFile::copy(m_ca.caCertificate(), dir.filePath("private-ca.pem")));
        // Appended after the entry, so the setting belongs to the "tls" mirror.
        ini += "cafile=private-ca.pem\n";
    } else if (!caFile.isEmpty()) {
        // "ca" and "other" both give absolute paths, to the test CA's and the other CA's
        // certificate.
        ini += "cafile=" + (caFile == "ca" ? m_ca.caCertificate() : m_otherCa.caCertificate()).toUtf8() + "\n";
    }
    QVERIFY(writeFile(dir.filePath("mirrors.ini"), ini));
    Mirrors pool(nullptr);
    // The result is not checked here; the mirror count on the next line is.
    pool.initDefault(dir.filePath("mirrors.ini"), kVersion);
    QCOMPARE(pool.mirrorList().size(), 1);
    KeepAliveAccessManager manager;
    SignalRecorder recorder;
    // Records the pool's signals as lines beginning with "pool" and the task's as lines beginning
    // with "t"; both sets are filtered below.
    recorder.watch(&pool, "pool");
    DownloadTaskSpecification task(&manager, &pool, "files/a.bin", dir.filePath("a.bin"), m_body.size(), nullptr, 1.0);
    recorder.watch(&task, "t");
    task.execute();
    // Waits up to 30 s for either end state; which one is required depends on ok.
    QVERIFY(QTest::qWaitFor([&] { return task.state() != TaskState::Running; }, 30000));
    const QStringList log = recorder.lines({"message", "error"});
    if (ok) {
        QCOMPARE(task.state(), TaskState::Finished);
        QVERIFY(readFile(dir.filePath("a.bin")) == m_body);
        // Exactly one request: a verified mirror serves the file without a retry.
        QCOMPARE(nginx.requestCount(QString("/%1/files/a.bin").arg(kVersion)), 1);
        return;
    }
    QCOMPARE(task.state(), TaskState::ErrorCanceled);
    // The failed mirror is dropped from the pool, which is left empty.
    QVERIFY(pool.mirrorList().isEmpty());
    QVERIFY(!QFileInfo::exists(dir.filePath("a.bin")));
    // Zero requests: the handshake fails before any HTTP request reaches nginx's log.
    QCOMPARE(nginx.requestCount(QString("/%1/files/a.bin").arg(kVersion)), 0);
    // Retired at the first failure, not after its retries.
    QCOMPARE(log.filter("SSL handshake failed").size(), 1);
    // errorText must appear exactly once; on failure the whole log is printed.
    QVERIFY2(log.filter(errorText).size() == 1, qPrintable(log.join('\n')));
}

// Two https mirrors with unusable cafiles, one missing and one not a certificate, are left out at
// load time, before any connection; nothing listens on their addresses. The plain http mirror,
// which has no cafile, stays.
void TestHttpsMirrors::unreadableCaFileLeavesMirrorOut()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("junk.pem"), "not a certificate\n"));
    const QByteArray ini = mirrorsIniEntries({
        { "missing", "https://127.0.37.21", "cafile=" + dir.filePath("nothing.pem").toUtf8() + "\n" },
        { "junk", "https://127.0.37.22", "cafile=" + dir.filePath("junk.pem").toUtf8() + "\n" },
        { "plain", "http://127.0.37.23", {} },
    });
    QVERIFY(writeFile(dir.filePath("mirrors.ini"), ini));
    Mirrors pool(nullptr);
    SignalRecorder recorder;
    recorder.watch(&pool, "pool");
    // No file is fetched here, so the version only has to be valid for loading.
    pool.initDefault(dir.filePath("mirrors.ini"), 1);
    QCOMPARE(pool.mirrorList().size(), 1);
    QCOMPARE(pool.mirrorList().at(0).name, QString("plain"));
    // One message per dropped mirror, in the order of the ini entries.
    QCOMPARE(recorder.lines({"message"}),
             QStringList({"pool message Mirror missing: no certificate could be read from its cafile, not using it",
                          "pool message Mirror junk: no certificate could be read from its cafile, not using it"}));
}

// Plain http speaks HTTP/2 only when the mirror's entry says so: then ten
// transfers at once go to nginx over it; without the setting the updater
// asks in HTTP/1.1, which this nginx does not speak.
void TestHttpsMirrors::http2PriorKnowledge()
{
    QTemporaryDir root;
    // Ten files of 30000 to 30009 bytes; task i is told to expect 30000 + i.
    for (int i = 0; i < 10; ++i)
        QVERIFY(writeFile(root.filePath(QString("%1/files/f%2.bin").arg(kVersion).arg(i)), noise(30000 + i, quint32(i))));
    NginxMirror nginx("127.0.37.24");
    // HTTP/2 on plain http, without TLS, so only a client using prior knowledge can talk to it.
    nginx.enableHttp2();
    QVERIFY2(nginx.start(root.path()), qPrintable(nginx.errorString()));
    QTemporaryDir dir;
    // http2=true turns on prior knowledge for this entry; connections=10 gives ten slots.
    QVERIFY(writeFile(dir.filePath("mirrors.ini"), mirrorsIni({{"h2", nginx.baseUrl()}}, 2) + "http2=true\nconnections=10\n"));
    Mirrors pool(nullptr);
    pool.initDefault(dir.filePath("mirrors.ini"), kVersion);
    // The slot count follows the connections setting.
    QCOMPARE(pool.slotCount(), 10);
    KeepAliveAccessManager manager;
    std::vector<std::unique_ptr<DownloadTaskSpecification>> tasks;
    for (int i = 0; i < 10; ++i) {
        tasks.push_back(std::make_unique<DownloadTaskSpecification>(
            &manager, &pool, QString("files/f%1.bin").arg(i), dir.filePath(QString("f%1.bin").arg(i)), 30000 + i,
            nullptr, 1.0));
        tasks.back()->execute();
    }
    // Waits until no task is still running, then checks each one separately.
    QVERIFY(QTest::qWaitFor([&] {
        for (const auto& task : tasks) {
            if (task->state() == TaskState::Running)
                return false;
        }
        return true;
    }, 30000));
    for (int i = 0; i < 10; ++i) {
        QCOMPARE(tasks[size_t(i)]->state(), TaskState::Finished);
        QVERIFY(readFile(dir.filePath(QString("f%1.bin").arg(i)))
                == readFile(root.filePath(QString("%1/files/f%2.bin").arg(kVersion).arg(i))));
    }
    const QStringList log = nginx.accessLog();
    QCOMPARE(log.size(), 10);
    // Every access log line must end in " HTTP/2.0"; ten lines for ten files means no request was
    // sent twice.
    QCOMPARE(log.filter(QRegularExpression(" HTTP/2.0$")).size(), 10);

    // Same nginx, but an entry without http2=true, so the updater asks in HTTP/1.1.
    QVERIFY(writeFile(dir.filePath("mirrors.ini"), mirrorsIni({{"plain", nginx.baseUrl()}})));
    Mirrors plainPool(nullptr);
    plainPool.initDefault(dir.filePath("mirrors.ini"), kVersion);
    // A manager of its own: the first one would reuse its HTTP/2 connection.
    KeepAliveAccessManager plainManager;
    DownloadTaskSpecification plain(&plainManager, &plainPool, "files/f0.bin", dir.filePath("again.bin"), 30000, nullptr, 1.0);
    plain.execute();
    QVERIFY(QTest::qWaitFor([&] { return plain.state() != TaskState::Running; }, 60000));
    QCOMPARE(plain.state(), TaskState::ErrorCanceled);
    QVERIFY(!QFileInfo::exists(dir.filePath("again.bin")));
    // Still ten: the HTTP/1.1 attempt never reached the access log.
    QCOMPARE(nginx.accessLog().size(), 10);
}

void TestHttpsMirrors::http2StreamsAtOnce_data()
{
    QTest::addColumn<bool>("tls");
    // Plain http needs nginx's own HTTP/2 switch; the https row gets HTTP/2 through TLS
    // negotiation instead.
    QTest::newRow("plain http, prior knowledge") << false;
    // Asked for without ALPN, nginx closed every connection.
    QTest::newRow("https, by ALPN") << true;
}

// A mirror set to more HTTP/2 streams than nginx announces gets them all
// at once up to the pool's cap, on one connection: each answer is slowed to
// last a second or two, so nginx's log shows them overlap.
void TestHttpsMirrors::http2StreamsAtOnce()
{
    QFETCH(bool, tls);
    // 200 files of 2500 bytes; at limit_rate 1500 bytes per second each answer takes about 1.7 s,
    // so the answers overlap in the log.
    const int files = 200;
    const int size = 2500;
    QTemporaryDir root;
    for (int i = 0; i < files; ++i)
        QVERIFY(writeFile(root.filePath(QString("%1/files/f%2.bin").arg(kVersion).arg(i)), noise(size, quint32(i))));
    NginxMirror nginx(kStreamsAddress);
    // connections=500 asks for more than the pool allows; slotCount below shows the cap of 128.
    QByteArray settings = "http2=true\nconnections=500\n";
    if (tls) {
        nginx.enableTls(m_ca.certificate("streams"), m_ca.key("streams"));
        settings += m_ca.cafileSetting();
    } else {
        nginx.enableHttp2();
    }
    nginx.setExtraServerConfig("limit_rate 1500;");
    QVERIFY2(nginx.start(root.path()), qPrintable(nginx.errorString()));
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("mirrors.ini"), mirrorsIni({{"h2", nginx.baseUrl()}}, 2) + settings));
    Mirrors pool(nullptr);
    pool.initDefault(dir.filePath("mirrors.ini"), kVersion);
    QCOMPARE(pool.slotCount(), 128);
    KeepAliveAccessManager manager;
    std::vector<std::unique_ptr<DownloadTaskSpecification>> tasks;
    for (int i = 0; i < files; ++i) {
        tasks.push_back(std::make_unique<DownloadTaskSpecification>(
            &manager, &pool, QString("files/f%1.bin").arg(i), dir.filePath(QString("f%1.bin").arg(i)), size, nullptr,
            1.0));
        tasks.back()->execute();
        // Qt opens 100 streams until the server's settings arrive, and then
        // more only as streams end; a run's product ini comes first the same way.
        if (i == 0)
            QVERIFY(QTest::qWaitFor([&] { return tasks.front()->state() != TaskState::Running; }, 30000));
    }
    QVERIFY(QTest::qWaitFor([&] {
        return std::all_of(tasks.begin(), tasks.end(),
                           [](const auto& task) { return task->state() != TaskState::Running; });
    }, 60000));
    for (int i = 0; i < files; ++i)
        QCOMPARE(tasks[size_t(i)]->state(), TaskState::Finished);
    const QList<NginxMirror::Request> log = nginx.connectionLog();
    QCOMPARE(log.size(), files);
    int most = 0;
    for (const NginxMirror::Request& request : log) {
        // Every request must share the first request's connection: all the streams ride on one
        // connection.
        QCOMPARE(request.connection, log.first().connection);
        // Counts the requests open at the moment this one started, i.e. started no later and not
        // yet completed; the largest count over all requests is the peak concurrency.
        const int open = int(std::count_if(log.begin(), log.end(), [&](const NginxMirror::Request& other) {
            return other.startedMs <= request.startedMs && request.startedMs < other.completedMs;
        }));
        most = qMax(most, open);
    }
    // Exactly 128: the pool's cap is reached and never exceeded.
    QCOMPARE(most, 128);
    QCOMPARE(nginx.accessLog().filter(QRegularExpression(" HTTP/2.0$")).size(), files);
}

void TestHttpsMirrors::serverEndsConnectionsAfterSomeRequests_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("settings");
    QTest::newRow("http, HTTP/1.1 on six connections") << false << QByteArray();
    QTest::newRow("https, HTTP/2 by ALPN, six streams") << true << QByteArray();
    // Raises the stream count to the pool's cap of 128, so many streams are in flight when nginx
    // ends a connection.
    QTest::newRow("https, HTTP/2 by ALPN, 128 streams") << true << QByteArray("http2=true\nconnections=128\n");
}

// nginx as shipped ends a connection after 1000 requests; over HTTP/2 with
// GOAWAY, and the streams it had not taken by then fail in Qt. A release of
// more files must go on over a new connection without charging the mirror.
void TestHttpsMirrors::serverEndsConnectionsAfterSomeRequests()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, settings);
    // 1100 files, more than the 1000 requests nginx allows per connection, so at least one
    // connection must end. Sizes run from 100 to 149 bytes, and each entry carries its MD5 and
    // size.
    const int files = 1100;
    QTemporaryDir root;
    QList<FileDownloadSpecification> list;
    for (int i = 0; i < files; ++i) {
        const QByteArray body = noise(100 + i % 50, quint32(i));
        const QString name = QString("f%1.bin").arg(i);
        QVERIFY(writeFile(root.filePath(QString("%1/files/%2").arg(kVersion).arg(name)), body));
        list.append(FileDownloadSpecification{"files", name, md5Of(body), body.size()});
    }
    OneMirror mirror(kRetiringAddress);
    // The fixture raises it for the other tests.
    QVERIFY2(mirror.start(root.path(), tls ? &m_ca : nullptr, "retiring", "keepalive_requests 1000;", settings),
             qPrintable(mirror.nginx.errorString()));
    NginxMirror& nginx = mirror.nginx;
    Mirrors& pool = mirror.pool;
    QTemporaryDir& dir = mirror.dir;
    KeepAliveAccessManager manager;
    TaskContext context;
    // Session directory for the task, created before execute().
    context.tempDir = dir.filePath("session");
    QVERIFY(QDir().mkpath(context.tempDir));
    DownloadFileListTaskSpecification task(&list, &manager, &pool, context, nullptr, 1.0);
    SignalRecorder recorder;
    recorder.watch(&task, "l");
    recorder.watch(&pool, "pool");
    // A running loop, not qWaitFor(): its naps between turns would add
    // tens of milliseconds to each of a thousand requests.
    QEventLoop loop;
    connect(&task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    connect(&task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    // A 60 s bound in case neither signal comes.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    task.execute();
    // Runs the loop only while the task is still running after execute(), so a task that ended at
    // once does not wait out the 60 s timer.
    if (task.state() == TaskState::Running)
        loop.exec();
    const QStringList lines = recorder.lines({"message", "error"});
    // Lines read "<name> <signal> <text>". Any line whose text neither starts with "Downloading "
    // nor ends in "asking again" counts as a failure; for example "l message Downloading f3.bin"
    // is allowed.
    const QStringList failures = lines.filter(QRegularExpression("^\\S+ \\S+ (?!Downloading |.*asking again$)"));
    QVERIFY2(failures.isEmpty(), qPrintable(failures.mid(0, 10).join('\n')));
    QCOMPARE(task.state(), TaskState::Finished);
    // The mirror is still in the pool: the connections nginx ended were not charged to it.
    QCOMPARE(pool.mirrorList().size(), 1);
    const QList<NginxMirror::Request> log = nginx.connectionLog();
    // One logged request per file: nothing was fetched twice.
    QCOMPARE(log.size(), files);
    QSet<qint64> connections;
    for (const NginxMirror::Request& request : log)
        connections.insert(request.connection);
    QVERIFY2(connections.size() >= 2, "nginx never ended a connection: the test shows nothing");
}

void TestHttpsMirrors::optionalFetchesOfMany_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("serverConfig");
    QTest::addColumn<QByteArray>("settings");
    QTest::newRow("http, HTTP/1.1 on six connections") << false << QString() << QByteArray();
    QTest::newRow("https, HTTP/2 by ALPN, six streams") << true << QString() << QByteArray();
    // 80 fetches against a limit of 50 requests per connection force at least one connection to
    // end mid-run.
    QTest::newRow("https, HTTP/2, connections end after 50 requests")
        << true << "keepalive_requests 50;" << QByteArray("http2=true\nconnections=128\n");
}

// The best-effort fetches of patches, many at once on one mirror: each ends
// with its whole file, also where the answer's end comes before the reader
// got to its bytes, and where a closing HTTP/2 connection never took a
// request (no reason to do without the patch).
void TestHttpsMirrors::optionalFetchesOfMany()
{
    QFETCH(bool, tls);
    QFETCH(QString, serverConfig);
    QFETCH(QByteArray, settings);
    // 80 patches of 300 bytes each; the same noise call rebuilds each one to compare with what was
    // written.
    const int files = 80;
    QTemporaryDir root;
    for (int i = 0; i < files; ++i)
        QVERIFY(writeFile(root.filePath(QString("%1/patches/p%2.zst").arg(kVersion).arg(i)), noise(300, quint32(i))));
    OneMirror mirror(kOptionalAddress);
    QVERIFY2(mirror.start(root.path(), tls ? &m_ca : nullptr, "optional", serverConfig, settings),
             qPrintable(mirror.nginx.errorString()));
    NginxMirror& nginx = mirror.nginx;
    Mirrors& pool = mirror.pool;
    QTemporaryDir& dir = mirror.dir;
    KeepAliveAccessManager manager;
    std::vector<std::unique_ptr<OptionalFetch>> fetches;
    QStringList failures;
    int done = 0;
    QEventLoop loop;
    for (int i = 0; i < files; ++i) {
        fetches.push_back(std::make_unique<OptionalFetch>(&manager, &pool, nullptr));
        // i is captured by value so a failure names its own patch; the loop quits when the 80th
        // done arrives, whether it succeeded or not.
        connect(fetches.back().get(), &OptionalFetch::done, &loop, [&, i](bool ok, const QString& reason) {
            if (!ok)
                failures.append(QString("p%1: %2").arg(i).arg(reason));
            if (++done == files)
                loop.quit();
        });
    }
    // Started only after every done handler is connected, so a fetch that ends early is still
    // counted.
    for (int i = 0; i < files; ++i)
        fetches[i]->start(QString("patches/p%1.zst").arg(i), dir.filePath(QString("p%1").arg(i)), 1000);
    // A 30 s bound; the count check below tells a timeout apart from all fetches ending.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    QCOMPARE(done, files);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.mid(0, 10).join('\n')));
    for (int i = 0; i < files; ++i) {
        const QString path = dir.filePath(QString("p%1").arg(i));
        QVERIFY2(readFile(path) == noise(300, quint32(i)), qPrintable(path));
        // Each patch was requested once: no fetch was repeated after a connection ended.
        QCOMPARE(nginx.requestCount(QString("/%1/patches/p%2.zst").arg(kVersion).arg(i)), 1);
    }
    // Only the row with keepalive_requests must show more than one connection; the other rows stop
    // here.
    if (serverConfig.isEmpty())
        return;
    QSet<qint64> connections;
    for (const NginxMirror::Request& request : nginx.connectionLog())
        connections.insert(request.connection);
    QVERIFY2(connections.size() >= 2, "nginx never ended a connection: the test shows nothing");
}

// Runs the test slots under a QCoreApplication; no GUI is needed.
QTEST_GUILESS_MAIN(TestHttpsMirrors)
#include "tst_httpsmirrors.moc"
