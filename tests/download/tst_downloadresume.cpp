// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/randomgenerator.h"
#include "config/taskcontext.h"
#include "download/checksignaturetaskspecification.h"
#include "download/downloadfiletaskspecification.h"
#include "download/keepalivemanager.h"
#include "download/mirrors.h"
#include "testlib/nginxmirror.h"
#include "testlib/signalrecorder.h"
#include "testlib/testca.h"
#include "testlib/testfiles.h"
#include "testlib/testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

const int kVersion = 9;
const char* const kSection = "files";
// 256 KiB, so half the file is 131072 bytes (the "bytes=131072-" rows), and a third, rounded down,
// is 87381.
const qint64 kSize = 256 * 1024;
// Response headers nginx adds to the body it sends.
const qint64 kHeaderAllowance = 1024;

// Joins version, section and name, for example "/9/files/data.bin". It matches the tree
// NginxRelease writes and the first field of the nginx transfer log. The two-argument arg fills %2
// and %3 together.
QString remotePath(const QString& fileName)
{
    return QStringLiteral("/%1/%2/%3").arg(kVersion).arg(kSection, fileName);
}

// One file fetched by the per-file task from the given mirrors (name, base
// URL) into a session directory that may already hold a part of it.
struct Fixture
{
    // wanted carries the section, name, md5 and size of the expected body, which is everything the
    // task checks the result against. The session directory is the temporary one, so the task
    // writes to local().
    Fixture(const QList<MirrorEntry>& entries, const QString& fileName, const QByteArray& body)
        : fileName(fileName)
        , mirrors(nullptr)
        , wanted{ kSection, fileName, md5Of(body), body.size() }
    {
        context.tempDir = temp.path();
        const QString ini = settingsDir.path() + "/mirrors.ini";
        // The && chain stops at the first failure, so initDefault only reads an ini that was
        // written. Tests check valid before going on.
        valid = temp.isValid() && settingsDir.isValid() && writeFile(ini, mirrorsIniEntries(entries))
            && mirrors.initDefault(ini, kVersion);
        // Watching the pool as well as the task puts both objects' messages in one list, which
        // logged() searches.
        recorder.watch(&mirrors, "m");
    }

    QString local() const { return temp.path() + "/" + fileName; }
    // Writing a file at the session path imitates a run that was broken off after receiving these
    // bytes.
    bool leavePart(const QByteArray& part) const { return writeFile(local(), part); }
    QByteArray content() const
    {
        QFile file(local());
        // A missing or unreadable file yields an empty array, so the comparison with the body
        // fails instead of aborting.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TaskState run()
    {
        // Each run builds a fresh task, and reset deletes the one before it. The new task is
        // watched under "f".
        task.reset(new DownloadFileTaskSpecification(wanted, &manager, &mirrors, context, nullptr, 1.0));
        recorder.watch(task.data(), "f");
        task->execute();
        // Waits up to 20 seconds for the task to leave Running. On timeout it returns Running, so
        // the QCOMPARE against Finished shows the stuck state.
        return QTest::qWaitFor([this] { return task->state() != TaskState::Running; }, 20000) ? task->state()
                                                                                              : TaskState::Running;
    }
    // Seeds the random choice so that the first transfer goes to the mirror named.
    void askFirst(const QString& name) { askInTurn({ name }); }
    // Seeds the random choice so that the transfers go to the mirrors named,
    // one after another, each made while the whole pool is free.
    void askInTurn(const QStringList& names)
    {
        // Tries seeds 1, 2, 3 and so on. For each seed it draws one mirror per wanted name and
        // releases it at once, so every draw sees the whole pool free. The first seed whose draws
        // match all names in order is set again, so the generator replays the same sequence from
        // its start.
        for (unsigned int seed = 1;; ++seed) {
            RandomGenerator::seed(seed);
            bool inTurn = true;
            for (const QString& name : names) {
                FTPSiteAccessData pick;
                mirrors.getRandomMirror(pick);
                mirrors.releaseMirror(pick.name);
                inTurn = inTurn && pick.name == name;
            }
            if (inTurn) {
                RandomGenerator::seed(seed);
                return;
            }
        }
    }
    // Whether the last attempt read the file back on the pool.
    bool checkedOnPool() const
    {
        return task->readBackCheck() != nullptr;
    }
    QStringList mirrorNames() const
    {
        QStringList names;
        for (const FTPSiteAccessData& m : mirrors.mirrorList())
            names.append(m.name);
        return names;
    }
    // Substring match, so callers can pass a prefix such as "Resuming files/data.bin" without the
    // byte count.
    bool logged(const QString& text) const
    {
        for (const QString& line : recorder.messages()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

    QString fileName;
    QTemporaryDir temp;
    QTemporaryDir settingsDir;
    TaskContext context;
    KeepAliveAccessManager manager;
    Mirrors mirrors;
    FileDownloadSpecification wanted;
    SignalRecorder recorder;
    // Declared after manager, mirrors and context, so it is destroyed before the objects it was
    // given pointers to.
    QScopedPointer<DownloadFileTaskSpecification> task;
    bool valid = false;
};

// nginx serving body as the release file fileName.
struct NginxRelease
{
    // With a CA: over https, with a certificate it issued for the address.
    NginxRelease(const QString& fileName, const QByteArray& body, const QString& address = "127.0.46.1",
                 TestCa* ca = nullptr)
        : nginx(address)
    {
        if (ca)
            nginx.enableTls(*ca, "mirror");
        const QString dir = root.path() + QStringLiteral("/%1/%2").arg(kVersion).arg(kSection);
        // Writes the body at root/9/files/<fileName>, which is remotePath relative to the served
        // root. up is false if any step fails, and the tests then print nginx.errorString().
        up = root.isValid() && QDir().mkpath(dir) && writeFile(dir + "/" + fileName, body) && nginx.start(root.path());
    }
    // "<status> <Range header>" of each request of the file, and the bytes sent.
    QStringList answers(const QString& fileName) const
    {
        QStringList result;
        for (const QString& line : nginx.transferLog()) {
            const QStringList fields = line.split(' ');
            // Only log lines with exactly four space-separated fields for this file count. Fields
            // 1 and 3 give entries such as "206 bytes=131072-", or "200 -" for a request without a
            // Range header.
            if (fields.size() == 4 && fields.at(0) == remotePath(fileName))
                result.append(fields.at(1) + " " + fields.at(3));
        }
        return result;
    }

    QTemporaryDir root;
    NginxMirror nginx;
    bool up = false;
};

} // namespace

class TestDownloadResume : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls init before each test and each data row, so every row starts from the same
    // random sequence unless the row reseeds it.
    void init() { RandomGenerator::seed(1); }
    void partContinuesWithRange_data();
    void partContinuesWithRange();
    void failoverContinuesOnNextMirror();
    void serverIgnoringRangesReplacesPart();
    void wrongPartFetchedWholeAfterCheck();
    void badPartsNeverRetireTheMirrorSendingTheRest();
    void unusableRangeAnswerFetchesWhole_data();
    void unusableRangeAnswerFetchesWhole();
    void streamedSumDecides_data();
    void streamedSumDecides();
    void partLinkedIntoAnInstallation_data();
    void partLinkedIntoAnInstallation();
};

void TestDownloadResume::partContinuesWithRange_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("part");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<qint64>("bodyBytes");
    QTest::addColumn<bool>("https");

    const QByteArray body = noise(kSize, 46);
    // A 131072-byte prefix of the body: the task should ask for bytes=131072- and receive the
    // 131072 missing bytes.
    QTest::newRow("half") << "data.bin" << body.left(kSize / 2) << "206 bytes=131072-" << kSize / 2 << false;
    QTest::newRow("half, over https (HTTP/2 by ALPN)")
        << "data.bin" << body.left(kSize / 2) << "206 bytes=131072-" << kSize / 2 << true;
    // Part of 262143 bytes: the range starts at the last byte, and only 1 body byte is sent.
    QTest::newRow("all but one byte") << "data.bin" << body.left(kSize - 1) << "206 bytes=262143-" << qint64(1)
                                      << false;
    // A .gz name is fetched as stored: a 1000-byte prefix resumes at 1000, so 262144 - 1000 =
    // 261144 bytes follow.
    QTest::newRow("compressed entry, as stored")
        << "data.bin.gz" << body.left(1000) << "206 bytes=1000-" << kSize - 1000 << false;
    // Only a shorter part can be a prefix: one as long (that failed its
    // check) or longer is dropped.
    QTest::newRow("as long as the file") << "data.bin" << noise(kSize, 7) << "200 -" << kSize << false;
    // 262145 bytes cannot be a prefix, so a single 200 without Range is expected.
    QTest::newRow("longer than the file") << "data.bin" << body + "x" << "200 -" << kSize << false;
}

void TestDownloadResume::partContinuesWithRange()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, part);
    QFETCH(QString, answer);
    QFETCH(qint64, bodyBytes);
    QFETCH(bool, https);

    const QByteArray body = noise(kSize, 46);
    // The CA exists only for https rows. Declared before the release, it outlives the nginx that
    // uses its certificate.
    std::unique_ptr<TestCa> ca(https ? new TestCa : nullptr);
    NginxRelease release(fileName, body, "127.0.46.1", ca.get());
    QVERIFY2(release.up, qPrintable(release.nginx.errorString()));
    QCOMPARE(release.nginx.baseUrl().startsWith("https://"), https);
    // Appending the CA's cafile setting to the mirror settings lets the https rows connect to the
    // CA-issued certificate.
    const QByteArray settings = "retries=2\n" + (ca ? ca->cafileSetting() : QByteArray());
    Fixture fx({ { "nginx", release.nginx.baseUrl(), settings } }, fileName, body);
    QVERIFY(fx.valid);
    QVERIFY(fx.leavePart(part));

    QCOMPARE(fx.run(), TaskState::Finished);
    QVERIFY(fx.content() == body);
    // Exactly one request, so a usable prefix is never fetched twice.
    QCOMPARE(release.answers(fileName), QStringList{ answer });
    if (https)
        QVERIFY2(release.nginx.accessLog().first().endsWith("HTTP/2.0"), qPrintable(release.nginx.accessLog().first()));
    const qint64 sent = release.nginx.bytesSent(remotePath(fileName));
    // Bytes sent must cover the missing tail plus at most kHeaderAllowance. For "half" that is
    // 131072 to 132096, which rules out a whole-file transfer.
    QVERIFY2(sent >= bodyBytes && sent <= bodyBytes + kHeaderAllowance, qPrintable(QString::number(sent)));
}

void TestDownloadResume::failoverContinuesOnNextMirror()
{
    const QByteArray body = noise(kSize, 47);
    NginxRelease release("data.bin", body);
    QVERIFY2(release.up, qPrintable(release.nginx.errorString()));
    // Announces the whole file, sends a third of it and closes.
    TestHttpServer flaky;
    QVERIFY(flaky.listen(QHostAddress("127.0.46.2")));
    TestHttpServer::Route cut = TestHttpServer::Route::whole(body);
    cut.mode = TestHttpServer::TruncateClose;
    // The flaky mirror stops after 87381 bytes, which leaves that many in the session file.
    cut.sendBytes = kSize / 3;
    flaky.setRoute("/flaky" + remotePath("data.bin"), cut);

    Fixture fx({ { "flaky", flaky.url("/flaky"), "retries=1\n" }, { "nginx", release.nginx.baseUrl(), "retries=2\n" } },
               "data.bin", body);
    QVERIFY(fx.valid);
    // The flaky mirror is asked first.
    for (unsigned int seed = 1;; ++seed) {
        // Unlike askFirst, this picks the seed by the generator's first raw value: the first seed
        // giving an odd value is restored.
        RandomGenerator::seed(seed);
        if (RandomGenerator::next() % 2 == 1) {
            RandomGenerator::seed(seed);
            break;
        }
    }

    QCOMPARE(fx.run(), TaskState::Finished);
    // At least one request, since the flaky mirror is allowed a retry.
    QVERIFY(flaky.requestCount("/flaky" + remotePath("data.bin")) >= 1);
    QVERIFY(fx.content() == body);
    // nginx is asked only for the rest, from byte 87381 on.
    QCOMPARE(release.answers("data.bin"), QStringList{ QStringLiteral("206 bytes=%1-").arg(kSize / 3) });
    // At most 262144 - 87381 + 1024 = 175787 bytes.
    QVERIFY(release.nginx.bytesSent(remotePath("data.bin")) <= kSize - kSize / 3 + kHeaderAllowance);
}

void TestDownloadResume::serverIgnoringRangesReplacesPart()
{
    const QByteArray body = noise(kSize, 48);
    TestHttpServer server;
    QVERIFY(server.listen(QHostAddress("127.0.46.3")));
    // Route::whole answers every request with the full body and a 200, whatever Range it carried.
    server.setRoute("/m" + remotePath("data.bin"), TestHttpServer::Route::whole(body));
    Fixture fx({ { "m", server.url("/m"), "retries=2\n" } }, "data.bin", body);
    QVERIFY(fx.valid);
    QVERIFY(fx.leavePart(body.left(kSize / 2)));

    QCOMPARE(fx.run(), TaskState::Finished);
    // The task did ask to resume at 131072. The next assertions show that the 200 body then
    // replaced the part.
    QVERIFY(fx.logged(QStringLiteral("Resuming files/data.bin at byte %1").arg(kSize / 2)));
    // The 200's body replaced the part instead of following it.
    QVERIFY(fx.content() == body);
    // One request only: the 200 is taken as the whole file and not fetched again.
    QCOMPARE(server.requestCount("/m" + remotePath("data.bin")), 1);
}

void TestDownloadResume::wrongPartFetchedWholeAfterCheck()
{
    const QByteArray body = noise(kSize, 49);
    NginxRelease release("data.bin", body);
    QVERIFY2(release.up, qPrintable(release.nginx.errorString()));
    Fixture fx({ { "nginx", release.nginx.baseUrl(), "retries=2\n" } }, "data.bin", body);
    QVERIFY(fx.valid);
    // Noise from another seed: the prefix has the right length but wrong bytes, so the resumed
    // file fails its md5.
    QVERIFY(fx.leavePart(noise(kSize / 2, 5)));

    QCOMPARE(fx.run(), TaskState::Finished);
    QVERIFY(fx.logged("md5 sum for data.bin failed after resuming, downloading it whole"));
    QVERIFY(fx.content() == body);
    // First a resume at 131072, then one whole fetch without Range.
    QCOMPARE(release.answers("data.bin"), (QStringList{ QStringLiteral("206 bytes=%1-").arg(kSize / 2), "200 -" }));
    // The part, not the only mirror, was at fault.
    QCOMPARE(fx.mirrorNames(), QStringList{ "nginx" });
}

// A mirror that breaks off after wrong bytes leaves a bad part each time it
// is asked; the mirror that sends the rest is not to blame, however often.
void TestDownloadResume::badPartsNeverRetireTheMirrorSendingTheRest()
{
    const QByteArray body = noise(kSize, 53);
    TestHttpServer cutter;
    QVERIFY(cutter.listen(QHostAddress("127.0.53.1")));
    TestHttpServer::Route route = TestHttpServer::Route::whole(body);
    // The cutter sends kSize/3 bytes that the route alters, then closes. Each such attempt leaves
    // a wrong prefix of 87381 bytes.
    route.corruptAt = { 10 };
    route.mode = TestHttpServer::TruncateClose;
    route.sendBytes = kSize / 3;
    cutter.setRoute("/c" + remotePath("data.bin"), route);
    NginxRelease release("data.bin", body, "127.0.53.2");
    QVERIFY2(release.up, qPrintable(release.nginx.errorString()));
    Fixture fx({ { "cutter", cutter.url("/c"), "retries=3\n" }, { "nginx", release.nginx.baseUrl(), "retries=3\n" } },
               "data.bin", body);
    QVERIFY(fx.valid);
    // Two rounds of cutter, then nginx, so nginx resumes on a bad part at least twice.
    fx.askInTurn({ "cutter", "nginx", "cutter", "nginx" });

    QCOMPARE(fx.run(), TaskState::Finished);
    const QStringList messages = fx.recorder.messages();
    QVERIFY(fx.content() == body);
    QVERIFY2(fx.mirrorNames().contains("nginx"), qPrintable(messages.join('\n')));
    // Each bad part is caught after resuming and fetched whole, at least once per round.
    QVERIFY2(messages.filter("md5 sum for data.bin failed after resuming, downloading it whole").size() >= 2,
             qPrintable(messages.join('\n')));
    // Despite repeated md5 failures, neither mirror is invalidated.
    QVERIFY2(!fx.logged("invalidating mirror"), qPrintable(messages.join('\n')));
    const QString resumed = QStringLiteral("206 bytes=%1-").arg(kSize / 3);
    // nginx's first two answers both continue from byte 87381.
    QCOMPARE(release.answers("data.bin").mid(0, 2), (QStringList{ resumed, resumed }));
}

void TestDownloadResume::unusableRangeAnswerFetchesWhole_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");

    // Every row answers bytes=131072- unusably: a 416, a 206 starting at 0 or at 100, a 206 for a
    // file of 300001 bytes, or a 206 with no Content-Range.
    QTest::newRow("416") << 416 << QByteArray("bytes */262144");
    QTest::newRow("206 from the start") << 206 << QByteArray("bytes 0-262143/262144");
    QTest::newRow("206 elsewhere") << 206 << QByteArray("bytes 100-262143/262144");
    QTest::newRow("206 of another size") << 206 << QByteArray("bytes 131072-300000/300001");
    QTest::newRow("206 without Content-Range") << 206 << QByteArray();
}

void TestDownloadResume::unusableRangeAnswerFetchesWhole()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);

    const QByteArray body = noise(kSize, 50);
    const QString path = "/m" + remotePath("data.bin");
    TestHttpServer server;
    QVERIFY(server.listen(QHostAddress("127.0.46.4")));
    // withStatus sends the second half of the body under the given status, whatever the headers
    // claim.
    TestHttpServer::Route odd = TestHttpServer::Route::withStatus(status, body.mid(kSize / 2));
    if (!contentRange.isEmpty())
        odd.headers.append({ "Content-Range", contentRange });
    server.setRoute(path, odd);
    // The answer to the range request is odd; the next request gets the file.
    connect(&server, &TestHttpServer::requestReceived, &server,
            [&](const QString&) {
                // From the second request on, the route serves the whole file with a 200.
                if (server.requestCount(path) > 1)
                    server.setRoute(path, TestHttpServer::Route::whole(body));
            });
    Fixture fx({ { "m", server.url("/m"), "retries=2\n" } }, "data.bin", body);
    QVERIFY(fx.valid);
    QVERIFY(fx.leavePart(body.left(kSize / 2)));

    QCOMPARE(fx.run(), TaskState::Finished);
    // For example "did not resume at byte 131072 (416".
    QVERIFY(fx.logged(QStringLiteral("did not resume at byte %1 (%2").arg(kSize / 2).arg(status)));
    QVERIFY(fx.content() == body);
    // Exactly two requests: the odd range answer, then one whole fetch.
    QCOMPARE(server.requestCount(path), 2);
    // Charged to no mirror.
    QCOMPARE(fx.mirrorNames(), QStringList{ "m" });
    // The unusable answer counts as no error against the mirror.
    QCOMPARE(fx.mirrors.mirrorList().first().errorCount, 0);
}

void TestDownloadResume::streamedSumDecides_data()
{
    // The test server "m" answers its first request with "first", every later
    // one with the whole file (200, also to a Range request); nginx, when
    // there, always has the file.
    QTest::addColumn<QByteArray>("part");
    QTest::addColumn<QString>("first");
    QTest::addColumn<bool>("withNginx");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<bool>("checkedOnPool");
    QTest::addColumn<int>("requests");

    const QByteArray body = noise(kSize, 51);
    // No "m" server listens in this row, so its request count is 0 and only nginx serves.
    QTest::newRow("good file") << QByteArray() << QString() << true << "Downloading files/data.bin finished"
                               << QStringList{ "nginx" } << false << 0;
    // The corruption at byte 131072 of the streamed body fails the sum, "m" is dropped from the
    // pool, and nginx supplies the file.
    QTest::newRow("corrupt mirror retired") << QByteArray() << "corrupt" << true
                                            << "md5 sum for data.bin failed, invalidating mirror and retrying"
                                            << QStringList{ "nginx" } << false << 1;
    // The part the dead transfer left is continued; the 200 replaces it and
    // only its bytes make the sum.
    QTest::newRow("dies mid-body, then whole")
        << QByteArray() << "cut" << false << QStringLiteral("Resuming files/data.bin at byte %1").arg(kSize / 3)
        << QStringList{ "m" } << false << 2;
    // A wrong 131072-byte part, and "m" answers the Range request with a 200 whole body. One
    // request suffices because the part is replaced.
    QTest::newRow("Range answered 200") << noise(kSize / 2, 8) << "whole" << false
                                        << QStringLiteral("Resuming files/data.bin at byte %1").arg(kSize / 2)
                                        << QStringList{ "m" } << false << 1;
    // The continued file is read back, fails, and is fetched whole once from
    // the same mirror, whose bytes were not at fault.
    QTest::newRow("resumed with 206, whole file bad")
        << noise(kSize / 2, 9) << "206" << false << "md5 sum for data.bin failed after resuming, downloading it whole"
        << QStringList{ "m" } << false << 2;
    // "m" first streams 262144 + 131072 bytes, more than the announced size, then serves the file
    // on the second request.
    QTest::newRow("body longer than the size")
        << QByteArray() << "longer" << false << QStringLiteral("sent more than %1 bytes").arg(kSize)
        << QStringList{ "m" } << false << 2;
    // Nothing to judge it by but the file as it lies on disk.
    QTest::newRow("resumed with 206, good") << body.left(kSize / 2) << "206" << false << "Resuming files/data.bin"
                                            << QStringList{ "m" } << true << 1;
}

void TestDownloadResume::streamedSumDecides()
{
    QFETCH(QByteArray, part);
    QFETCH(QString, first);
    QFETCH(bool, withNginx);
    QFETCH(QString, logged);
    QFETCH(QStringList, left);
    QFETCH(bool, checkedOnPool);
    QFETCH(int, requests);

    const QByteArray body = noise(kSize, 51);
    QList<MirrorEntry> entries;
    const QString path = "/m" + remotePath("data.bin");
    TestHttpServer server;
    // The server listens only when "m" is part of the row.
    if (!first.isEmpty()) {
        QVERIFY(server.listen(QHostAddress("127.0.47.1")));
        TestHttpServer::Route route = TestHttpServer::Route::whole(body);
        if (first == "corrupt") {
            route.corruptAt = { kSize / 2 };
        } else if (first == "cut") {
            route.mode = TestHttpServer::TruncateClose;
            route.sendBytes = kSize / 3;
        } else if (first == "206") {
            // A 206 carrying the body from the part's length on. For a 131072-byte part the header
            // is "bytes 131072-262143/262144".
            route = TestHttpServer::Route::withStatus(206, body.mid(part.size()));
            const QString range = QStringLiteral("bytes %1-%2/%3").arg(part.size()).arg(kSize - 1).arg(kSize);
            route.headers.append({ "Content-Range", range.toLatin1() });
        } else if (first == "longer") {
            // The route's body is 131072 bytes longer than the announced size.
            route = TestHttpServer::Route::whole(body + noise(kSize / 2, 10));
        }
        server.setRoute(path, route);
        // After the first request, "m" serves the whole file with a 200, also to Range requests.
        connect(&server, &TestHttpServer::requestReceived, &server, [&](const QString&) {
            if (server.requestCount(path) > 1)
                server.setRoute(path, TestHttpServer::Route::whole(body));
        });
        entries.append({ "m", server.url("/m"), "retries=3\n" });
    }
    std::unique_ptr<NginxRelease> release;
    if (withNginx) {
        // Heap-held so it exists only in rows that use nginx. Declared before fx, it outlives the
        // task.
        release = std::make_unique<NginxRelease>("data.bin", body, "127.0.47.2");
        QVERIFY2(release->up, qPrintable(release->nginx.errorString()));
        entries.append({ "nginx", release->nginx.baseUrl(), "retries=3\n" });
    }
    Fixture fx(entries, "data.bin", body);
    QVERIFY(fx.valid);
    if (!part.isEmpty())
        QVERIFY(fx.leavePart(part));
    // Only rows with "m" force it to be chosen first. With nginx alone there is nothing to choose.
    if (!first.isEmpty())
        fx.askFirst("m");

    QCOMPARE(fx.run(), TaskState::Finished);
    QVERIFY(fx.content() == body);
    QVERIFY2(fx.logged(logged), qPrintable(fx.recorder.messages().join('\n')));
    QCOMPARE(fx.mirrorNames(), left);
    QCOMPARE(fx.checkedOnPool(), checkedOnPool);
    QCOMPARE(server.requestCount(path), requests);
}


// A run killed after its installation but before the session's removal
// leaves session files that are second names of installed files; the next
// run of that session fetches them anew without writing through the name.
void TestDownloadResume::partLinkedIntoAnInstallation_data()
{
    QTest::addColumn<QByteArray>("installed");
    const QByteArray body = noise(kSize, 46);
    // Its bytes equal the body's first half, so on its own it would be resumed from 131072.
    QTest::newRow("shorter: would be continued") << body.left(kSize / 2);
    // Same length but wrong bytes.
    QTest::newRow("as long: would be truncated") << noise(kSize, 8);
}

void TestDownloadResume::partLinkedIntoAnInstallation()
{
    QFETCH(QByteArray, installed);
    const QByteArray body = noise(kSize, 46);
    NginxRelease release("data.bin", body);
    QVERIFY2(release.up, qPrintable(release.nginx.errorString()));
    Fixture fx({ { "nginx", release.nginx.baseUrl(), "retries=2\n" } }, "data.bin", body);
    QVERIFY(fx.valid);
    QTemporaryDir installation;
    const QString installedFile = installation.path() + "/data.bin";
    QVERIFY(writeFile(installedFile, installed));
    // A hard link: the session path and the installed file share one inode, so writing through
    // either name changes both. ::link returns 0 on success.
    QCOMPARE(::link(QFile::encodeName(installedFile).constData(), QFile::encodeName(fx.local()).constData()), 0);

    QCOMPARE(fx.run(), TaskState::Finished);
    QVERIFY(fx.content() == body);
    // The installed content is unchanged, so the task replaced the session name instead of writing
    // into the shared file.
    QVERIFY2(readFile(installedFile) == installed, "the installed file was written through the session's name");
    // One whole fetch without Range, even for the row whose content is a valid prefix.
    QCOMPARE(release.answers("data.bin"), QStringList{ "200 -" });
}

QTEST_MAIN(TestDownloadResume)
#include "tst_downloadresume.moc"
