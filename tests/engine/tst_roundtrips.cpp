// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/taskcontext.h"
#include "download/keepalivemanager.h"
#include "download/mirrors.h"
#include "download/tomcryptutil.h"
#include "engine/enginetestutil.h"
#include "engine/inidownloadtaskspecification.h"
#include "engine/patchindextaskspecification.h"
#include "release/filespecifications.h"
#include "testlib/delayforwarder.h"
#include "testlib/testhttpserver.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

using namespace enginetest;

namespace {
const int Version = 7;
const QString Type = "client_linux_x86";
const QString IniPath = "/7/client_linux_x86.ini";
const QString SigPath = "/7/client_linux_x86.ini.sig";
const QString IndexPath = "/7/client_linux_x86.patches.ini";
const char* const ServerAddress = "127.0.51.1";
const char* const LinkAddress = "127.0.51.2";
const char* const SecondServerAddress = "127.0.51.3";
// Half the round trip of the link in front of the server.
const int OneWayMs = 200;
}

// The round trips before the first file of a run: what is always needed in
// pairs (a file and its signature) is asked for at once, and a pair whose
// transfer fails still fails, is reported and retried as one file alone is.
class TestRoundTrips : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pairsAreAskedForAtOnce_data();
    void pairsAreAskedForAtOnce();
    void failedTransferOfAPair_data();
    void failedTransferOfAPair();
    void indexOnlyWhenAFileCanBePatched_data();
    void indexOnlyWhenAFileCanBePatched();

private:
    bool useMirror(const QString& url);
    bool runToEnd(TaskSpecification* task, QStringList* messages);

    QByteArray m_ini;
    QByteArray m_sig;
    QByteArray m_otherSig;
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<TestHttpServer> m_server;
    TaskContext m_context;
    QScopedPointer<Mirrors> m_mirrors;
    QScopedPointer<KeepAliveAccessManager> m_manager;
};

void TestRoundTrips::initTestCase()
{
    crypt_init();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    m_ini = "[linux]\nreadme.txt=0cc175b9c0f1b6a831c399e269772661::1\n";
    QVERIFY(writeFile(dir.filePath("p.ini"), m_ini));
    QVERIFY(signWithOpenssl(dir.filePath("p.ini")));
    m_sig = readFile(dir.filePath("p.ini.sig"));
    QVERIFY(writeFile(dir.filePath("other.ini"), m_ini + "\n"));
    QVERIFY(signWithOpenssl(dir.filePath("other.ini")));
    m_otherSig = readFile(dir.filePath("other.ini.sig"));
    QVERIFY(!m_sig.isEmpty() && m_otherSig.size() == m_sig.size());
}

void TestRoundTrips::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(m_dir->filePath("session")));
    m_server.reset(new TestHttpServer);
    QVERIFY(m_server->listen(QHostAddress(ServerAddress)));
    m_server->setRoute(IniPath, TestHttpServer::Route::whole(m_ini));
    m_server->setRoute(SigPath, TestHttpServer::Route::whole(m_sig));
    m_context = TaskContext();
    m_context.clientType = Type;
    m_context.clientVersion = Version;
    m_context.tempDir = m_dir->filePath("session");
    m_manager.reset(new KeepAliveAccessManager);
}

void TestRoundTrips::cleanup()
{
    m_mirrors.reset();
    m_manager.reset();
    m_server.reset();
    m_dir.reset();
}

bool TestRoundTrips::useMirror(const QString& url)
{
    const QString path = m_dir->filePath("mirrors.ini");
    m_mirrors.reset(new Mirrors(nullptr));
    return writeFile(path, mirrorsIni({ { "m", url } }, 2)) && m_mirrors->initDefault(path, Version);
}

bool TestRoundTrips::runToEnd(TaskSpecification* task, QStringList* messages)
{
    connect(task, &TaskSpecification::message, this, [messages](const QString& m) { *messages << m; });
    task->execute();
    return QTest::qWaitFor([task]() { return task->state() != TaskState::Running; }, 30000);
}

// Through a link of 400 ms round trip: one after another, the second request
// would reach the server a whole round trip after the first was answered.
void TestRoundTrips::pairsAreAskedForAtOnce_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("expected");

    QTest::newRow("the product ini and its signature") << "ini" << IniPath << SigPath << "";
    // A signed file, but no index: refused once both are there.
    QTest::newRow("the patch index and its signature")
        << "index" << IndexPath << IndexPath + ".sig"
        << "No patches used, whole files are downloaded (the patch index was refused: ";
}

void TestRoundTrips::pairsAreAskedForAtOnce()
{
    QFETCH(QString, step);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, expected);

    m_server->setRoute(IndexPath, TestHttpServer::Route::whole(m_ini));
    m_server->setRoute(IndexPath + ".sig", TestHttpServer::Route::whole(m_sig));
    DelayForwarder link(LinkAddress, OneWayMs, 0);
    const quint16 port = link.addRoute(ServerAddress, m_server->baseUrl().section(':', -1).toUShort());
    QVERIFY2(port != 0 && link.start(), qPrintable(link.errorString()));
    const QString base = QString("http://%1:%2").arg(LinkAddress).arg(port);
    QVERIFY(useMirror(base));

    QElapsedTimer clock;
    QHash<QString, qint64> arrival;
    QObject scope;
    connect(m_server.data(), &TestHttpServer::requestReceived, &scope,
            [&](const QString& path) { arrival.insert(path, clock.elapsed()); });

    QStringList messages;
    FileSpecifications specs;
    FileDownloadSpecification download;
    download.fileName = "readme.txt";
    specs.downloadList.append(download);
    specs.installedMd5.insert(download.fileName, md5Of("an older readme\n"));
    QScopedPointer<TaskSpecification> task;
    if (step == "ini")
        task.reset(new IniDownloadTaskSpecification(m_manager.data(), m_mirrors.data(), m_context, nullptr, 1.0));
    else
        task.reset(new PatchIndexTaskSpecification(&specs, m_manager.data(), m_mirrors.data(), m_context, nullptr,
                                                   1.0));
    clock.start();
    QVERIFY(runToEnd(task.data(), &messages));

    QCOMPARE(task->state(), TaskState::Finished);
    QCOMPARE(m_server->requestCount(first), 1);
    QCOMPARE(m_server->requestCount(second), 1);
    const qint64 apart = qAbs(arrival.value(first) - arrival.value(second));
    QVERIFY2(apart < OneWayMs, qPrintable(QString("%1 ms apart").arg(apart)));
    if (!expected.isEmpty())
        QVERIFY2(messages.size() == 1 && messages.first().startsWith(expected), qPrintable(messages.join('\n')));
}

// Two mirrors; the first answer for one file of the pair fails, whichever
// mirror gives it: the failure is reported in the words of a single
// transfer and charged as one, and the run goes on.
void TestRoundTrips::failedTransferOfAPair_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fault");
    // %1: the base URL of the mirror that failed.
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("checks");
    QTest::addColumn<int>("mirrorsLeft");

    // Retired at once, the file fetched from the other mirror.
    QTest::newRow("product ini answers 404") << IniPath << "404" << "%1" + IniPath + " returned 404" << 0 << 1;
    QTest::newRow("signature answers 404") << SigPath << "404" << "%1" + SigPath + " returned 404" << 0 << 1;
    // Of the right size, of another file: the release's fault, not the
    // transfer's; both are fetched again and no mirror is left out yet.
    QTest::newRow("signature of another file")
        << SigPath << "other" << "Could not verify the product ini file. Retrying" << 1 << 2;
}

void TestRoundTrips::failedTransferOfAPair()
{
    QFETCH(QString, path);
    QFETCH(QString, fault);
    QFETCH(QString, line);
    QFETCH(int, checks);
    QFETCH(int, mirrorsLeft);

    TestHttpServer second;
    QVERIFY(second.listen(QHostAddress(SecondServerAddress)));
    second.setRoute(IniPath, TestHttpServer::Route::whole(m_ini));
    second.setRoute(SigPath, TestHttpServer::Route::whole(m_sig));
    const QString mirrorsPath = m_dir->filePath("mirrors.ini");
    QVERIFY(writeFile(mirrorsPath, mirrorsIni({ { "a", m_server->baseUrl() }, { "b", second.baseUrl() } }, 2)));
    m_mirrors.reset(new Mirrors(nullptr));
    QVERIFY(m_mirrors->initDefault(mirrorsPath, Version));

    const TestHttpServer::Route good = path == IniPath ? TestHttpServer::Route::whole(m_ini)
                                                       : TestHttpServer::Route::whole(m_sig);
    const TestHttpServer::Route bad = fault == "404" ? TestHttpServer::Route::withStatus(404)
                                                     : TestHttpServer::Route::whole(m_otherSig);
    // The route is set before the server answers the request it was asked in.
    QString failed;
    QObject scope;
    for (TestHttpServer* server : { m_server.data(), &second }) {
        connect(server, &TestHttpServer::requestReceived, &scope, [&, server](const QString& asked) {
            if (asked != path)
                return;
            server->setRoute(path, failed.isEmpty() ? bad : good);
            if (failed.isEmpty())
                failed = server->baseUrl();
        });
    }

    QStringList messages;
    IniDownloadTaskSpecification task(m_manager.data(), m_mirrors.data(), m_context, nullptr, 1.0);
    QVERIFY(runToEnd(&task, &messages));

    QCOMPARE(task.state(), TaskState::Finished);
    QVERIFY2(messages.contains(line.contains("%1") ? line.arg(failed) : line), qPrintable(messages.join('\n')));
    QCOMPARE(task.retryCount(), checks);
    int rejected = 0;
    for (int count : task.rejectedSignatures())
        rejected = qMax(rejected, count);
    QCOMPARE(rejected, checks);
    QCOMPARE(m_mirrors->mirrorList().size(), mirrorsLeft);
    // The failed file twice; the other once more only after a failed check.
    const QString other = path == IniPath ? SigPath : IniPath;
    QCOMPARE(m_server->requestCount(path) + second.requestCount(path), 2);
    QCOMPARE(m_server->requestCount(other) + second.requestCount(other), 1 + checks);
    QCOMPARE(readFile(m_context.tempDir + "/client_linux_x86.ini"), m_ini);
    QCOMPARE(readFile(m_context.tempDir + "/client_linux_x86.ini.sig"), m_sig);
}

// A patch starts from the installed file: a run that installs only files it
// does not have yet waits for no index.
void TestRoundTrips::indexOnlyWhenAFileCanBePatched_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("line");

    QTest::newRow("an older form installed") << true << "%1" + IndexPath + " returned 404)";
    QTest::newRow("none installed") << false << "none of the files to download is installed yet)";
}

void TestRoundTrips::indexOnlyWhenAFileCanBePatched()
{
    QFETCH(bool, installed);
    QFETCH(QString, line);

    QVERIFY(useMirror(m_server->baseUrl()));
    FileSpecifications specs;
    for (const char* name : { "readme.txt", "news.txt" }) {
        FileDownloadSpecification download;
        download.fileName = name;
        specs.downloadList.append(download);
    }
    if (installed)
        specs.installedMd5.insert("news.txt", md5Of("older news\n"));
    QStringList messages;
    PatchIndexTaskSpecification task(&specs, m_manager.data(), m_mirrors.data(), m_context, nullptr, 1.0);
    QVERIFY(runToEnd(&task, &messages));

    QCOMPARE(task.state(), TaskState::Finished);
    QCOMPARE(m_server->requestCount(IndexPath), installed ? 1 : 0);
    if (!installed)
        QCOMPARE(m_server->totalRequests(), 0);
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().startsWith("No patches used, whole files are downloaded (")
                 && messages.first().endsWith(line.contains("%1") ? line.arg(m_server->baseUrl()) : line),
             qPrintable(messages.first()));
    QCOMPARE(specs.downloadList.size(), 2);
}

QTEST_GUILESS_MAIN(TestRoundTrips)
#include "tst_roundtrips.moc"
