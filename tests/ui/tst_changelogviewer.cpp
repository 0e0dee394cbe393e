// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// The change log dialog against the in-process HTTP server: sources, fallback
// from source to source, time-out, sizing.

#include "config/configuration.h"
#include "config/randomgenerator.h"
#include "testlib/fileopenwatch.h"
#include "testlib/testfiles.h"
#include "testlib/testhttpserver.h"
#include "ui/changelogviewer.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QScreen>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

// A loopback address, so every fetch in these tests goes to the in-process server.
const char ServerAddress[] = "127.0.7.11";
const QString Version = QStringLiteral("1234");
// The exact text the dialog shows once no source has produced a change log; many tests wait for it
// as their end state.
const QString Failed = QStringLiteral("Failed to load changelog.");

// Builds the server path the dialog should request for a mirror, e.g. "m" gives
// "/m/1234/changelog_client.txt".
QString changeLogPath(const QString& mirror)
{
    return "/" + mirror + "/" + Version + "/changelog_client.txt";
}

QString shownText(const ChangeLogViewer* viewer)
{
    // Returns a placeholder instead of dereferencing null, so a missing text view fails the
    // comparison with a readable value rather than crashing.
    const QTextEdit* edit = viewer->findChild<QTextEdit*>("changeLogTextEdit");
    return edit ? edit->toPlainText() : QString("<no text view>");
}

} // namespace

// Exercises the change log dialog end to end: each test slot gets a fresh install directory and a
// fresh local HTTP server from init(), writes mirrors.ini or update.ini, opens the dialog and
// watches the text view and the server's request counters; cleanup() tears everything down in the
// reverse order.
class TestChangeLogViewer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void dialogLooks();
    void trailingSlashGivesTheSameUrl_data();
    void trailingSlashGivesTheSameUrl();
    void failingSourcesAreSkipped_data();
    void failingSourcesAreSkipped();
    void mirrorNamesAndEmptyUrls();
    void mirrorNameWithCommaAndSpace();
    void alphaSourceAlone_data();
    void alphaSourceAlone();
    void noSource();
    void slowMirrorIsAbandoned();
    void oneDialogAtATime();
    void sizing_data();
    void sizing();
    void byteOrderMarkDecides();
    void htmlIsShownAsText();
    void endlessChangeLogIsCutOff();
    void noNetworkFetchesNothing();

private:
    void writeMirrors(const QStringList& mirrors);
    ChangeLogViewer* open();

    // Held by pointer so init() and cleanup() can create and drop a new directory and server
    // around every test slot.
    std::unique_ptr<QTemporaryDir> m_install;
    std::unique_ptr<TestHttpServer> m_server;
    // Passed to every open() call, so all dialogs share this manager.
    QNetworkAccessManager m_network;
};

void TestChangeLogViewer::init()
{
    // A new temporary app root per test keeps ini files written by one test from being read by the
    // next.
    m_install.reset(new QTemporaryDir);
    QVERIFY(m_install->isValid());
    Configuration::overrideAppRootPathForTesting(m_install->path());
    m_server.reset(new TestHttpServer);
    // Listening fails the test at once if the address cannot be bound, before any dialog is
    // opened.
    QVERIFY(m_server->listen(QHostAddress(ServerAddress)));
}

void TestChangeLogViewer::cleanup()
{
    // The dialog is deleted first, while the server still runs; the comparison after it requires
    // the destructor to clear the static instance pointer. With no dialog open this deletes null.
    delete ChangeLogViewer::m_instance;
    QCOMPARE(ChangeLogViewer::m_instance, nullptr);
    m_server.reset();
    // The root override is cleared before the directory it points at is removed.
    Configuration::overrideAppRootPathForTesting(QString());
    m_install.reset();
}

// Mirror names, each with the server's URL + "/" + name as its base URL.
void TestChangeLogViewer::writeMirrors(const QStringList& mirrors)
{
    QList<QPair<QString, QString>> list;
    for (const QString& name : mirrors)
        list.append({name, m_server->url("/" + name)});
    QVERIFY(writeFile(m_install->filePath("mirrors.ini"), mirrorsIni(list)));
}

ChangeLogViewer* TestChangeLogViewer::open()
{
    // Opens the dialog or reuses an existing one; the dialog itself is reached only through the
    // static instance, which stays null if none was made.
    ChangeLogViewer::showRemoteChangeLogDialog(nullptr, Version, &m_network);
    return ChangeLogViewer::m_instance;
}

void TestChangeLogViewer::dialogLooks()
{
    writeMirrors(QStringList{ "m" });
    ChangeLogViewer* viewer = open();
    QVERIFY(viewer);
    QCOMPARE(viewer->objectName(), QString("ChangeLogViewer"));
    QCOMPARE(viewer->windowTitle(), QString("Changelog"));
    QVERIFY(viewer->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(viewer->isVisible());
    QVERIFY(!viewer->isModal());
    QCOMPARE(viewer->size(), QSize(617, 500));
    const QTextEdit* edit = viewer->findChild<QTextEdit*>("changeLogTextEdit");
    QVERIFY(edit);
    QVERIFY(edit->isReadOnly());
    QCOMPARE(edit->lineWrapMode(), QTextEdit::NoWrap);
    // "Loading..." is already in place when the call returns, before the event loop has run any
    // request.
    QCOMPARE(shownText(viewer), QString("Loading..."));
    // The route is missing: one 404, then the end of the sources.
    QTRY_COMPARE(shownText(viewer), Failed);
}

void TestChangeLogViewer::trailingSlashGivesTheSameUrl_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("without slash") << "";
    QTest::newRow("with slash") << "/";
}

void TestChangeLogViewer::trailingSlashGivesTheSameUrl()
{
    QFETCH(QString, suffix);
    // Both rows must give exactly one slash between the base and the version.
    QCOMPARE(ChangeLogViewer::changeLogUrl("http://h.example/m" + suffix, Version),
             QString("http://h.example/m/1234/changelog_client.txt"));

    QVERIFY(writeFile(m_install->filePath("mirrors.ini"), mirrorsIni({ { "m", m_server->url("/m" + suffix) } })));
    m_server->setRoute(changeLogPath("m"), TestHttpServer::Route::whole("the changes"));
    ChangeLogViewer* viewer = open();
    QTRY_COMPARE(shownText(viewer), QString("the changes"));
    // Exactly one request, so the slash form never leads to a second try.
    QCOMPARE(m_server->requestLog(), QStringList{ changeLogPath("m") });
}

// Three mirrors, two of them failing; every order the generator can give.
void TestChangeLogViewer::failingSourcesAreSkipped_data()
{
    QTest::addColumn<TestHttpServer::Route>("failure");
    QTest::addColumn<unsigned int>("seed");

    const QList<QPair<const char*, TestHttpServer::Route>> failures{
        { "404", TestHttpServer::Route::withStatus(404, "not here") },
        { "500", TestHttpServer::Route::withStatus(500) },
        { "redirect", TestHttpServer::Route::redirect("http://elsewhere.example/changes.txt", 302) },
        { "document has moved", TestHttpServer::Route::whole("<html>The document has moved <a>here</a></html>") },
    };
    // Four failure kinds times seeds 1 to 6 give 24 rows.
    for (const auto& failure : failures)
        for (unsigned int seed = 1; seed <= 6; ++seed)
            QTest::addRow("%s, seed %u", failure.first, seed) << failure.second << seed;
}

void TestChangeLogViewer::failingSourcesAreSkipped()
{
    QFETCH(TestHttpServer::Route, failure);
    QFETCH(unsigned int, seed);
    // The seed is set before the dialog is opened, so it can decide which mirror is tried first.
    RandomGenerator::seed(seed);
    writeMirrors(QStringList{ "a", "b", "c" });
    m_server->setRoute(changeLogPath("a"), failure);
    // Only "b" answers with a change log; the HTML "moved" page on the other two is served as a
    // body, yet must still count as a failure.
    m_server->setRoute(changeLogPath("b"), TestHttpServer::Route::whole("line one\nline two\n"));
    m_server->setRoute(changeLogPath("c"), failure);

    ChangeLogViewer* viewer = open();
    QTRY_COMPARE(shownText(viewer), QString("line one\nline two\n"));
    // Each mirror is asked at most once and "b" exactly once, whatever the order, so a success
    // ends the search.
    QVERIFY(m_server->totalRequests() <= 3);
    for (const QString& mirror : QStringList{ "a", "b", "c" })
        QVERIFY2(m_server->requestCount(changeLogPath(mirror)) <= 1, qPrintable(m_server->requestLog().join(' ')));
    QCOMPARE(m_server->requestCount(changeLogPath("b")), 1);
    // Nothing further is fetched once the text is shown.
    QTest::qWait(100);
    QVERIFY(m_server->totalRequests() <= 3);
}

void TestChangeLogViewer::mirrorNamesAndEmptyUrls()
{
    // A name whose url is missing or empty is no source.
    QVERIFY(writeFile(m_install->filePath("mirrors.ini"),
                      "[mirrors]\nsize=3\n1\\mirror=empty\n2\\mirror=missing\n3\\mirror=good\n"
                      "[empty]\nurl=\n[good]\nurl=" + m_server->url("/good").toLatin1() + "\n"));
    m_server->setRoute(changeLogPath("good"), TestHttpServer::Route::withStatus(404));
    ChangeLogViewer* viewer = open();
    QTRY_COMPARE(shownText(viewer), Failed);
    // Only "good" is requested; its 404 then ends the list with the failure text.
    QCOMPARE(m_server->requestLog(), QStringList{ changeLogPath("good") });
}

// A name with ", " reads back as "Mirror,Berlin" from the list; its section
// is still found, as the download pool finds it.
void TestChangeLogViewer::mirrorNameWithCommaAndSpace()
{
    QVERIFY(writeFile(m_install->filePath("mirrors.ini"),
                      mirrorsIni({ { "Mirror, Berlin", m_server->url("/berlin") } })));
    m_server->setRoute(changeLogPath("berlin"), TestHttpServer::Route::whole("berlin log\n"));
    ChangeLogViewer* viewer = open();
    QTRY_COMPARE(shownText(viewer), QString("berlin log\n"));
}

void TestChangeLogViewer::alphaSourceAlone_data()
{
    QTest::addColumn<bool>("alphaWorks");
    QTest::newRow("alpha answers") << true;
    QTest::newRow("alpha fails: no second source") << false;
}

void TestChangeLogViewer::alphaSourceAlone()
{
    QFETCH(bool, alphaWorks);
    writeMirrors(QStringList{ "m" });
    m_server->setRoute(changeLogPath("m"), TestHttpServer::Route::whole("from a mirror"));
    // A non-empty alpha channel URL in update.ini, given with a trailing slash, which still maps
    // to changeLogPath("alpha").
    QVERIFY(writeFile(m_install->filePath("update.ini"), updateIni({ { "Channel/alpha", m_server->url("/alpha/") } })));
    if (alphaWorks)
        m_server->setRoute(changeLogPath("alpha"), TestHttpServer::Route::whole("alpha changes"));

    ChangeLogViewer* viewer = open();
    QTRY_COMPARE(shownText(viewer), alphaWorks ? QString("alpha changes") : Failed);
    // Only the alpha path is requested in both rows; the mirror "m" has a working route but is
    // never asked, even after alpha fails.
    QCOMPARE(m_server->requestLog(), QStringList{ changeLogPath("alpha") });
}

void TestChangeLogViewer::noSource()
{
    // An update.ini without alpha and no mirrors.ini.
    QVERIFY(writeFile(m_install->filePath("update.ini"), updateIni({ { "Channel/alpha", "" } })));
    ChangeLogViewer* viewer = open();
    // No QTRY here: with no source at all the failure text is set before open() returns, and
    // nothing reaches the server.
    QCOMPARE(shownText(viewer), Failed);
    QCOMPARE(m_server->totalRequests(), 0);
}

void TestChangeLogViewer::slowMirrorIsAbandoned()
{
    writeMirrors(QStringList{ "slow" });
    TestHttpServer::Route slow = TestHttpServer::Route::whole(QByteArray(400, 'x'));
    slow.mode = TestHttpServer::Slow;
    slow.pieceSize = 10;
    // 400 bytes in pieces of 10 at 100 ms each is 40 pieces, about 4 s for the whole body.
    slow.intervalMs = 100; // 4 s in all, data flowing all the time
    m_server->setRoute(changeLogPath("slow"), slow);

    QElapsedTimer clock;
    clock.start();
    ChangeLogViewer* viewer = open();
    QTRY_COMPARE_WITH_TIMEOUT(shownText(viewer), Failed, 5000);
    const qint64 elapsed = clock.elapsed();
    // The dialog must give up between 1.9 s and 3.5 s, well before the body is complete, even
    // though bytes keep arriving.
    QVERIFY2(elapsed >= 1900 && elapsed < 3500, qPrintable(QString::number(elapsed)));
    QCOMPARE(m_server->totalRequests(), 1);
}

void TestChangeLogViewer::oneDialogAtATime()
{
    writeMirrors(QStringList{ "m" });
    m_server->setRoute(changeLogPath("m"), TestHttpServer::Route::withStatus(404));
    ChangeLogViewer* first = open();
    QTRY_COMPARE(shownText(first), Failed);
    // Brought forward, not refetched, whatever it shows.
    m_server->setRoute(changeLogPath("m"), TestHttpServer::Route::whole("now there"));
    QCOMPARE(open(), first);
    QTest::qWait(200);
    QCOMPARE(shownText(first), Failed);
    QCOMPARE(m_server->totalRequests(), 1);

    // Closing deletes it; the next one starts over.
    QPointer<ChangeLogViewer> closed(first);
    first->close();
    QTRY_VERIFY(closed.isNull());
    QCOMPARE(ChangeLogViewer::m_instance, nullptr);
    ChangeLogViewer* second = open();
    QTRY_COMPARE(shownText(second), QString("now there"));
    // The second dialog makes a fresh request, giving two in all.
    QCOMPARE(m_server->totalRequests(), 2);
}

void TestChangeLogViewer::sizing_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("widestLine"); // -1: the dialog keeps 617 x 500; -2: the screen's width

    QTest::newRow("empty file") << QByteArray() << -1;
    // Any negative value other than -2 leaves the expected width at 617.
    QTest::newRow("only line feeds") << QByteArray("\n\n") << -3;
    QTest::newRow("one line") << QByteArray("a single line of the change log, long enough") << 0;
    // The lines are "a", 60 'w's, "" and "b", so the 60-character line sets the width.
    QTest::newRow("widest line decides") << QByteArray("a\n" + QByteArray(60, 'w') + "\n\nb") << 1;
    QTest::newRow("wider than the screen") << QByteArray(2000, 'w') << -2;
}

void TestChangeLogViewer::sizing()
{
    QFETCH(QByteArray, body);
    QFETCH(int, widestLine);
    writeMirrors(QStringList{ "m" });
    m_server->setRoute(changeLogPath("m"), TestHttpServer::Route::whole(body));
    ChangeLogViewer* viewer = open();
    viewer->resize(300, 200); // moved away from the start size, except where it must stay
    // The -1 row puts the dialog back at its start size; the check below then requires that
    // loading an empty file leaves it there.
    if (widestLine == -1)
        viewer->resize(617, 500);
    // Waits both for the single request and for the text to leave "Loading...", since either can
    // come first.
    QTRY_VERIFY(m_server->totalRequests() == 1 && shownText(viewer) != "Loading...");
    QCOMPARE(shownText(viewer), QString::fromLatin1(body));

    const QTextEdit* edit = viewer->findChild<QTextEdit*>("changeLogTextEdit");
    const QFontMetrics metrics(edit->font());
    const QRect available = viewer->screen()->availableGeometry();
    int expectedWidth = 617;
    if (widestLine >= 0) {
        int widest = 0;
        for (const QByteArray& line : body.split('\n'))
            widest = qMax(widest, metrics.horizontalAdvance(QString::fromLatin1(line)));
        expectedWidth = widest + 50;
    } else if (widestLine == -2) {
        expectedWidth = available.width();
    }
    // The layout's minimum size still holds.
    expectedWidth = qMax(expectedWidth, viewer->minimumSizeHint().width());
    // The height is 500, or the available screen height if smaller, whatever the body.
    QCOMPARE(viewer->size(), QSize(expectedWidth, qMin(500, available.height())));
}

void TestChangeLogViewer::byteOrderMarkDecides()
{
    writeMirrors(QStringList{ "m" });
    const QString text = QString::fromUtf8("\xc3\x84nderungen \xe2\x80\x93 neu");
    // 0xFF 0xFE opens a little-endian UTF-16 body; each code unit follows low byte first, so
    // 0x1234 is sent as 0x34 0x12.
    QByteArray utf16 = "\xff\xfe";
    for (QChar c : text) {
        utf16.append(char(c.unicode() & 0xff));
        utf16.append(char(c.unicode() >> 8));
    }
    m_server->setRoute(changeLogPath("m"), TestHttpServer::Route::whole(utf16));
    ChangeLogViewer* viewer = open();
    // The dialog must decode by the byte order mark and show the original text.
    QTRY_COMPARE(shownText(viewer), text);
}

// The change log is unsigned: as HTML it read any local file it named.
void TestChangeLogViewer::htmlIsShownAsText()
{
    writeMirrors(QStringList{ "m" });
    FileOpenWatch canary(m_install->filePath("canary.png"));
    QVERIFY(canary.isValid());
    // The markup refers to the watched canary file and to /dev/zero.
    const QByteArray body = "<h1>2.0</h1>\n<img src=\"" + canary.path().toUtf8() + "\">\n<img src=\"/dev/zero\">\n";
    m_server->setRoute(changeLogPath("m"), TestHttpServer::Route::whole(body));
    ChangeLogViewer* viewer = open();
    // The shown text equals the raw markup, tags included.
    QTRY_COMPARE(shownText(viewer), QString::fromUtf8(body));
    QTest::qWait(200);
    // After a pause the canary must still be unopened, so displaying the text did not read the
    // file it names.
    QVERIFY(!canary.opened());
}

// A body that never ends is read up to the limit and the rest refused.
void TestChangeLogViewer::endlessChangeLogIsCutOff()
{
    writeMirrors(QStringList{ "m", "n" });
    TestHttpServer::Route endless = TestHttpServer::Route::endless();
    // "a line of a change log that never ends\n" is 39 bytes, so each piece is 39,000 bytes.
    endless.body = QByteArray("a line of a change log that never ends\n").repeated(1000);
    endless.pieceSize = endless.body.size();
    m_server->setRoute(changeLogPath("m"), endless);
    m_server->setRoute(changeLogPath("n"), endless);
    ChangeLogViewer* viewer = open();
    QTRY_VERIFY_WITH_TIMEOUT(shownText(viewer) != "Loading...", 10000);
    const QString text = shownText(viewer);
    const QString note = "\n(The change log is longer than 4 MiB; the rest is not shown.)";
    QVERIFY2(text.endsWith(note), qPrintable(text.right(200)));
    // The shown text is exactly MaxBytes characters of ASCII body plus the note, so the cut falls
    // on the byte limit.
    QCOMPARE(text.size() - note.size(), int(ChangeLogViewer::MaxBytes));
    QVERIFY(text.startsWith("a line of a change log that never ends\na line"));
    QTRY_COMPARE(m_server->openConnections(), 0);
    // The connection is closed and only one request is made: a cut-off body is shown as the change
    // log, so "n" is never tried.
    QCOMPARE(m_server->totalRequests(), 1);
    // Fewer than three times MaxBytes leave the server, so the dialog stops reading soon after the
    // limit.
    QVERIFY2(m_server->endlessBytesSent() < 3 * ChangeLogViewer::MaxBytes,
             qPrintable(QString::number(m_server->endlessBytesSent())));
}

// Without a usable proxy setting nothing is fetched, not even directly.
void TestChangeLogViewer::noNetworkFetchesNothing()
{
    writeMirrors(QStringList{ "m" });
    m_server->setRoute(changeLogPath("m"), TestHttpServer::Route::whole("the changes"));
    // A null network manager is passed here instead of the test's own.
    ChangeLogViewer::showRemoteChangeLogDialog(nullptr, Version, nullptr);
    ChangeLogViewer* viewer = ChangeLogViewer::m_instance;
    QVERIFY(viewer);
    // The failure text is already shown when the call returns, and no request follows even after
    // 300 ms.
    QCOMPARE(shownText(viewer), Failed);
    QTest::qWait(300);
    QCOMPARE(m_server->totalRequests(), 0);
}

QTEST_MAIN(TestChangeLogViewer)
#include "tst_changelogviewer.moc"
