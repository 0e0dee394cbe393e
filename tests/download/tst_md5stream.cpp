// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/md5stream.h"
#include "testlib/testfiles.h"

#include <QCryptographicHash>
#include <QSemaphore>
#include <QThreadPool>
#include <QtTest>

#include <thread>

namespace {
QByteArray md5(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

void feed(Md5Stream& stream, const QByteArray& bytes, qint64 chunk)
{
    for (qint64 at = 0; at < bytes.size(); at += chunk)
        stream.addData(bytes.constData() + at, qMin(chunk, bytes.size() - at));
}
} // namespace

class TestMd5Stream : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();

    void digestOfWhatArrived_data();
    void digestOfWhatArrived();
    void resetDropsTheBytesBefore();
    void busyPoolDelaysButDoesNotBlock();
    void droppedWhileHashing();
};

void TestMd5Stream::cleanup()
{
    QThreadPool::globalInstance()->waitForDone();
}

void TestMd5Stream::digestOfWhatArrived_data()
{
    QTest::addColumn<bool>("large");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("chunk");
    QTest::newRow("small, empty") << false << qint64(0) << qint64(1);
    QTest::newRow("small, 1 MiB") << false << qint64(1024 * 1024) << qint64(65536);
    QTest::newRow("large, empty") << true << qint64(0) << qint64(1);
    QTest::newRow("large, one byte") << true << qint64(1) << qint64(1);
    // Several times the queue's bound: the caller waits for the hash.
    QTest::newRow("large, 6 queues' worth") << true << 6 * Md5Stream::MaxQueuedBytes << qint64(65536);
    QTest::newRow("large, odd chunks") << true << qint64(5 * 1024 * 1024 + 7) << qint64(100003);
    QTest::newRow("large, one chunk above the bound") << true << Md5Stream::MaxQueuedBytes + 1
                                                      << Md5Stream::MaxQueuedBytes + 1;
}

void TestMd5Stream::digestOfWhatArrived()
{
    QFETCH(bool, large);
    QFETCH(qint64, size);
    QFETCH(qint64, chunk);
    const QByteArray bytes = noise(size, 23);
    Md5Stream stream;
    stream.reset(large);
    feed(stream, bytes, chunk);
    QCOMPARE(stream.result().toHex(), md5(bytes).toHex());
}

// A transfer that starts over (a 200 for a Range request, a failover) hashes
// only its own bytes, also when the earlier ones were still queued.
void TestMd5Stream::resetDropsTheBytesBefore()
{
    Md5Stream stream;
    stream.reset(true);
    feed(stream, noise(3 * Md5Stream::MaxQueuedBytes / 2, 5), 65536);
    stream.reset(true);
    const QByteArray bytes = noise(3 * 1024 * 1024, 6);
    feed(stream, bytes, 65536);
    QCOMPARE(stream.result().toHex(), md5(bytes).toHex());
    stream.reset(false);
    QCOMPARE(stream.result().toHex(), md5(QByteArray()).toHex());
}

// Every pool thread is taken by other work when the stream needs one: its
// caller waits until one is free, and the digest is right.
void TestMd5Stream::busyPoolDelaysButDoesNotBlock()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    QSemaphore started;
    QSemaphore release;
    for (int i = 0; i < pool->maxThreadCount(); ++i) {
        pool->start([&started, &release]() {
            started.release();
            release.acquire();
        });
    }
    started.acquire(pool->maxThreadCount());
    std::thread releaser([&release, pool]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release.release(pool->maxThreadCount());
    });
    QElapsedTimer timer;
    timer.start();
    const QByteArray bytes = noise(4 * Md5Stream::MaxQueuedBytes, 8);
    Md5Stream stream;
    stream.reset(true);
    feed(stream, bytes, 65536);
    const QByteArray digest = stream.result();
    const qint64 waited = timer.elapsed();
    releaser.join();
    QCOMPARE(digest.toHex(), md5(bytes).toHex());
    QVERIFY2(waited >= 250, qPrintable(QString::number(waited)));
}

// A transfer ended while its bytes were still being hashed: the job runs on
// to its next chunk on state it shares, not on the gone stream.
void TestMd5Stream::droppedWhileHashing()
{
    for (int i = 0; i < 20; ++i) {
        auto stream = std::make_unique<Md5Stream>();
        stream->reset(true);
        feed(*stream, noise(Md5Stream::MaxQueuedBytes, i), 65536);
        stream.reset();
    }
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
}

QTEST_GUILESS_MAIN(TestMd5Stream)
#include "tst_md5stream.moc"
