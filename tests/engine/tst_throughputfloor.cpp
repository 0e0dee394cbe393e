// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
// The throughput floor of a mirror connection in whole engine runs, with the
// window scaled down from 30 s to 3 s and the floor with it: a mirror that
// trickles is charged and left, an honest slow link shared by every parallel
// transfer is not.
#include "config/configuration.h"
#include "download/downloadtaskspecification.h"
#include "engine/enginetestutil.h"
#include "engine/updateengine.h"
#include "testlib/enginesandbox.h"
#include "testlib/nginxmirror.h"
#include "testlib/testhttpserver.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace enginetest;

namespace {

const int Version = 5;
const int WindowMs = 3000;
// The real floor's rate (4096 bytes in 30 s) over the shorter window.
const qint64 MinBytes = DownloadTaskSpecification::MinBytesPerWindow * WindowMs
    / DownloadTaskSpecification::ThroughputWindowMs;
// 64 kbit/s shared by six transfers.
const int SharedRate = 64000 / 8 / 6;

} // namespace

class TestThroughputFloor : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void tricklingMirrorIsChargedAndLeft();
    void honestSlowLinkPasses();

private:
    QString path(const QString& rel) const { return m_sandbox->path(rel); }
    QString install() const { return path("install"); }
    // Runs a whole update; the engine's messages go to messages.
    bool run(QStringList* messages, int timeoutMs);

    std::unique_ptr<EngineSandbox> m_sandbox;
};

void TestThroughputFloor::initTestCase()
{
    DownloadTaskSpecification::setThroughputFloor(WindowMs, MinBytes);
}

void TestThroughputFloor::cleanupTestCase()
{
    DownloadTaskSpecification::setThroughputFloor(DownloadTaskSpecification::ThroughputWindowMs,
                                                  DownloadTaskSpecification::MinBytesPerWindow);
}

void TestThroughputFloor::init()
{
    m_sandbox.reset(new EngineSandbox);
    QVERIFY(m_sandbox->isValid());
    QVERIFY(writeFile(install() + "/update.ini", updateIni({ { "update/streams", "6" } })));
}

void TestThroughputFloor::cleanup()
{
    m_sandbox.reset();
}

bool TestThroughputFloor::run(QStringList* messages, int timeoutMs)
{
    Configuration configuration;
    configuration.m_clientType = "client_linux_x86";
    configuration.m_clientVersion = Version;
    configuration.m_updateChannel = StableChannel;
    UpdateEngine engine(configuration, nullptr);
    bool finished = false;
    QEventLoop loop;
    connect(&engine, &UpdateEngine::message, this, [messages](const QString& m) { *messages << m; });
    connect(&engine, &UpdateEngine::updateFinished, this, [&]() {
        finished = true;
        loop.quit();
    });
    connect(&engine, &UpdateEngine::updateCanceled, &loop, &QEventLoop::quit);
    if (!engine.initialize() || !engine.startUpdate())
        return false;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return finished;
}

// One byte every 800 ms kept the stall count at zero for good.
void TestThroughputFloor::tricklingMirrorIsChargedAndLeft()
{
    const QString release = path("release");
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 4; ++i)
        files.insert(QString("data/file%1.bin").arg(i), noise(3000, i + 1));
    QVERIFY(ReleaseBuilder::writeTree(release, files));
    QVERIFY(makeRelease(release, path("mirror"), Version));
    NginxMirror good("127.0.33.51");
    QVERIFY2(good.start(path("mirror")), qPrintable(good.errorString()));

    TestHttpServer trickle;
    QVERIFY(trickle.listen(QHostAddress("127.0.33.52")));
    QDirIterator it(path("mirror"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        TestHttpServer::Route route = TestHttpServer::Route::whole(readFile(file));
        route.mode = TestHttpServer::Slow;
        route.pieceSize = 1;
        route.intervalMs = 800;
        trickle.setRoute("/" + QDir(path("mirror")).relativeFilePath(file), route);
    }
    // One transfer at a time on the good mirror: of the product ini and its
    // signature, asked for together, one goes to the trickling mirror
    // whatever the random choice (which once gave it nothing at all).
    QVERIFY(writeFile(install() + "/mirrors.ini",
                      mirrorsIniEntries({ { "Trickle", trickle.baseUrl(), QByteArray() },
                                          { "Good", good.baseUrl(), "connections=1\n" } })));

    QStringList messages;
    QVERIFY2(run(&messages, 60000), qPrintable(messages.join('\n')));
    for (auto f = files.cbegin(); f != files.cend(); ++f)
        QCOMPARE(readFile(install() + "/" + f.key()), f.value());
    // Every transfer the trickling mirror got was charged to it.
    const QStringList slow = messages.filter(QRegularExpression("too slow on mirror Trickle: \\d bytes in \\d+ s"));
    QVERIFY2(!slow.isEmpty(), qPrintable(messages.join('\n')));
    // (The patch index the release lacks may be asked of it too: a 404, no transfer.)
    QCOMPARE(slow.size(), trickle.totalRequests() - trickle.requestCount("/" + QString::number(Version)
                                                                         + "/client_linux_x86.patches.ini"));
    QVERIFY(messages.filter("Good").filter("too slow").isEmpty());
}

// 64 kbit/s for all six parallel transfers, over several windows.
void TestThroughputFloor::honestSlowLinkPasses()
{
    const QString release = path("release");
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 6; ++i)
        files.insert(QString("data/file%1.bin").arg(i), noise(SharedRate * 8, i + 11));
    QVERIFY(ReleaseBuilder::writeTree(release, files));
    QVERIFY(makeRelease(release, path("mirror"), Version));
    NginxMirror link("127.0.33.53");
    link.setExtraServerConfig(QString("limit_rate %1;").arg(SharedRate));
    QVERIFY2(link.start(path("mirror")), qPrintable(link.errorString()));
    // Six names for the one server: one connection each, six at once.
    QList<QPair<QString, QString>> mirrors;
    for (int i = 1; i <= 6; ++i)
        mirrors.append({ QString("m%1").arg(i), link.baseUrl() });
    QVERIFY(writeFile(install() + "/mirrors.ini", mirrorsIni(mirrors, 0)));

    QElapsedTimer clock;
    clock.start();
    QStringList messages;
    QVERIFY2(run(&messages, 90000), qPrintable(messages.join('\n')));
    QVERIFY2(clock.elapsed() > 2 * WindowMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(messages.filter("too slow").isEmpty(), qPrintable(messages.join('\n')));
    for (auto f = files.cbegin(); f != files.cend(); ++f)
        QCOMPARE(readFile(install() + "/" + f.key()), f.value());
}

QTEST_MAIN(TestThroughputFloor)
#include "tst_throughputfloor.moc"
