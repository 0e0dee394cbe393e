// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/taskcontext.h"
#include "config/randomgenerator.h"
#include "download/downloadfilelisttaskspecification.h"
#include "download/downloadfiletaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/keepalivemanager.h"
#include "download/mirrors.h"
#include "testlib/testhttpserver.h"
#include "testlib/signalrecorder.h"
#include "testlib/testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

namespace {

// Both form each file's URL path on a mirror, and kVersion is also given to the mirror pool.
const int kVersion = 7;
const char* const kSection = "files";

// The release trees of several mirrors on one loopback test server, each
// mirror under its own path prefix. Records the largest number of requests
// it had open at once.
class MirrorSite : public QObject
{
    Q_OBJECT
public:
    // Every request the server receives updates maxOpen through onRequest().
    explicit MirrorSite(const QString& address)
        : m_address(address)
    {
        connect(&server, &TestHttpServer::requestReceived, this, &MirrorSite::onRequest);
    }

    bool start() { return server.listen(QHostAddress(m_address)); }
    QString baseUrl(const QString& mirror) const { return server.url("/" + mirror); }
    static QString pathOf(const QString& mirror, const QString& fileName)
    {
        // pathOf("m1", "a/x") gives "/m1/7/files/a/x".
        return QStringLiteral("/%1/%2/%3/%4").arg(mirror).arg(kVersion).arg(kSection, fileName);
    }
    // The body of fileName below the section on one mirror; with slow set it
    // is sent in pieces over several tens of milliseconds.
    void put(const QString& mirror, const QString& fileName, const QByteArray& body)
    {
        TestHttpServer::Route route = TestHttpServer::Route::whole(body);
        if (slow) {
            route.mode = TestHttpServer::Slow;
            // A quarter of the body per piece, but at least 1 byte: 1000 bytes go out as 250-byte
            // pieces 15 ms apart, and a 3-byte body goes out 1 byte at a time.
            route.pieceSize = qMax(1, int(body.size() / 4));
            route.intervalMs = 15;
        }
        server.setRoute(pathOf(mirror, fileName), route);
    }
    // Headers only, then silence: the transfer stays in flight.
    void hold(const QString& mirror, const QString& fileName)
    {
        server.setRoute(pathOf(mirror, fileName), TestHttpServer::Route::stall(0, 100));
    }
    QStringList requests() const { return server.requestLog(); }

    TestHttpServer server;
    bool slow = false;
    int maxOpen = 0;

private slots:
    // Samples the open connections only when a request arrives, so maxOpen is the peak seen at
    // those moments.
    void onRequest() { maxOpen = qMax(maxOpen, server.openConnections()); }

private:
    QString m_address;
};


// One download run: a temporary directory, a mirror pool read from a
// mirrors.ini naming the given mirrors, and the list task. connections, when
// given, holds each mirror's "connections" (-1: none written); urls names
// mirrors served elsewhere than on the fixture's own site.
struct Fixture
{
    // Each mirror gets "retries=2", plus a "connections" line when connections has a value of at
    // least 0 at its index; a short list or -1 writes none. urls replaces a mirror's base URL on
    // this site. mirrors.ini goes to settingsDir, so temp holds only downloaded files.
    Fixture(const QString& address, const QStringList& mirrorNames, int streams, const QList<int>& connections = {},
            const QHash<QString, QString>& urls = {})
        : server(address)
        , mirrors(nullptr)
    {
        serverUp = server.start();
        context.tempDir = temp.path();
        context.downloadStreams = streams;
        QList<MirrorEntry> entries;
        for (int i = 0; i < mirrorNames.size(); ++i) {
            const QString& name = mirrorNames.at(i);
            QByteArray lines = "retries=2\n";
            if (connections.value(i, -1) >= 0)
                lines += "connections=" + QByteArray::number(connections.at(i)) + "\n";
            entries.append({ name, urls.value(name, server.baseUrl(name)), lines });
        }
        const QString ini = settingsDir.path() + "/mirrors.ini";
        settingsWritten = writeFile(ini, mirrorsIniEntries(entries));
        mirrors.initDefault(ini, kVersion);
        recorder.watch(&mirrors, "m");
    }

    bool valid() const { return serverUp && settingsWritten && temp.isValid() && settingsDir.isValid(); }

    void add(const QString& fileName, const QByteArray& body, const QStringList& servingMirrors)
    {
        for (const QString& m : servingMirrors)
            server.put(m, fileName, body);
        // The list entry carries the sum and size of body even when no mirror serves it, so a test
        // can serve other content with put().
        list.append(FileDownloadSpecification{kSection, fileName, md5Of(body), body.size()});
    }

    // The task has no QObject parent; owned deletes it. Members are destroyed in reverse order, so
    // owned, declared last, goes first, before the list, manager and pool that the task points to.
    DownloadFileListTaskSpecification* makeTask()
    {
        auto* task = new DownloadFileListTaskSpecification(&list, &manager, &mirrors, context, nullptr, 1.0);
        owned.reset(task);
        recorder.watch(task, "l");
        return task;
    }

    bool runToEnd(DownloadFileListTaskSpecification* task)
    {
        task->execute();
        // The task must leave both Idle and Running within 20 s; a task that cancels inside
        // execute() ends at once.
        return QTest::qWaitFor([task] { return task->state() != TaskState::Running && task->state() != TaskState::Idle; }, 20000);
    }

    QString local(const QString& fileName) const { return temp.path() + "/" + fileName; }
    QByteArray content(const QString& fileName) const
    {
        QFile file(local(fileName));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QStringList mirrorNames() const
    {
        QStringList names;
        for (const FTPSiteAccessData& m : mirrors.mirrorList())
            names.append(m.name);
        return names;
    }
    QStringList tempEntries() const
    {
        QStringList entries;
        // Paths are relative to temp and sorted, so the tests can compare them with fixed lists.
        QDirIterator it(temp.path(), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            entries.append(QDir(temp.path()).relativeFilePath(it.next()));
        entries.sort();
        return entries;
    }
    // The texts and ends of the pool ("m") and the list ("l").
    QStringList log() const { return recorder.lines({"message", "error", "finished", "canceled"}); }
    int count(const QString& line) const { return int(log().count(line)); }

    MirrorSite server;
    bool serverUp = false;
    bool settingsWritten = false;
    QTemporaryDir temp;
    QTemporaryDir settingsDir;
    TaskContext context;
    KeepAliveAccessManager manager;
    Mirrors mirrors;
    QList<FileDownloadSpecification> list;
    SignalRecorder recorder;
    QScopedPointer<DownloadFileListTaskSpecification> owned;
};

} // namespace

class TestDownloadFileList : public QObject
{
    Q_OBJECT
private slots:
    // Every test starts from the same RandomGenerator seed, so each run repeats the same random
    // sequence.
    void init() { RandomGenerator::seed(1); }
    void emptyListNeedsNoDownload();
    void subdirectoriesMadeBelowTemp();
    void subdirectoryBlockedByFile();
    void concurrencyFollowsStreams_data();
    void concurrencyFollowsStreams();
    void mirrorFailingAmidManyConnections();
    void corruptMirrorRetired();
    void corruptEverywhereEmptiesPool_data();
    void corruptEverywhereEmptiesPool();
    void userCancelDuringFailedCheckStops();
    void totalIsListSizeFromFirstTick();
    void hugeTotalDoesNotOverflow();
    void weightsAndRerunAfterCancel();
};

void TestDownloadFileList::emptyListNeedsNoDownload()
{
    Fixture fx("127.0.0.31", {"m1"}, 6);
    QVERIFY(fx.valid());
    DownloadFileListTaskSpecification* task = fx.makeTask();
    QVERIFY(fx.runToEnd(task));
    QCOMPARE(task->state(), TaskState::Finished);
    QCOMPARE(fx.log(), QStringList({"l message No downloads needed", "l finished"}));
    QCOMPARE(task->progress(), 1.0);
    // No directory, file or request may come from an empty list.
    QVERIFY(fx.tempEntries().isEmpty());
    QVERIFY(fx.server.requests().isEmpty());
}

// "top.txt" needs no directory, so only a, b and b/c are made in advance.
void TestDownloadFileList::subdirectoriesMadeBelowTemp()
{
    Fixture fx("127.0.0.32", {"m1", "m2"}, 2);
    QVERIFY(fx.valid());
    fx.add("a/x", "xx", {"m1", "m2"});
    fx.add("a/y", "yyy", {"m1", "m2"});
    fx.add("b/c/z", "zzzz", {"m1", "m2"});
    fx.add("top.txt", "top", {"m1", "m2"});
    DownloadFileListTaskSpecification* task = fx.makeTask();
    task->execute();
    // The directories exist before the first transfer has been started.
    QCOMPARE(fx.tempEntries(), QStringList({"a", "b", "b/c"}));
    QVERIFY(QTest::qWaitFor([task] { return task->state() != TaskState::Running; }, 20000));
    QCOMPARE(task->state(), TaskState::Finished);
    QCOMPARE(fx.log().first(), QString("l message Downloading files"));
    QCOMPARE(fx.log().last(), QString("l finished"));
    QCOMPARE(fx.tempEntries(), QStringList({"a", "a/x", "a/y", "b", "b/c", "b/c/z", "top.txt"}));
    for (const FileDownloadSpecification& entry : std::as_const(fx.list))
        QVERIFY2(md5Of(fx.content(entry.fileName)) == entry.md5, qPrintable(entry.fileName));
    QCOMPARE(fx.mirrorNames(), QStringList({"m1", "m2"}));
}

void TestDownloadFileList::subdirectoryBlockedByFile()
{
    Fixture fx("127.0.0.33", {"m1"}, 2);
    QVERIFY(fx.valid());
    fx.add("ok/first.bin", "1", {"m1"});
    fx.add("a/x", "xx", {"m1"});
    // A plain file named "a" in temp, so the directory "a" cannot be made.
    QFile blocker(fx.local("a"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    DownloadFileListTaskSpecification* task = fx.makeTask();
    task->execute();
    // The failure ends the task inside execute(), so the state is final at once.
    QCOMPARE(task->state(), TaskState::ErrorCanceled);
    // The message uses the canonical temp path, which may differ from the path as given.
    const QString canonical = QDir(fx.temp.path()).canonicalPath();
    QCOMPARE(fx.log(), QStringList({"l message Could not create dir " + canonical + "/a", "l canceled"}));
    QTest::qWait(50);
    // The 50 ms wait would let a wrongly started transfer reach the server; none may, not even for
    // ok/first.bin.
    QVERIFY(fx.server.requests().isEmpty());
    QVERIFY(task->subTasks().isEmpty());
}

// expectedMaxOpen is the peak of parallel transfers the server sees for five slow files.
void TestDownloadFileList::concurrencyFollowsStreams_data()
{
    QTest::addColumn<int>("streams");
    QTest::addColumn<int>("mirrorCount");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("expectedMaxOpen");
    QTest::newRow("streams 2, four mirrors") << 2 << 4 << 1 << 2;
    QTest::newRow("streams 1") << 1 << 4 << 1 << 1;
    QTest::newRow("streams 6, two mirrors: one transfer per mirror") << 6 << 2 << 1 << 2;
    // Unset: as many as the pool's connections.
    QTest::newRow("streams unset, three mirrors of one connection") << 0 << 3 << 1 << 3;
    QTest::newRow("streams unset, one mirror of three connections") << 0 << 1 << 3 << 3;
    // The default connections would allow six, but only five files exist, so the peak is 5; a
    // connections value of 0 gives the same.
    QTest::newRow("streams unset, connections unset: six, one per file here") << 0 << 1 << -1 << 5;
    QTest::newRow("streams 2 caps a mirror of four connections") << 2 << 1 << 4 << 2;
    QTest::newRow("connections 0: the default") << 0 << 1 << 0 << 5;
}

// The slow server keeps transfers overlapping, so maxOpen measures the real parallelism. Five
// bodies of 1000 to 1004 bytes, each of its own letter, show any mix-up, and exactly five requests
// mean no file was fetched twice.
void TestDownloadFileList::concurrencyFollowsStreams()
{
    QFETCH(int, streams);
    QFETCH(int, mirrorCount);
    QFETCH(int, connections);
    QFETCH(int, expectedMaxOpen);
    QStringList names;
    for (int i = 1; i <= mirrorCount; ++i)
        names.append(QString("m%1").arg(i));
    Fixture fx("127.0.0.34", names, streams, QList<int>(mirrorCount, connections));
    QVERIFY(fx.valid());
    fx.server.slow = true;
    for (int i = 0; i < 5; ++i)
        fx.add(QString("f%1.bin").arg(i), QByteArray(1000 + i, char('a' + i)), names);
    DownloadFileListTaskSpecification* task = fx.makeTask();
    QVERIFY(fx.runToEnd(task));
    QCOMPARE(task->state(), TaskState::Finished);
    QCOMPARE(fx.server.requests().size(), 5);
    QCOMPARE(fx.server.maxOpen, expectedMaxOpen);
    for (int i = 0; i < 5; ++i)
        QVERIFY2(fx.content(QString("f%1.bin").arg(i)) == QByteArray(1000 + i, char('a' + i)), qPrintable(QString::number(i)));
}

// A mirror of two connections breaks off every transfer after its first
// requests, beside one of three: each file arrives once, whole, and neither
// mirror ever has more transfers open than its connections.
void TestDownloadFileList::mirrorFailingAmidManyConnections()
{
    // The bad mirror has its own server, so its open connections are counted apart from the good
    // one's.
    MirrorSite badSite("127.0.37.2");
    QVERIFY(badSite.start());
    // Streams unset, the good mirror has 3 connections and the bad one 2; "bad" is served from
    // badSite.
    Fixture fx("127.0.37.3", {"good", "bad"}, 0, {3, 2}, {{"bad", badSite.baseUrl("bad")}});
    QVERIFY(fx.valid());
    fx.server.slow = true;
    badSite.slow = true;
    QList<QByteArray> bodies;
    for (int i = 0; i < 12; ++i) {
        bodies.append(noise(3000 + i, quint32(i)));
        fx.add(QString("f%1.bin").arg(i), bodies.last(), {"good"});
        badSite.put("bad", QString("f%1.bin").arg(i), bodies.last());
    }
    int badRequests = 0;
    // The first request to the bad mirror is served whole. From the second on, every route there
    // is replaced by one that sends 1000 of the roughly 3000 bytes and closes.
    connect(&badSite.server, &TestHttpServer::requestReceived, &badSite, [&](const QString&) {
        if (++badRequests < 2)
            return;
        for (int i = 0; i < 12; ++i) {
            TestHttpServer::Route cut = TestHttpServer::Route::whole(bodies.at(i));
            cut.mode = TestHttpServer::TruncateClose;
            cut.sendBytes = 1000;
            badSite.server.setRoute(MirrorSite::pathOf("bad", QString("f%1.bin").arg(i)), cut);
        }
    });
    DownloadFileListTaskSpecification* task = fx.makeTask();
    QVERIFY(fx.runToEnd(task));
    QCOMPARE(task->state(), TaskState::Finished);
    QCOMPARE(fx.mirrorNames(), QStringList{"good"});
    QVERIFY2(fx.log().contains("m message Mirror bad failed too many times, removing"), qPrintable(fx.log().join('\n')));
    for (int i = 0; i < 12; ++i) {
        const QString name = QString("f%1.bin").arg(i);
        QVERIFY2(fx.content(name) == bodies.at(i), qPrintable(name));
        // Each file's "finished" must appear exactly once, even when it was retried after a cut
        // transfer.
        QCOMPARE(fx.count("l message Downloading " + QString(kSection) + "/" + name + " finished"), 1);
    }
    QVERIFY2(fx.server.maxOpen <= 3, qPrintable(QString::number(fx.server.maxOpen)));
    QVERIFY2(badSite.maxOpen <= 2, qPrintable(QString::number(badSite.maxOpen)));
    // The good mirror did serve several at once.
    QVERIFY2(fx.server.maxOpen >= 2, qPrintable(QString::number(fx.server.maxOpen)));
}

// The bad mirror serves wrong content for both files.
void TestDownloadFileList::corruptMirrorRetired()
{
    // Two files on two mirrors at once: each mirror serves one of them first.
    Fixture fx("127.0.0.35", {"good", "bad"}, 2);
    QVERIFY(fx.valid());
    fx.add("one.bin", "first file", {"good"});
    fx.add("two.bin", "second file", {"good"});
    fx.server.put("bad", "one.bin", "corrupted!");
    fx.server.put("bad", "two.bin", "corrupted!!");
    DownloadFileListTaskSpecification* task = fx.makeTask();
    QVERIFY(fx.runToEnd(task));
    QCOMPARE(task->state(), TaskState::Finished);
    QCOMPARE(fx.mirrorNames(), QStringList{"good"});
    QCOMPARE(fx.content("one.bin"), QByteArray("first file"));
    QCOMPARE(fx.content("two.bin"), QByteArray("second file"));

    int badRequests = 0;
    QString corrupted;
    // corrupted is the last path segment of the bad mirror's single request, the file it served.
    const QStringList requests = fx.server.requests();
    for (const QString& request : requests) {
        if (request.startsWith("/bad/")) {
            ++badRequests;
            corrupted = request.section('/', -1);
        }
    }
    QCOMPARE(badRequests, 1);
    // Three requests: one to each mirror at the start, and the retry of the corrupted file from
    // the good mirror.
    QCOMPARE(fx.server.requests().size(), 3);
    const int failed = fx.log().indexOf("l message Signature check failed for " + fx.local(corrupted));
    QVERIFY2(failed >= 0, qPrintable(fx.log().join('\n')));
    // The sum failure is logged directly after the check failure, then the file is fetched again,
    // so its "Downloading" line appears twice.
    QCOMPARE(fx.log().value(failed + 1), "l message md5 sum for " + corrupted + " failed, invalidating mirror and retrying");
    QCOMPARE(fx.count("l message Downloading " + QString(kSection) + "/" + corrupted), 2);
}

void TestDownloadFileList::corruptEverywhereEmptiesPool_data()
{
    QTest::addColumn<bool>("emptyMd5");
    QTest::newRow("wrong content on every mirror") << false;
    // The right content with the sum cleared must still fail, as no signature file is available.
    QTest::newRow("empty sum, no signature file") << true;
}

void TestDownloadFileList::corruptEverywhereEmptiesPool()
{
    QFETCH(bool, emptyMd5);
    // One mirror: the held transfer takes it over while the bad file's sum is
    // computed, so it is in flight when the pool runs empty.
    Fixture fx("127.0.0.36", {"only"}, 2);
    QVERIFY(fx.valid());
    // No mirror serves bad.bin here; the list holds the sum of "expected content", while the
    // mirror gets other bytes.
    fx.add("bad.bin", "expected content", {});
    fx.server.put("only", "bad.bin", "something else");
    if (emptyMd5) {
        // At this point list.last() is bad.bin.
        fx.list.last().md5.clear();
        fx.server.put("only", "bad.bin", "expected content");
    }
    fx.add("held.bin", "never arrives", {"only"});
    // Replaces the route add() set up, so held.bin never completes.
    fx.server.hold("only", "held.bin");
    DownloadFileListTaskSpecification* task = fx.makeTask();
    QVERIFY(fx.runToEnd(task));
    QCOMPARE(task->state(), TaskState::ErrorCanceled);
    QVERIFY(fx.mirrorNames().isEmpty());

    const QString held = QString(kSection) + "/held.bin";
    // After the failure, the retry finds no mirror left, the pool says so, the held transfer is
    // aborted and a single "canceled" ends the list.
    const QStringList expectedTail = {
        "l message Signature check failed for " + fx.local("bad.bin"),
        "l message md5 sum for bad.bin failed, invalidating mirror and retrying",
        "l message Downloading " + QString(kSection) + "/bad.bin",
        "m message There are no (more) known working mirrors available",
        "l message Abort downloading " + held,
        "l canceled",
    };
    QVERIFY2(fx.log().size() >= expectedTail.size(), qPrintable(fx.log().join('\n')));
    QCOMPARE(fx.log().mid(fx.log().size() - expectedTail.size()), expectedTail);
    QCOMPARE(fx.count("l canceled"), 1);
    // The aborted transfer must leave no partial file behind.
    QVERIFY2(!QFileInfo::exists(fx.local("held.bin")), "aborted transfer left held.bin");
    // bad.bin and held.bin once each; the retry never reaches the server.
    QCOMPARE(fx.server.requests().size(), 2);
}

// With one stream, a retry would ask the other mirror.
void TestDownloadFileList::userCancelDuringFailedCheckStops()
{
    // Both mirrors serve a wrong file: starting over would ask the other one.
    Fixture fx("127.0.0.37", {"m1", "m2"}, 1);
    QVERIFY(fx.valid());
    // The list expects "right", but both mirrors serve "wrong".
    fx.add("f.bin", "right", {});
    fx.server.put("m1", "f.bin", "wrong");
    fx.server.put("m2", "f.bin", "wrong");
    DownloadFileListTaskSpecification* task = fx.makeTask();
    bool cancelSent = false;
    // The user cancels while the sum of the wrong file is being judged.
    fx.recorder.onRecord = [&](const QString& line) {
        // onRecord runs as each line is recorded, so the cancel lands while the failed check is
        // still being handled; cancelSent stops it from repeating.
        if (line.startsWith("l message Signature check failed") && !cancelSent) {
            cancelSent = true;
            task->userCanceled();
        }
    };
    QVERIFY(fx.runToEnd(task));
    QVERIFY(cancelSent);
    QCOMPARE(task->state(), TaskState::UserCanceled);
    QTest::qWait(50);
    // One request only: the cancel prevents the retry from the other mirror.
    QCOMPARE(fx.server.requests().size(), 1);
    // One of the two mirrors is still dropped after the cancel.
    QCOMPARE(fx.mirrorNames().size(), 1);
    QCOMPARE(fx.count("l canceled"), 1);
    QCOMPARE(fx.log().last(), QString("l canceled"));
}

// The total is 3000 + 5000 + 7000 = 15000 from the first tick, before any byte arrives, and it
// must not change until the end.
void TestDownloadFileList::totalIsListSizeFromFirstTick()
{
    Fixture fx("127.0.0.38", {"m1", "m2"}, 2);
    QVERIFY(fx.valid());
    fx.server.slow = true;
    fx.add("a.bin", QByteArray(3000, 'a'), {"m1", "m2"});
    fx.add("b.bin", QByteArray(5000, 'b'), {"m1", "m2"});
    fx.add("c.bin", QByteArray(7000, 'c'), {"m1", "m2"});
    DownloadFileListTaskSpecification* task = fx.makeTask();

    // done and total are zeroed before each call, so each reading starts from zero.
    auto tick = [task](quint64& done, quint64& total) {
        quint64 delta = 0;
        bool active = false;
        done = 0;
        total = 0;
        task->timeTick(done, total, delta, active);
    };
    quint64 done = 0, total = 0;
    task->execute();
    tick(done, total);
    QCOMPARE(total, quint64(15000));
    QCOMPARE(done, quint64(0));
    // The wait also ends early if the total ever differs from 15000, which the check after it then
    // catches.
    QVERIFY(QTest::qWaitFor([&] {
        tick(done, total);
        return total != 15000 || task->state() != TaskState::Running;
    }, 20000));
    QCOMPARE(task->state(), TaskState::Finished);
    QCOMPARE(total, quint64(15000));
    tick(done, total);
    QCOMPARE(total, quint64(15000));
    QCOMPARE(done, quint64(15000));
}

// Each size fits, their sum does not: the total must not wrap around.
void TestDownloadFileList::hugeTotalDoesNotOverflow()
{
    Fixture fx("127.0.0.30", {"m1", "m2"}, 2);
    QVERIFY(fx.valid());
    // big is 2^62; two of them make 2^63, one more than the qint64 maximum, so the expected total
    // is clamped to that maximum.
    const qint64 big = std::numeric_limits<qint64>::max() / 2 + 1;
    fx.server.hold("m1", "a.bin");
    fx.server.hold("m2", "a.bin");
    fx.server.hold("m1", "b.bin");
    fx.server.hold("m2", "b.bin");
    // Both files are held on both mirrors, so no transfer completes and the "00" sums are never
    // checked.
    fx.list.append(FileDownloadSpecification{kSection, "a.bin", "00", big});
    fx.list.append(FileDownloadSpecification{kSection, "b.bin", "00", big});
    DownloadFileListTaskSpecification* task = fx.makeTask();
    task->execute();
    quint64 done = 0, total = 0, delta = 0;
    bool active = false;
    task->timeTick(done, total, delta, active);
    QCOMPARE(total, quint64(std::numeric_limits<qint64>::max()));
    task->userCanceled();
    QTRY_COMPARE(task->state(), TaskState::UserCanceled);
}

// Five held one-byte files keep every transfer open, so the weights and limits can be read before
// the list is canceled.
void TestDownloadFileList::weightsAndRerunAfterCancel()
{
    Fixture fx("127.0.0.39", {"m1"}, 2);
    QVERIFY(fx.valid());
    for (int i = 0; i < 5; ++i) {
        fx.add(QString("f%1").arg(i), "x", {});
        fx.server.hold("m1", QString("f%1").arg(i));
    }
    DownloadFileListTaskSpecification* task = fx.makeTask();
    task->execute();
    QCOMPARE(task->subTasks().size(), 5);
    for (TaskSpecification* file : std::as_const(task->subTasks()))
        QCOMPARE(file->parentProgressRange(), 0.2);
    auto* first = qobject_cast<DownloadFileTaskSpecification*>(task->subTasks().first());
    QVERIFY(first);
    // A whole transfer brings its own sum: it carries the file's whole share.
    QVERIFY(QTest::qWaitFor([first] { return first->transfer() != nullptr; }, 5000));
    QCOMPARE(first->transfer()->parentProgressRange(), 1.0);
    QVERIFY(!first->readBackCheck());
    // maxParallel follows the streams setting of 2.
    QCOMPARE(task->maxParallel(), 2);
    task->userCanceled();
    QVERIFY(QTest::qWaitFor([task] { return task->state() != TaskState::Running; }, 5000));
    QCOMPARE(task->state(), TaskState::UserCanceled);

    // A reset makes the whole list runnable again, from fresh file tasks.
    for (int i = 0; i < 5; ++i)
        fx.server.put("m1", QString("f%1").arg(i), "x");
    // The routes were replaced by whole bodies first, so the rerun can finish.
    task->reset();
    QCOMPARE(task->state(), TaskState::Idle);
    QVERIFY(task->subTasks().isEmpty());
    QVERIFY(fx.runToEnd(task));
    QCOMPARE(task->state(), TaskState::Finished);
    quint64 done = 0, total = 0, delta = 0;
    bool active = false;
    task->timeTick(done, total, delta, active);
    // Five files of one byte each.
    QCOMPARE(total, quint64(5));
    for (int i = 0; i < 5; ++i)
        QVERIFY2(fx.content(QString("f%1").arg(i)) == "x", qPrintable(QString("f%1").arg(i)));
}

QTEST_GUILESS_MAIN(TestDownloadFileList)
#include "tst_downloadfilelist.moc"
