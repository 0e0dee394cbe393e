// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
// The real `update` executable against hostile answers from the network: rich
// text in the version service's replies, an endless banner image, a spoofed
// version reply, names a URL would cut short.
#include "testlib/fileopenwatch.h"
#include "testlib/nginxmirror.h"
#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"
#include "testlib/testhttpserver.h"
#include "testlib/updaterinstallation.h"
#include "testlib/versionserviceprocess.h"
#include "testlib/xvfbdisplay.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

namespace {

const QString Type = "client_linux_x86";
const int RunTimeoutMs = 90000;
const quint16 VersionPort = 17384;

QMap<QString, QByteArray> version1()
{
    return {
        { "cvxclient_runscript.sh", UpdaterInstallation::startScript("1") },
        { "data/readme.txt", "readme 1\n" },
    };
}

// Watches the canary for the given time while the process runs.
bool canaryOpenedWithin(FileOpenWatch& canary, const UpdaterInstallation& inst, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms && inst.isRunning()) {
        if (canary.opened())
            return true;
        QTest::qWait(50);
    }
    return canary.opened();
}

} // namespace

class TestHostileServers : public QObject
{
    Q_OBJECT
private slots:
    void richTextLoadsNothing_data();
    void richTextLoadsNothing();
    void endlessBannerStopsAtTheLimit();
    void spoofedVersionReply_data();
    void spoofedVersionReply();
    void namesThatAUrlWouldCut();
    void tricklingMirrorIsLeft();
    void changeLogIsShownAsText();

private:
    void prepare(UpdaterInstallation& inst, const QString& mirrorUrl, const QString& server);
};

void TestHostileServers::prepare(UpdaterInstallation& inst, const QString& mirrorUrl, const QString& server)
{
    QVERIFY2(inst.isValid(), "cannot make the installation");
    QVERIFY(inst.writeTree(version1(), { "cvxclient_runscript.sh" }));
    QVERIFY(inst.writeUpdateIni("[update]\nserver=" + server.toLatin1() + "\n"));
    QVERIFY(inst.writeMirrorsIni({ { "Local", mirrorUrl } }));
}

void TestHostileServers::richTextLoadsNothing_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("address");
    QTest::newRow("news") << "news" << "127.0.33.1";
    QTest::newRow("version text") << "version text" << "127.0.33.2";
    QTest::newRow("version number: the fatal-error box") << "version number" << "127.0.33.3";
}

// Images named by the version service's replies would be read from the local
// file system: /dev/zero ended the updater with bad_alloc.
void TestHostileServers::richTextLoadsNothing()
{
    QFETCH(QString, where);
    QFETCH(QString, address);
    UpdaterInstallation inst;
    FileOpenWatch canary(inst.top() + "/canary.png");
    QVERIFY(canary.isValid());
    const QString html = "<b>bold</b><img src=\"" + canary.path() + "\"><img src=\"/dev/zero\">"
        + "<link rel=\"stylesheet\" href=\"" + canary.path() + "\">";

    VersionServiceProcess service(address);
    QStringList options{ "--no-banner" };
    if (where == "news")
        options << "--versions" << "2#2.0" << "--news" << html;
    else if (where == "version text")
        options << "--versions" << "2#" + html << "--news" << "n";
    else
        options << "--versions" << html + "#2.0" << "--news" << "n";
    QVERIFY(service.start(options));
    // Nothing answers there: the run ends cancelled, the window stays open.
    prepare(inst, "http://" + address + ":1", address);
    QVERIFY(inst.start({ "--nouser" }));
    if (where != "version number")
        QVERIFY2(inst.waitForLog("Update cancelled", RunTimeoutMs), qPrintable(inst.logText()));
    else
        QVERIFY(service.waitForVersionQueries(1));
    // The window (or the error box) is shown and the news runs meanwhile.
    QVERIFY2(!canaryOpenedWithin(canary, inst, 4000), "a local file named by the reply was opened");
    QVERIFY2(inst.isRunning(), qPrintable(QString("ended with %1: %2").arg(inst.exitCode()).arg(inst.logText())));
    if (where != "version number")
        QVERIFY(inst.terminate());
}

// A chunked image that never ends is cut off at the banner's limit.
void TestHostileServers::endlessBannerStopsAtTheLimit()
{
    TestHttpServer images;
    QVERIFY(images.listen(QHostAddress("127.0.33.11")));
    images.setRoute("/banner.png", TestHttpServer::Route::endless());
    VersionServiceProcess service("127.0.33.11");
    QVERIFY(service.start({ "--versions", "2#2.0", "--news", "n", "--banner",
                            images.url("/banner.png") + ",https://click.example/" }));

    UpdaterInstallation inst;
    prepare(inst, "http://127.0.33.11:1", "127.0.33.11");
    QVERIFY(inst.start({ "--nouser" }));
    QTRY_COMPARE_WITH_TIMEOUT(images.requestCount("/banner.png"), 1, 20000);
    // Before, the updater read on at hundreds of MB/s until memory ran out.
    QTRY_COMPARE_WITH_TIMEOUT(images.openConnections(), 0, 10000);
    QTest::qWait(1000);
    QVERIFY2(images.endlessBytesSent() < 16 * 1024 * 1024, qPrintable(QString::number(images.endlessBytesSent())));
    QVERIFY(inst.isRunning());
    QCOMPARE(images.requestCount("/banner.png"), 1);
    QVERIFY(inst.terminate());
}

void TestHostileServers::spoofedVersionReply_data()
{
    QTest::addColumn<QString>("senderAddress"); // empty: the service's own
    QTest::addColumn<bool>("servicePort");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("another address") << "127.0.33.22" << true << false;
    QTest::newRow("the service's address, another port") << "" << false << false;
    QTest::newRow("the service itself") << "" << true << true;
}

// The service stays silent; a reply from elsewhere must not drive the run.
void TestHostileServers::spoofedVersionReply()
{
    QFETCH(QString, senderAddress);
    QFETCH(bool, servicePort);
    QFETCH(bool, accepted);
    const QHostAddress serviceAddress("127.0.33.21");
    TestHttpServer mirror;
    QVERIFY(mirror.listen(serviceAddress));

    QUdpSocket service;
    QVERIFY(service.bind(serviceAddress, VersionPort));
    const bool itself = senderAddress.isEmpty() && servicePort;
    QUdpSocket other;
    if (!itself)
        QVERIFY(other.bind(senderAddress.isEmpty() ? serviceAddress : QHostAddress(senderAddress),
                           servicePort ? VersionPort : 0));
    QUdpSocket& replier = itself ? service : other;
    QStringList requests;
    connect(&service, &QUdpSocket::readyRead, this, [&]() {
        while (service.hasPendingDatagrams()) {
            const QNetworkDatagram request = service.receiveDatagram();
            requests << request.data().toHex();
            const QByteArray answer = request.data().startsWith('\x33') ? QByteArray("2#2.0")
                                                                        : QByteArray("spoofed news");
            replier.writeDatagram(answer, request.senderAddress(), quint16(request.senderPort()));
        }
    });

    UpdaterInstallation inst;
    prepare(inst, mirror.baseUrl(), serviceAddress.toString());
    QVERIFY(inst.start({ "--nouser" }));
    QTRY_VERIFY_WITH_TIMEOUT(!requests.isEmpty(), 20000);
    QCOMPARE(requests.first(), QString("3300"));
    const QString ini = "/2/" + Type + ".ini";
    if (accepted) {
        QTRY_COMPARE_WITH_TIMEOUT(mirror.requestCount(ini), 1, 20000);
    } else {
        // Past the query's 5 s time-out: the retry box waits, nothing was fetched.
        QTest::qWait(7000);
        QCOMPARE(requests, QStringList{ "3300" });
        QCOMPARE(mirror.totalRequests(), 0);
        QVERIFY(inst.isRunning());
    }
    inst.kill();
}

// Names a URL would cut at "#" or "?" or that need encoding are fetched as themselves.
void TestHostileServers::namesThatAUrlWouldCut()
{
    QTemporaryDir work;
    ReleaseSpec spec;
    spec.version = 2;
    spec.files = version1();
    spec.files.insert("cvxclient_runscript.sh", UpdaterInstallation::startScript("2"));
    spec.files.insert("data/a#b.txt", "hash\n");
    spec.files.insert("data/q?x.txt", "question\n");
    spec.files.insert("data/with space.txt", "space\n");
    spec.files.insert(QString::fromUtf8("data/\xc3\xbcnic\xc3\xb6\x64\x65 \xe2\x82\xac.txt"), "unicode\n");
    spec.files.insert("data/plus+amp&.txt", "sub-delims\n");
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.33.31");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));

    UpdaterInstallation inst;
    prepare(inst, mirror.baseUrl(), "127.0.33.31");
    QVERIFY(inst.start({ "--nouser", Type, "2", "2.0", "news" }));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.exitCode() == 0, qPrintable(inst.logText()));
    QVERIFY2(inst.log().contains("Update successfully finished"), qPrintable(inst.logText()));
    for (auto it = spec.files.cbegin(); it != spec.files.cend(); ++it)
        QVERIFY2(readFile(inst.root() + "/" + it.key()) == it.value(), qPrintable(it.key()));
    // One request each; none was refused (but the patch index this release
    // does not have and its signature, asked for once).
    for (const QString& line : mirror.accessLog())
        QVERIFY2(line.contains(" 200 ") || line.startsWith("GET /2/" + Type + ".patches.ini 404 ")
                     || line.startsWith("GET /2/" + Type + ".patches.ini.sig 404 "),
                 qPrintable(line));
}

// One byte every 5 s reset the stall count each time: the run hung for good.
// The floor's window is 30 s, so this takes that long.
void TestHostileServers::tricklingMirrorIsLeft()
{
    QTemporaryDir work;
    ReleaseSpec spec;
    spec.version = 2;
    spec.files = version1();
    spec.files.insert("data/one.txt", QByteArray("one\n").repeated(100));
    spec.files.insert("data/two.txt", QByteArray("two\n").repeated(100));
    // Each request picks a mirror at random: with a dozen files the chance
    // that none is asked of the trickling one is 1 in 2^14, not 1 in 16.
    for (int i = 0; i < 10; ++i)
        spec.files.insert(QString("data/more%1.txt").arg(i), QByteArray::number(i).repeated(100));
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror good("127.0.33.61");
    QVERIFY2(good.start(tree), qPrintable(good.errorString()));
    TestHttpServer trickle;
    QVERIFY(trickle.listen(QHostAddress("127.0.33.62")));
    QStringList paths;
    QDirIterator it(tree, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        TestHttpServer::Route route = TestHttpServer::Route::whole(readFile(file));
        route.mode = TestHttpServer::Slow;
        route.pieceSize = 1;
        route.intervalMs = 5000;
        paths << "/" + QDir(tree).relativeFilePath(file);
        trickle.setRoute(paths.last(), route);
    }

    // One window shows it; after the first request the mirror answers 404 and
    // is retired at once instead of being charged a window at a time. (The
    // patch index the release lacks may be asked of it too: no release file.)
    int releaseRequests = 0;
    connect(&trickle, &TestHttpServer::requestReceived, this, [&](const QString& path) {
        if (paths.contains(path) && ++releaseRequests > 1) {
            for (const QString& path : std::as_const(paths))
                trickle.removeRoute(path);
        }
    });

    UpdaterInstallation inst;
    prepare(inst, good.baseUrl(), "127.0.33.61");
    QVERIFY(inst.writeMirrorsIni({ { "Trickle", trickle.baseUrl() }, { "Good", good.baseUrl() } }));
    QVERIFY(inst.start({ "--nouser", Type, "2", "2.0", "news" }));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.exitCode() == 0 && inst.log().contains("Update successfully finished"), qPrintable(inst.logText()));
    for (auto f = spec.files.cbegin(); f != spec.files.cend(); ++f)
        QVERIFY2(readFile(inst.root() + "/" + f.key()) == f.value(), qPrintable(f.key()));
    QVERIFY2(inst.logText().contains(QRegularExpression("too slow on mirror Trickle: \\d+ bytes in 3\\d s")),
             qPrintable(inst.logText()));
}

// The change log is unsigned. Opened from the real window on a virtual
// display: "View Changes" is two tabs after the focused "Start Update".
void TestHostileServers::changeLogIsShownAsText()
{
    UpdaterInstallation inst;
    FileOpenWatch canary(inst.top() + "/canary.png");
    QVERIFY(canary.isValid());
    QTemporaryDir work;
    ReleaseSpec spec;
    spec.version = 2;
    spec.files = version1();
    spec.changelog = "<h1>2.0</h1><img src=\"" + canary.path().toUtf8() + "\"><img src=\"/dev/zero\">\n";
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.33.71");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));
    prepare(inst, mirror.baseUrl(), "127.0.33.71");

    XvfbDisplay display;
    QVERIFY2(display.start(), qPrintable(display.errorString()));
    QProcessEnvironment env = display.environment();
    env.insert("TMPDIR", inst.tempRoot());
    env.insert("HOME", inst.top() + "/home");
    QProcess updater;
    updater.setProcessEnvironment(env);
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    updater.start(inst.exe(), { Type, "2" });
    QVERIFY(updater.waitForStarted(10000));
    const QString title = "Corvane 3 Client Update";
    QTRY_VERIFY_WITH_TIMEOUT(display.windowTitles().contains(title), 20000);
    // The title can be listed before the window takes the focus, and a focus
    // that never comes holds xdotool's --sync for good: ask again.
    bool typed = false;
    for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
        QProcess xdotool;
        xdotool.setProcessEnvironment(env);
        xdotool.start("xdotool", { "search", "--name", "^" + title + "$", "windowfocus", "--sync", "%1", "key",
                                   "--delay", "100", "Tab", "Tab", "space" });
        typed = xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
        if (!typed) {
            xdotool.kill();
            xdotool.waitForFinished(5000);
        }
    }
    QVERIFY2(typed, "xdotool could not focus the window and type into it");
    QTRY_VERIFY_WITH_TIMEOUT(display.windowTitles().contains("Changelog"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(mirror.requestCount("/2/changelog_client.txt"), 1, 20000);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3000 && updater.state() == QProcess::Running && !canary.opened())
        QTest::qWait(50);
    QVERIFY2(!canary.opened(), "a local file named by the change log was opened");
    QCOMPARE(updater.state(), QProcess::Running);
    updater.kill();
    updater.waitForFinished(10000);
}

QTEST_MAIN(TestHostileServers)
#include "tst_hostileservers.moc"
