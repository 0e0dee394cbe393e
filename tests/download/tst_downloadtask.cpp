// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/randomgenerator.h"
#include "download/downloadtaskspecification.h"
#include "download/keepalivemanager.h"
#include "download/mirrors.h"
#include "testlib/signalrecorder.h"
#include "testlib/testhttpserver.h"
#include "testlib/testfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Tests of DownloadTaskSpecification, run against a local TestHttpServer whose mirrors are listed
// in a Mirrors pool that the Fixture builds from a generated mirrors.ini. Each test sets up routes
// on the server and often fixes the pool's random mirror choice with seedForChoices. It then
// executes a task and waits for it to leave Running. Checks cover the end state, the local file's
// bytes, the server's request log, each mirror's errorCount and the pool's use count. The
// SignalRecorder collects task signals and pool messages in one ordered log, so tests can compare
// whole message sequences.
const int Version = 5;
// Remote path requested on every mirror unless a test names another; its file name, "file.bin",
// also becomes the local file name in makeTask.
const QString Remote = QStringLiteral("data/file.bin");

// Deterministic body whose bytes differ by seed, so files from different routes can be told apart;
// for example pattern(3, 'a') is "abc", and the offset i % 251 restarts every 251 bytes.
QByteArray pattern(int size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + i % 251);
    return data;
}

// Seeds the generator so the pool hands out the mirrors at the given list
// positions in turn (each draw over the mirrors idle at that moment).
void seedForChoices(const QList<QPair<int, int>>& choiceAndIdleCount)
{
    // Brute force: for each candidate seed, replay the draws and require next() % idleCount ==
    // choice for every pair. For example, {{0, 2}, {1, 2}} means the first draw picks index 0 of
    // two idle mirrors and the second picks index 1. If no seed below 100000 matches, the test
    // aborts.
    for (unsigned int seed = 1; seed < 100000; ++seed) {
        RandomGenerator::seed(seed);
        bool match = true;
        for (const auto& c : choiceAndIdleCount)
            match = match && RandomGenerator::next() % c.second == c.first;
        if (match) {
            // Seeding again is needed because the check above already consumed the draws the pool
            // must now see.
            RandomGenerator::seed(seed);
            return;
        }
    }
    qFatal("no seed found");
}
}

// One test HTTP server on its own loopback address serves every mirror
// "m<i>" under the path "/m<i>/<version>/".
class Fixture
{
public:
    // Each test passes its own last octet, so every fixture's server listens on a distinct
    // 127.0.0.x address. With the default retries of 2, stallIsChargedAfterFifteenTicks sees the
    // mirror removed only at its third failure.
    Fixture(int address, int mirrorCount, int retries = 2)
    {
        if (!dir.isValid() || !server.listen(QHostAddress(QStringLiteral("127.0.0.%1").arg(address))))
            qFatal("fixture setup failed");
        QList<QPair<QString, QString>> mirrors;
        for (int i = 1; i <= mirrorCount; ++i)
            mirrors.append({ QStringLiteral("m%1").arg(i), server.url(QStringLiteral("/m%1").arg(i)) });
        // One transfer per mirror: a draw then picks among idle mirrors.
        if (!writeFile(dir.filePath("mirrors.ini"), mirrorsIni(mirrors, retries, 1)))
            qFatal("cannot write mirrors.ini");
        // The pool is built for Version, the same number that path() puts into each URL, so both
        // must stay in step.
        pool.initDefault(dir.filePath("mirrors.ini"), Version);
        // Pool messages go into the same log as task signals, which lets tests assert their
        // relative order, such as the removal message coming before the task's timeout message.
        QObject::connect(&pool, &Mirrors::message, [this](const QString& text) {
            recorder.log << QStringLiteral("pool message ") + text;
        });
    }

    // Path on the server of the remote file on mirror i.
    static QString path(int mirror, const QString& remote = Remote)
    {
        // For example, path(1) gives "/m1/5/data/file.bin", and path(1, "a.bin") gives
        // "/m1/5/a.bin".
        return QStringLiteral("/m%1/%2/%3").arg(mirror).arg(Version).arg(remote);
    }
    QString url(int mirror, const QString& remote = Remote) const { return server.url(path(mirror, remote)); }
    QString local(const QString& name = QStringLiteral("file.bin")) const { return dir.filePath(name); }

    // The local file is named after the remote's file name, so "a.bin" lands at dir/a.bin. The
    // name prefixes every recorded line, as in "t finished". wholeBodyFinishes expects the last
    // updateProgress to be 0.5, which matches the value passed here.
    DownloadTaskSpecification* makeTask(qint64 expectedSize, const QString& remote = Remote,
                                        const QString& name = QStringLiteral("t"))
    {
        auto* task = new DownloadTaskSpecification(&manager, &pool, remote, local(QFileInfo(remote).fileName()),
                                                   expectedSize, &owner, 0.5);
        recorder.watch(task, name);
        return task;
    }

    // calcUseStats fills both counts, but only the used count matters here: tests expect 0 once
    // every transfer has ended or been canceled.
    int inUse() const
    {
        int slotCount = 0, used = 0;
        pool.calcUseStats(slotCount, used);
        return used;
    }

    QTemporaryDir dir;
    TestHttpServer server;
    KeepAliveAccessManager manager;
    Mirrors pool{nullptr};
    SignalRecorder recorder;
    // It is declared last, so it is destroyed first, before the recorder, pool, manager and server
    // that tasks created with it refer to.
    QObject owner;
};

// Polls every 5 ms through QTest::qWait, which keeps the event loop and the network running, until
// the task leaves Running or ms elapse. It returns whether the task ended; unknownSizeHasACeiling
// passes 120000 because it must stream a large body.
static bool waitEnded(TaskSpecification* task, int ms = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (task->state() == TaskState::Running && timer.elapsed() < ms)
        QTest::qWait(5);
    return task->state() != TaskState::Running;
}

class TestDownloadTask : public QObject
{
    Q_OBJECT
private slots:
    void wholeBodyFinishes_data();
    void wholeBodyFinishes();
    void statusRetiresMirror_data();
    void statusRetiresMirror();
    void exhaustedPoolReportsOnceAndCancels();
    void stallIsChargedAfterFifteenTicks();
    void shortBodyFinishes_data();
    void shortBodyFinishes();
    void truncatedBodyIsRetried();
    void corruptBodyIsLeftToTheChecksum();
    void longBodyIsCutOffAndCharged_data();
    void longBodyIsCutOffAndCharged();
    void secondTransferWaitsForFreeMirror();
    void cancelDeletesPartialFile_data();
    void cancelDeletesPartialFile();
    void uncreatableFileCancels();
    void unknownSizeHasACeiling();
    void fullDiskIsAWriteError_data();
    void fullDiskIsAWriteError();
    void connectionGivenBackOnce_data();
    void connectionGivenBackOnce();
};

void TestDownloadTask::wholeBodyFinishes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<bool>("progressBeforeEnd");
    // A body that arrives in one piece is one progress step; one larger than
    // the reply's read buffer comes in several even from a fast server.
    QTest::newRow("whole, size known") << int(TestHttpServer::Whole) << qint64(20000) << 20000 << false;
    // 3 << 20 is 3145728 bytes, large enough that progress arrives in several steps.
    QTest::newRow("whole, beyond the read buffer")
        << int(TestHttpServer::Whole) << qint64(3 << 20) << (3 << 20) << true;
    // The expected size is -1, so the task only learns the size from the reply's announced length.
    QTest::newRow("slow, size learnt") << int(TestHttpServer::Slow) << qint64(-1) << 20000 << true;
    QTest::newRow("slow") << int(TestHttpServer::Slow) << qint64(20000) << 20000 << true;
    QTest::newRow("chunked, size unknown") << int(TestHttpServer::Chunked) << qint64(-1) << 20000 << false;
    QTest::newRow("no length, size unknown") << int(TestHttpServer::NoContentLength) << qint64(-1) << 20000 << false;
}

void TestDownloadTask::wholeBodyFinishes()
{
    QFETCH(int, mode);
    QFETCH(qint64, expectedSize);
    QFETCH(int, bodySize);
    QFETCH(bool, progressBeforeEnd);
    Fixture f(11, 1);
    const QByteArray body = pattern(bodySize, 'a');
    TestHttpServer::Route route = TestHttpServer::Route::whole(body);
    route.mode = TestHttpServer::Mode(mode);
    // With 20000 bytes, this gives six 3000-byte pieces and a final 2000-byte piece for the modes
    // that send in pieces.
    route.pieceSize = 3000;
    // Qt reports the announced size at most every 150 ms.
    route.intervalMs = expectedSize < 0 ? 60 : 5;
    f.server.setRoute(Fixture::path(1), route);
    DownloadTaskSpecification* task = f.makeTask(expectedSize);
    task->execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task->state(), TaskState::Finished);
    QVERIFY2(readFile(f.local()) == body, qPrintable(f.local()));
    QCOMPARE(task->servingMirror().name, QString("m1"));
    QCOMPARE(f.inUse(), 0);
    // Only progress lines are kept. The final one must be 0.5, and the loop below flags any value
    // other than the initial 0 and that final 0.5 as partial progress.
    const QStringList progress = f.recorder.lines({"updateProgress"});
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last(), QString("t updateProgress 0.5"));
    bool partial = false;
    for (const QString& line : progress)
        partial = partial || (line != "t updateProgress 0" && line != "t updateProgress 0.5");
    QVERIFY2(partial == progressBeforeEnd, qPrintable(progress.join(", ")));
    // With progress filtered out, the whole log for a successful transfer is exactly three lines.
    QCOMPARE(f.recorder.withoutProgress(),
             QStringList({"t message Downloading data/file.bin", "t message Downloading data/file.bin finished",
                          "t finished"}));
}

void TestDownloadTask::statusRetiresMirror_data()
{
    QTest::addColumn<TestHttpServer::Route>("bad");
    QTest::addColumn<QString>("reason");
    QTest::newRow("404") << TestHttpServer::Route::withStatus(404, "gone") << "%1 returned 404";
    QTest::newRow("500") << TestHttpServer::Route::withStatus(500) << "%1 returned 500";
    QTest::newRow("301 not followed") << TestHttpServer::Route::redirect("/trap") << "%1 returned 301";
    QTest::newRow("302 not followed") << TestHttpServer::Route::redirect("/trap", 302) << "%1 returned 302";
    QTest::newRow("307 not followed") << TestHttpServer::Route::redirect("/trap", 307) << "%1 returned 307";
    QTest::newRow("401 challenge") << TestHttpServer::Route::authChallenge() << "%1 returned 401";
}

void TestDownloadTask::statusRetiresMirror()
{
    QFETCH(TestHttpServer::Route, bad);
    QFETCH(QString, reason);
    Fixture f(12, 2);
    const QByteArray body = pattern(5000, 'k');
    f.server.setRoute(Fixture::path(1), bad);
    f.server.setRoute(Fixture::path(2), TestHttpServer::Route::whole(body));
    f.server.setRoute("/trap", TestHttpServer::Route::whole("trap"));
    // The first draw picks m1 out of the two idle mirrors, so the bad route is always hit first.
    seedForChoices({{0, 2}});
    DownloadTaskSpecification* task = f.makeTask(5000);
    task->execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task->state(), TaskState::Finished);
    QVERIFY2(readFile(f.local()) == body, qPrintable(f.local()));
    // The log holds just the two file paths and never "/trap", which shows that redirects are not
    // followed.
    QCOMPARE(f.server.requestLog(), QStringList({Fixture::path(1), Fixture::path(2)}));
    // A single bad status removes m1 from the pool outright, unlike a stall or short body, which
    // only raises errorCount; m2 stays uncharged.
    QCOMPARE(f.pool.getMirrorIndex("m1"), -1);
    QCOMPARE(f.pool.mirrorList().size(), 1);
    QCOMPARE(f.pool.mirrorList().at(0).errorCount, 0);
    QCOMPARE(task->servingMirror().name, QString("m2"));
    QCOMPARE(f.inUse(), 0);
    const QStringList log = f.recorder.withoutProgress();
    QCOMPARE(log.size(), 4);
    QCOMPARE(log.at(0), QString("t message Downloading data/file.bin"));
    if (!reason.isEmpty())
        QCOMPARE(log.at(1), "t message " + reason.arg(f.url(1)));
    else
        QVERIFY2(log.at(1).startsWith("t message ") && log.at(1).contains(Fixture::path(1)), qPrintable(log.at(1)));
    QCOMPARE(log.mid(2), QStringList({"t message Downloading data/file.bin finished", "t finished"}));
}

void TestDownloadTask::exhaustedPoolReportsOnceAndCancels()
{
    Fixture f(13, 2);
    // The first draw picks m2. No routes are set, so the server answers 404 for both mirrors, as
    // the expected messages show.
    seedForChoices({{1, 2}});
    DownloadTaskSpecification* task = f.makeTask(-1);
    task->execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task->state(), TaskState::ErrorCanceled);
    // After m2 is retired, m1 is the only mirror left, so it is tried next. The pool reports the
    // empty state once, and then the task cancels.
    QCOMPARE(f.recorder.withoutProgress(),
             QStringList({"t message Downloading data/file.bin",
                          "t message " + f.url(2) + " returned 404",
                          "t message " + f.url(1) + " returned 404",
                          "pool message There are no (more) known working mirrors available",
                          "t canceled"}));
    QVERIFY2(!QFile::exists(f.local()), qPrintable(f.local()));
    // A second transfer on the empty pool cancels silently.
    DownloadTaskSpecification* second = f.makeTask(-1, Remote, "u");
    f.recorder.clear();
    second->execute();
    QCOMPARE(second->state(), TaskState::ErrorCanceled);
    QCOMPARE(f.recorder.withoutProgress(), QStringList({"u message Downloading data/file.bin", "u canceled"}));
    QCOMPARE(f.server.totalRequests(), 2);
}

void TestDownloadTask::stallIsChargedAfterFifteenTicks()
{
    Fixture f(14, 1);
    // The route sends 100 of the 1000 announced bytes and then stops, which is what the ticks
    // below see as done and total.
    f.server.setRoute(Fixture::path(1), TestHttpServer::Route::stall(100, 1000));
    DownloadTaskSpecification* task = f.makeTask(1000);
    QSignalSpy progress(task, &TaskSpecification::updateProgress);
    task->execute();
    // Each attempt is a new request to the only mirror and costs it one error; the third failure
    // exceeds the retries and removes it.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Progress above zero means the first 100 bytes have arrived, so the stall count starts
        // from a transfer that has data.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toDouble() > 0, 5000);
        QCOMPARE(f.server.requestCount(Fixture::path(1)), attempt);
        f.recorder.clear();
        // Fifteen ticks without new data keep the transfer active and silent. delta is 100 on the
        // first tick, the bytes since the last tick, and then 0.
        for (int tick = 1; tick <= 15; ++tick) {
            quint64 done = 0, total = 0, delta = 0;
            bool active = false;
            task->timeTick(done, total, delta, active);
            QVERIFY2(active, qPrintable(QString("tick %1 of attempt %2").arg(tick).arg(attempt)));
            QCOMPARE(done, quint64(100));
            QCOMPARE(total, quint64(1000));
            QCOMPARE(delta, quint64(tick == 1 ? 100 : 0));
        }
        QCOMPARE(f.recorder.withoutProgress(), QStringList());
        progress.clear();
        quint64 done = 0, total = 0, delta = 0;
        bool active = false;
        // The sixteenth idle tick ends the attempt: it reports inactive and charges the mirror.
        task->timeTick(done, total, delta, active);
        QVERIFY(!active);
        QStringList expected;
        // On the last attempt, the pool's removal message precedes the task's timeout message, and
        // the exhausted-pool message and cancel follow.
        if (attempt == 3)
            expected << "pool message Mirror m1 failed too many times, removing";
        expected << "t message file data/file.bin timed out on mirror m1";
        if (attempt == 3)
            expected << "pool message There are no (more) known working mirrors available" << "t canceled";
        QCOMPARE(f.recorder.withoutProgress(), expected);
        if (attempt < 3) {
            QCOMPARE(task->state(), TaskState::Running);
            QCOMPARE(f.pool.mirrorList().at(0).errorCount, attempt);
        }
    }
    QCOMPARE(task->state(), TaskState::ErrorCanceled);
    QVERIFY2(!QFile::exists(f.local()), qPrintable(f.local()));
    QCOMPARE(f.pool.mirrorList().size(), 0);
}

void TestDownloadTask::shortBodyFinishes_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("with length") << int(TestHttpServer::Whole);
    QTest::newRow("without length") << int(TestHttpServer::NoContentLength);
}

void TestDownloadTask::shortBodyFinishes()
{
    QFETCH(int, mode);
    Fixture f(15, 1);
    TestHttpServer::Route route = TestHttpServer::Route::whole(pattern(50, 's'));
    route.mode = TestHttpServer::Mode(mode);
    f.server.setRoute(Fixture::path(1), route);
    // The body is 50 bytes against an expected 100. Both with and without an announced length, the
    // task finishes with the short file and does not charge the mirror.
    DownloadTaskSpecification* task = f.makeTask(100);
    task->execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task->state(), TaskState::Finished);
    QVERIFY2(readFile(f.local()) == pattern(50, 's'), qPrintable(f.local()));
    QCOMPARE(f.pool.mirrorList().at(0).errorCount, 0);
}

void TestDownloadTask::corruptBodyIsLeftToTheChecksum()
{
    Fixture f(21, 1);
    TestHttpServer::Route route = TestHttpServer::Route::whole(pattern(9000, 'r'));
    // Besides the first and last byte, the flipped positions sit on either side of offset 4096.
    // The expected bytes below apply the same XOR 0xff, so the file must hold exactly what was
    // sent.
    route.corruptAt = {0, 4095, 4096, 8999};
    f.server.setRoute(Fixture::path(1), route);
    DownloadTaskSpecification* task = f.makeTask(9000);
    task->execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task->state(), TaskState::Finished);
    QByteArray expected = pattern(9000, 'r');
    for (int position : {0, 4095, 4096, 8999})
        expected[position] = char(expected.at(position) ^ 0xff);
    QVERIFY2(readFile(f.local()) == expected, qPrintable(f.local()));
    // The corrupted content is written as received and costs the mirror nothing.
    QCOMPARE(f.pool.mirrorList().at(0).errorCount, 0);
}

void TestDownloadTask::truncatedBodyIsRetried()
{
    Fixture f(16, 2);
    TestHttpServer::Route cut = TestHttpServer::Route::whole(pattern(8000, 'c'));
    // The server closes the connection after 3000 of the 8000 bytes.
    cut.mode = TestHttpServer::TruncateClose;
    cut.sendBytes = 3000;
    f.server.setRoute(Fixture::path(1), cut);
    f.server.setRoute(Fixture::path(2), TestHttpServer::Route::whole(pattern(8000, 'c')));
    // m1 is drawn first. After its single error it is still in the pool, so the second draw is
    // again over two idle mirrors and picks m2.
    seedForChoices({{0, 2}, {1, 2}});
    DownloadTaskSpecification* task = f.makeTask(8000);
    task->execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task->state(), TaskState::Finished);
    QVERIFY2(readFile(f.local()) == pattern(8000, 'c'), qPrintable(f.local()));
    QCOMPARE(f.pool.mirrorList().at(0).name, QString("m1"));
    // m1 keeps its place at the head of the list, with one error charged for the truncation.
    QCOMPARE(f.pool.mirrorList().at(0).errorCount, 1);
    QCOMPARE(f.server.requestLog(), QStringList({Fixture::path(1), Fixture::path(2)}));
}

void TestDownloadTask::longBodyIsCutOffAndCharged_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("announced") << int(TestHttpServer::Whole);
    QTest::newRow("chunked") << int(TestHttpServer::Chunked);
    QTest::newRow("without length") << int(TestHttpServer::NoContentLength);
    QTest::newRow("slow") << int(TestHttpServer::Slow);
}

void TestDownloadTask::longBodyIsCutOffAndCharged()
{
    QFETCH(int, mode);
    Fixture f(17, 2);
    // The body is 200000 bytes against an expected 1000. With 1500-byte pieces, even the first
    // piece already overruns the expected size.
    TestHttpServer::Route endless = TestHttpServer::Route::whole(pattern(200000, 'e'));
    endless.mode = TestHttpServer::Mode(mode);
    endless.pieceSize = 1500;
    endless.intervalMs = 1;
    f.server.setRoute(Fixture::path(1), endless);
    f.server.setRoute(Fixture::path(2), TestHttpServer::Route::whole(pattern(1000, 'g')));
    seedForChoices({{0, 2}, {1, 2}});
    DownloadTaskSpecification* task = f.makeTask(1000);
    task->execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task->state(), TaskState::Finished);
    QVERIFY2(readFile(f.local()) == pattern(1000, 'g'), qPrintable(f.local()));
    QCOMPARE(f.pool.mirrorList().at(0).name, QString("m1"));
    QCOMPARE(f.pool.mirrorList().at(0).errorCount, 1);
    // The overrun is reported with the expected size, and the retry on m2 then finishes normally.
    QCOMPARE(f.recorder.withoutProgress(),
             QStringList({"t message Downloading data/file.bin",
                          "t message " + f.url(1) + " sent more than 1000 bytes",
                          "t message Downloading data/file.bin finished", "t finished"}));
    QCOMPARE(f.inUse(), 0);
}

void TestDownloadTask::secondTransferWaitsForFreeMirror()
{
    // There is a single mirror, and the Fixture allows one transfer per mirror, so b must wait
    // until a gives the mirror back.
    Fixture f(18, 1);
    TestHttpServer::Route slow = TestHttpServer::Route::whole(pattern(6000, 'a'));
    slow.mode = TestHttpServer::Slow;
    slow.pieceSize = 1000;
    // Six 1000-byte pieces, 20 ms apart, keep a in flight while b's ticks run below.
    slow.intervalMs = 20;
    f.server.setRoute(Fixture::path(1, "a.bin"), slow);
    f.server.setRoute(Fixture::path(1, "b.bin"), TestHttpServer::Route::whole(pattern(300, 'b')));
    DownloadTaskSpecification* a = f.makeTask(6000, "a.bin", "a");
    DownloadTaskSpecification* b = f.makeTask(300, "b.bin", "b");
    a->execute();
    b->execute();
    // Right after execute, b is still Running, because it is waiting for the mirror rather than
    // failing.
    QCOMPARE(b->state(), TaskState::Running);
    // Waiting is neither a request nor a stall.
    for (int tick = 0; tick < 40; ++tick) {
        quint64 done = 0, total = 0, delta = 0;
        bool active = false;
        b->timeTick(done, total, delta, active);
        QVERIFY(!active);
        QCOMPARE(b->state(), TaskState::Running);
    }
    QVERIFY(waitEnded(a));
    QVERIFY(waitEnded(b));
    QCOMPARE(a->state(), TaskState::Finished);
    QCOMPARE(b->state(), TaskState::Finished);
    // b's request comes only after a's, which shows that the waiting transfer starts once the
    // mirror is freed.
    QCOMPARE(f.server.requestLog(), QStringList({Fixture::path(1, "a.bin"), Fixture::path(1, "b.bin")}));
    QVERIFY2(readFile(f.local("a.bin")) == pattern(6000, 'a'), "a.bin");
    QVERIFY2(readFile(f.local("b.bin")) == pattern(300, 'b'), "b.bin");
    QCOMPARE(f.recorder.lines({"message", "finished", "canceled"}),
             QStringList({"a message Downloading a.bin", "b message Downloading b.bin",
                          "a message Downloading a.bin finished", "a finished",
                          "b message Downloading b.bin finished", "b finished"}));
    QCOMPARE(f.inUse(), 0);
}

void TestDownloadTask::cancelDeletesPartialFile_data()
{
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<bool>("waiting");
    QTest::addColumn<TaskState>("endState");
    QTest::addColumn<QStringList>("log");
    QTest::newRow("user, in flight") << true << false << TaskState::UserCanceled << QStringList({"t canceled"});
    // Only a sibling cancel of a transfer in flight logs the abort message; a waiting task cancels
    // with just "canceled".
    QTest::newRow("sibling, in flight") << false << false << TaskState::ErrorCanceled
                                        << QStringList({"t message Abort downloading data/file.bin", "t canceled"});
    QTest::newRow("user, waiting") << true << true << TaskState::UserCanceled << QStringList({"t canceled"});
    QTest::newRow("sibling, waiting") << false << true << TaskState::ErrorCanceled << QStringList({"t canceled"});
}

void TestDownloadTask::cancelDeletesPartialFile()
{
    QFETCH(bool, byUser);
    QFETCH(bool, waiting);
    QFETCH(TaskState, endState);
    QFETCH(QStringList, log);
    Fixture f(19, 1);
    f.server.setRoute(Fixture::path(1), TestHttpServer::Route::stall(100, 1000));
    f.server.setRoute(Fixture::path(1, "other.bin"), TestHttpServer::Route::stall(100, 1000));
    DownloadTaskSpecification* other = nullptr;
    // In the waiting rows, "other" takes the only mirror first, so the task under test never gets
    // to send a request.
    if (waiting) {
        other = f.makeTask(1000, "other.bin", "o");
        other->execute();
    }
    DownloadTaskSpecification* task = f.makeTask(1000);
    QSignalSpy progress(task, &TaskSpecification::updateProgress);
    task->execute();
    if (!waiting) {
        // In flight, the first progress signal and the existing local file show that the partial
        // file is there to be deleted.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty(), 5000);
        QVERIFY2(QFile::exists(f.local()), qPrintable(f.local()));
    }
    f.recorder.clear();
    if (byUser)
        task->userCanceled();
    else
        task->handleOtherTaskCancelled(nullptr);
    QCOMPARE(task->state(), endState);
    QCOMPARE(f.recorder.withoutProgress(), log);
    QVERIFY2(!QFile::exists(f.local()), qPrintable(f.local()));
    // When waiting, the mirror is still held by "other", not by the canceled task; a cancel never
    // charges the mirror.
    QCOMPARE(f.inUse(), waiting ? 1 : 0);
    QCOMPARE(f.pool.mirrorList().at(0).errorCount, 0);
    if (waiting) {
        // The freed mirror must not wake the canceled task.
        other->userCanceled();
        // The wait gives the freed mirror a chance to reach waiting tasks. A request count of 0
        // for the canceled task's path shows that it was not woken.
        QTest::qWait(100);
        QCOMPARE(task->state(), endState);
        QCOMPARE(f.server.requestCount(Fixture::path(1)), 0);
        QCOMPARE(f.inUse(), 0);
    }
}

void TestDownloadTask::uncreatableFileCancels()
{
    Fixture f(20, 1);
    f.server.setRoute(Fixture::path(1), TestHttpServer::Route::whole("x"));
    // This is an empty regular file at the place where the destination's directory must be, so
    // creating blocker/file.bin fails with "Not a directory".
    QFile blocker(f.local("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A file where the destination's directory must be.
    auto* task = new DownloadTaskSpecification(&f.manager, &f.pool, Remote, f.local("blocker/file.bin"), -1,
                                               &f.owner, 1.0);
    f.recorder.watch(task, "t");
    task->execute();
    // The state is checked right after execute: the file error cancels at once, before any
    // request, and the mirror is not held.
    QCOMPARE(task->state(), TaskState::ErrorCanceled);
    QCOMPARE(f.recorder.withoutProgress(),
             QStringList({"t message Downloading data/file.bin",
                          "t error Unable to create file " + f.local("blocker/file.bin") + " for saving: Not a directory",
                          "t canceled"}));
    QCOMPARE(f.inUse(), 0);
    QCOMPARE(f.server.totalRequests(), 0);
}

// Without a known size, a body that never ends once filled the disk: it is
// cut off at the ceiling and charged to the mirror, like a body longer than a
// known size.
void TestDownloadTask::unknownSizeHasACeiling()
{
    Fixture f(22, 2);
    f.server.setRoute(Fixture::path(1), TestHttpServer::Route::endless());
    f.server.setRoute(Fixture::path(2), TestHttpServer::Route::whole(pattern(2000, 'u')));
    seedForChoices({{0, 2}, {1, 2}});
    DownloadTaskSpecification* task = f.makeTask(-1);
    task->execute();
    // The endless route must stream past the ceiling before the task gives up on m1, which takes
    // longer than the default wait.
    QVERIFY(waitEnded(task, 120000));
    QCOMPARE(task->state(), TaskState::Finished);
    QVERIFY2(readFile(f.local()) == pattern(2000, 'u'), qPrintable(f.local()));
    QCOMPARE(f.pool.mirrorList().at(0).name, QString("m1"));
    QCOMPARE(f.pool.mirrorList().at(0).errorCount, 1);
    // At least MaxUnknownSize bytes must have been sent before the cut-off; the message gives that
    // ceiling as 67108864 bytes, which is 64 MiB.
    QVERIFY(f.server.endlessBytesSent() >= DownloadTaskSpecification::MaxUnknownSize);
    QCOMPARE(f.recorder.withoutProgress(),
             QStringList({"t message Downloading data/file.bin",
                          "t message " + f.url(1) + " sent more than 67108864 bytes, the most accepted for a file of "
                                                    "unknown size",
                          "t message Downloading data/file.bin finished", "t finished"}));
    QCOMPARE(f.inUse(), 0);
}

// The last chunk sits in the file's buffer until the file is closed: a full
// disk must be a write error there, not a silently short file that the
// checksum would blame on the mirror.
void TestDownloadTask::fullDiskIsAWriteError_data()
{
    QTest::addColumn<bool>("tmpfs");
    // The last chunk fails only when the file is flushed.
    QTest::newRow("full device, at the last chunk") << false;
    QTest::newRow("small tmpfs, halfway") << true;
}

// A full disk is the local disk's fault: another mirror would fail the same
// way. The transfer ends with the system's reason and charges no mirror.
void TestDownloadTask::fullDiskIsAWriteError()
{
    QFETCH(bool, tmpfs);
    Fixture f(23, 1);
    // 3000 bytes is the case where the last chunk fails only on flush; on the small tmpfs, 300000
    // bytes runs out of space partway.
    const int size = tmpfs ? 300000 : 3000;
    f.server.setRoute(Fixture::path(1), TestHttpServer::Route::whole(pattern(size, 'f')));
    std::unique_ptr<SmallFileSystem> fs;
    QString local = f.local();
    if (tmpfs) {
        // If mounting fails, the test is skipped with the mount's reason instead of failing.
        fs.reset(new SmallFileSystem(f.dir.filePath("small"), 64));
        if (!fs->mounted())
            QSKIP(qPrintable("a small tmpfs cannot be mounted here (needs root and mount rights): " + fs->reason()));
        local = fs->path() + "/file.bin";
    } else {
        if (!QFileInfo::exists("/dev/full"))
            QSKIP("/dev/full is not available here");
        // Writes through this symlink go to /dev/full, where every write fails with "No space left
        // on device".
        QVERIFY(QFile::link("/dev/full", local));
    }
    auto* task = new DownloadTaskSpecification(&f.manager, &f.pool, Remote, local, size, &f.owner, 1.0);
    f.recorder.watch(task, "t");
    task->execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task->state(), TaskState::ErrorCanceled);
    // Cleanup must remove the link, not its target: /dev/full itself must still exist.
    QVERIFY(QFileInfo::exists("/dev/full"));
    QVERIFY2(!QFileInfo::exists(local) && !QFileInfo(local).isSymLink(), qPrintable(local + " left behind"));
    QCOMPARE(f.recorder.withoutProgress(),
             QStringList({"t message Downloading data/file.bin",
                          "t error Could not write " + local + ": No space left on device", "t canceled"}));
    // One request and an uncharged, retained mirror show that the write error ends the transfer
    // without retrying it elsewhere.
    QCOMPARE(f.server.requestCount(Fixture::path(1)), 1);
    QCOMPARE(f.pool.mirrorList().size(), 1);
    QCOMPARE(f.pool.mirrorList().first().errorCount, 0);
    QCOMPARE(f.inUse(), 0);
}

void TestDownloadTask::connectionGivenBackOnce_data()
{
    QTest::addColumn<bool>("creatable");
    QTest::newRow("reset after finishing") << true;
    QTest::newRow("reset after the file could not be created") << false;
}

// A connection given back twice let the mirror serve two transfers at once.
void TestDownloadTask::connectionGivenBackOnce()
{
    QFETCH(bool, creatable);
    Fixture f(24, 1);
    f.server.setRoute(Fixture::path(1), TestHttpServer::Route::whole(pattern(100, 'o')));
    // When the directory is missing, file creation fails before any request is made.
    const QString localPath = creatable ? f.local() : f.local("missing-dir/file.bin");
    auto* task = new DownloadTaskSpecification(&f.manager, &f.pool, Remote, localPath, 100, &f.owner, 1.0);
    task->execute();
    QVERIFY(waitEnded(task));
    QCOMPARE(task->state(), creatable ? TaskState::Finished : TaskState::ErrorCanceled);
    QCOMPARE(f.inUse(), 0);
    // Two resets after the transfer has ended must not give the mirror back again, so the use
    // count stays at 0.
    task->reset();
    task->reset();
    QCOMPARE(f.inUse(), 0);

    f.server.setRoute(Fixture::path(1, "a.bin"), TestHttpServer::Route::stall(10, 100));
    f.server.setRoute(Fixture::path(1, "b.bin"), TestHttpServer::Route::stall(10, 100));
    DownloadTaskSpecification* a = f.makeTask(100, "a.bin", "a");
    DownloadTaskSpecification* b = f.makeTask(100, "b.bin", "b");
    a->execute();
    b->execute();
    // The server's total includes the first transfer's request, made only when its file could be
    // created. So this count covers a's request alone: b is still waiting.
    QTRY_COMPARE(f.server.totalRequests(), creatable ? 2 : 1);
    QTest::qWait(100);
    QCOMPARE(f.server.totalRequests(), creatable ? 2 : 1);
    // Exactly one transfer holds the mirror; a use count below 1 here would let b start alongside
    // a.
    QCOMPARE(f.inUse(), 1);
    a->userCanceled();
    b->userCanceled();
    // Canceling both releases the held mirror, and the waiting b takes nothing, so the count
    // returns to 0.
    QCOMPARE(f.inUse(), 0);
}

// The tests run without a GUI, under a core application event loop that the network code and qWait
// drive.
QTEST_GUILESS_MAIN(TestDownloadTask)
#include "tst_downloadtask.moc"
