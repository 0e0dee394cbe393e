// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// The main window: its form, the texts it shows, and whole runs against a
// release served by nginx, with every message box answered by the test.

#include "app/singleinstancechecker.h"
#include "app/updaterwindow.h"
#include "config/configuration.h"
#include "engine/updateengine.h"
#include "network/updatechecker.h"
#include "testlib/fileopenwatch.h"
#include "testlib/messageboxanswerer.h"
#include "testlib/nginxmirror.h"
#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"
#include "testlib/tinyproxyprocess.h"
#include "testlib/urlrecorder.h"
#include "testlib/versionserviceprocess.h"
#include "ui/changelogviewer.h"
#include "ui/mainwindow.h"
#include "ui/newsbanner.h"
#include "ui/urlclicklabel.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLocalServer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {

// Each server gets its own loopback address, so a test can run a mirror, a second mirror and the
// banner service together and tell their requests apart by address.
const char MirrorAddress[] = "127.0.7.21";
const char FastMirrorAddress[] = "127.0.7.22";
const char BannerServiceAddress[] = "127.0.7.23";
// Nobody answers banner requests here.
const char NoServiceAddress[] = "127.0.7.20";
// The version the configuration claims to run and the one serveRelease builds.
// restartAfterCancelReusesTheSession looks for this number in the log's session line, and the
// change log path under the mirror also contains it.
const int Version = 100;
const QString LogLines = QStringLiteral("outputTextEdit");

// Looks up a widget by object name anywhere among the window's descendants. On a miss it warns
// with the name and returns null, so a failing lookup is named in the test output.
template <typename T>
T* child(QWidget& window, const char* name)
{
    T* widget = window.findChild<T*>(QString::fromLatin1(name));
    if (!widget)
        qWarning("no %s", name);
    return widget;
}

// The log pane's plain text, with blocks joined by '\n'. Expected texts below are built the same
// way, e.g. lines.join('\n').
QString logText(QWidget& window)
{
    return child<QTextEdit>(window, "outputTextEdit")->toPlainText();
}

// Ends an event loop the test runs with 99 if nothing else ends it in time;
// gone with its scope, so it never fires into a later test.
class SafetyExit
{
public:
    // Single shot, so each guard fires at most once. A guarded QCOMPARE of exec() against its
    // expected code then fails with 99 instead of hanging the test run.
    SafetyExit()
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        m_timer.start(20000);
    }

private:
    // Held by value: destroying the guard destroys the timer, which stops it before it can fire.
    QTimer m_timer;
};

// Counts the events of one type a widget receives.
class EventCounter : public QObject
{
public:
    // Installs itself as the target's event filter at construction. The progress bar test declares
    // it after the window, so it is destroyed first.
    EventCounter(QObject* target, QEvent::Type type)
        : m_type(type)
    {
        target->installEventFilter(this);
    }
    int count() const { return m_count; }

protected:
    // Only counts: returning false passes every event on to normal handling, so watching never
    // changes what the widget does or paints.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == m_type)
            ++m_count;
        return false;
    }

private:
    QEvent::Type m_type;
    // Events of m_type seen since installation. It is never reset, so each test that needs a count
    // creates a fresh counter.
    int m_count = 0;
};

} // namespace

// Each private slot is a test. QTest runs initTestCase once, then init and cleanup around every
// test and every data row, so each gets fresh install and work directories and a fresh
// configuration.
class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void form();
    void detailsButtonShowsTheLogAtItsEnd();
    void openLogFollowsNewLines();
    void burstOfLinesGoesInWhole_data();
    void burstOfLinesGoesInWhole();
    void outsideTextLoadsNothing();
    void versionLabel_data();
    void versionLabel();
    void unattendedDisablesTheStartButton();
    void sizeAndSpeedTexts_data();
    void sizeAndSpeedTexts();
    void progressBar_data();
    void progressBar();
    void errorsAreLoggedAndShown();
    void unattendedBoxesCloseByThemselves_data();
    void unattendedBoxesCloseByThemselves();
    void retryBox_data();
    void retryBox();
    void bannerImage_data();
    void bannerImage();
    void bannerFromTheService();
    void everyRequestUsesTheProxySetting_data();
    void everyRequestUsesTheProxySetting();
    void logoOpensTheWebSite();
    void otherInstanceRaisesTheWindow();
    void changelogButtonOpensOneDialog();
    void idleWindowClosesAtOnce();
    void germanTexts();

    void closeQuestionNoLeavesTheRunAlone();
    void closeQuestionYesQuitsWhenCancelled();
    void restartAfterCancelReusesTheSession();
    void windowDestroyedDuringARun();
    void unattendedRunStartsAndEndsByItself();
    void unattendedRunKeptOpenWhileChangeLogIsOpen();

private:
    // Writes update.ini in the install root with `server` under update/server. The window reads
    // this file, and cleanup later reads a leftover session from it.
    void writeUpdateIni(const QString& server);
    // A release of Version with one file of `size` bytes, served by nginx at
    // `bytesPerSecond` (0: no limit), and a mirrors.ini naming it.
    void serveRelease(NginxMirror& mirror, int size, int bytesPerSecond);
    // Sets the unattended flag, builds the window and then applies the configuration to its
    // widgets. versionLabel shows that the second step is what fills the labels.
    std::unique_ptr<MainWindow> makeWindow(int unattended = 0);
    // The engine is found as a child object of the window, so Qt deletes it with the window.
    UpdateEngine* engineOf(MainWindow& window) { return window.findChild<UpdateEngine*>(); }
    // The file the fake client script touches when it runs. Its existence proves the window
    // launched the client.
    QString clientMarker() const { return m_install->filePath("client-started"); }

    // The application root during each test, set by overrideAppRootPathForTesting in init. It
    // holds update.ini, mirrors.ini, the client script and the files an update installs.
    std::unique_ptr<QTemporaryDir> m_install;
    // Scratch space for built release trees and served images, kept apart from the root the update
    // installs into.
    std::unique_ptr<QTemporaryDir> m_work;
    // Rebuilt for every test. Tests set its public fields before makeWindow, because the window
    // reads them when it is built.
    std::unique_ptr<Configuration> m_configuration;
};

// A socket left behind by an earlier process that died would keep the window's guard from
// listening, so it is removed before any window exists.
void TestMainWindow::initTestCase()
{
    // The window's guard listens under the test executable's name.
    QLocalServer::removeServer(SingleInstanceChecker::getLocalServerName());
    // The tests run event loops of their own: a box closing as the last
    // window would leave a quit behind that ends every later loop at once.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestMainWindow::init()
{
    m_install.reset(new QTemporaryDir);
    m_work.reset(new QTemporaryDir);
    QVERIFY(m_install->isValid() && m_work->isValid());
    // This comes before Configuration is asked for any path (the client binary name below, the
    // built Configuration), so they all resolve inside the fresh temporary root.
    Configuration::overrideAppRootPathForTesting(m_install->path());
    // By default the server is the address where no banner service answers. Tests that need the
    // banner or a version query rewrite update.ini themselves.
    writeUpdateIni(NoServiceAddress);
    // The client's start script leaves a mark.
    const QString script = m_install->filePath(Configuration::getClientBinaryName());
    QVERIFY(writeFile(script, "#!/bin/sh\ntouch \"$(dirname \"$0\")/client-started\"\n"));
    // Without the owner's execute bit the window could not run the script, and the marker that
    // several tests wait for would never appear.
    QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);

    m_configuration.reset(new Configuration);
    // The fields are set directly instead of being read from files. The unattended flag is left to
    // makeWindow, and version 100 matches the release that serveRelease builds.
    m_configuration->m_clientType = Configuration::getUpdateType();
    m_configuration->m_clientVersion = Version;
    m_configuration->m_versionText = "3.0";
    m_configuration->m_updateChannel = StableChannel;
}

void TestMainWindow::cleanup()
{
    // The change log dialog is kept in a static pointer that outlives any window. Deleting it here
    // keeps a dialog opened by one test out of the next test, which checks m_instance.
    delete ChangeLogViewer::m_instance;
    m_configuration.reset();
    // A session a test left behind must not leak its temporary directory.
    QSettings ini(m_install->filePath("update.ini"), QSettings::IniFormat);
    const QString dir = ini.value("current/dir").toString();
    // Only a path carrying the session prefix is removed. An unexpected value in current/dir
    // therefore never deletes some unrelated directory.
    if (!dir.isEmpty() && dir.contains("corvane_temp_"))
        QDir(dir).removeRecursively();
    // The override is cleared before the directories are deleted, so nothing afterwards resolves
    // paths into a root that no longer exists.
    Configuration::overrideAppRootPathForTesting(QString());
    m_install.reset();
    m_work.reset();
}

void TestMainWindow::writeUpdateIni(const QString& server)
{
    QVERIFY(writeFile(m_install->filePath("update.ini"), updateIni({ { "update/server", server } })));
}

void TestMainWindow::serveRelease(NginxMirror& mirror, int size, int bytesPerSecond)
{
    ReleaseSpec spec;
    spec.version = Version;
    // A single payload file at data/payload.bin of `size` bytes made by noise.
    // restartAfterCancelReusesTheSession checks the installed copy's size against the same number.
    spec.files = { { "data/payload.bin", noise(size, 7) } };
    spec.changelog = "the changes of 100\n";
    QString error;
    // ReleaseBuilder lays the release tree out under the work directory. An empty returned path
    // means failure, with the reason written to `error`.
    const QString tree = ReleaseBuilder::make(m_work->path(), spec, &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    // The rate is limited through nginx's limit_rate directive. For example, 4 MiB at 256 KiB/s
    // takes about 16 s, which is long enough for the cancel and close tests to act in the middle
    // of the download.
    if (bytesPerSecond > 0)
        mirror.setExtraServerConfig(QString("limit_rate %1;").arg(bytesPerSecond));
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));
    // mirrors.ini names this server as the only mirror, under the key m. Tests that switch mirrors
    // rewrite the file the same way.
    QVERIFY(writeFile(m_install->filePath("mirrors.ini"), mirrorsIni({ { "m", mirror.baseUrl() } })));
}

std::unique_ptr<MainWindow> TestMainWindow::makeWindow(int unattended)
{
    m_configuration->m_unattended = unattended;
    std::unique_ptr<MainWindow> window = buildUpdaterWindow(*m_configuration);
    // Without this call the version label stays empty; versionLabel checks the label before and
    // after it.
    window->setUIToConfigSpecs();
    return window;
}

void TestMainWindow::form()
{
    std::unique_ptr<MainWindow> window = makeWindow();
    QCOMPARE(window->objectName(), QString("MainWindow"));
    QCOMPARE(window->windowTitle(), QString("Corvane 3 Client Update"));
    QVERIFY(!window->windowIcon().isNull());
    // The window icon must carry ten image sizes, not just a single pixmap.
    QCOMPARE(window->windowIcon().availableSizes().size(), 10);
    QCOMPARE(window->layout()->sizeConstraint(), QLayout::SetFixedSize);

    UrlClickLabel* logo = child<UrlClickLabel>(*window, "corvaneLabel");
    QVERIFY(logo);
    // The logo is fixed at 48×48 with an alpha channel and shows a pointing hand, because pressing
    // it opens the web site (logoOpensTheWebSite).
    QCOMPARE(logo->pixmap().size(), QSize(48, 48));
    QVERIFY(logo->pixmap().hasAlphaChannel());
    QCOMPARE(logo->minimumSize(), QSize(48, 48));
    QCOMPARE(logo->maximumSize(), QSize(48, 48));
    QCOMPARE(logo->cursor().shape(), Qt::PointingHandCursor);

    QVERIFY(child<NewsBanner>(*window, "newsBanner"));
    UrlClickLabel* banner = child<UrlClickLabel>(*window, "banner");
    QVERIFY(banner);
    // The banner slot is fixed at 468×60 with scaled contents. Any image fills the slot at that
    // size, while pixmap() keeps the image's own size (100×20 in bannerImage).
    QCOMPARE(banner->minimumSize(), QSize(468, 60));
    QCOMPARE(banner->maximumSize(), QSize(468, 60));
    QVERIFY(banner->hasScaledContents());
    QCOMPARE(banner->alignment(), Qt::AlignCenter);
    QCOMPARE(banner->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(banner->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    // There is no banner until onBannerFound receives bytes that decode as an image.
    QVERIFY(banner->pixmap().isNull());

    QProgressBar* bar = child<QProgressBar>(*window, "totalProgressBar");
    // The range is 0 to 1000: a progress fraction is shown in tenths of a percent, so 0.5 becomes
    // 500 (see progressBar).
    QCOMPARE(bar->maximum(), 1000);
    QCOMPARE(bar->value(), 0);
    QTextEdit* log = child<QTextEdit>(*window, "outputTextEdit");
    QVERIFY(log->isReadOnly());
    QVERIFY(log->tabChangesFocus());
    QCOMPARE(log->maximumHeight(), 100);
    // The log pane starts hidden, and the checkable Details button shows and hides it.
    QVERIFY(log->isHidden());

    QLabel* copyright = child<QLabel>(*window, "copyrightLabel");
    QVERIFY(copyright->openExternalLinks());
    QVERIFY(copyright->text().contains("href=\"" + MainWindow::productWebSiteUrl() + "\""));
    // The size and speed labels stay hidden until a download reports progress.
    QVERIFY(child<QLabel>(*window, "downloadSizeLabel")->isHidden());
    QVERIFY(child<QLabel>(*window, "downloadSpeedLabel")->isHidden());

    QPushButton* details = child<QPushButton>(*window, "detailsButton");
    QCOMPARE(details->text(), QString("Details"));
    QVERIFY(details->isCheckable());
    QVERIFY(!details->isChecked());
    QCOMPARE(child<QPushButton>(*window, "changelogButton")->text(), QString("View Changes"));
    QPushButton* start = child<QPushButton>(*window, "startButton");
    QCOMPARE(start->text(), QString("Start Update"));
    QVERIFY(start->isDefault());
    QVERIFY(start->isEnabled());

    // Tab order: start, details, change log, log (shown for this).
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Hidden widgets take no focus, so Details is checked first to put the log pane into the tab
    // chain.
    details->setChecked(true);
    QVERIFY(log->isVisible());
    start->setFocus();
    // Focus only settles once the window is active, hence the retry loop rather than a single
    // check.
    QTRY_VERIFY(start->hasFocus());
    QStringList order{ QApplication::focusWidget()->objectName() };
    // Three Tab presses from start give four names, which covers the whole chain.
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order.append(QApplication::focusWidget()->objectName());
    }
    QCOMPARE(order, QStringList({ "startButton", "detailsButton", "changelogButton", "outputTextEdit" }));
}

void TestMainWindow::detailsButtonShowsTheLogAtItsEnd()
{
    std::unique_ptr<MainWindow> window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTextEdit* log = child<QTextEdit>(*window, "outputTextEdit");
    // Sixty lines go in through the window's slot by name while the log is still hidden. The pane
    // must therefore scroll to its end when it is first shown, not only as lines arrive.
    for (int i = 0; i < 60; ++i)
        QVERIFY(QMetaObject::invokeMethod(window.get(), "onAppendText", Q_ARG(QString, QString("line %1").arg(i))));
    // QTRY is used because appended lines may reach the document on a later pass of the event
    // loop; burstOfLinesGoesInWhole relies on that batching.
    QTRY_COMPARE(log->document()->blockCount(), 60);
    QPushButton* details = child<QPushButton>(*window, "detailsButton");
    QTest::mouseClick(details, Qt::LeftButton);
    QVERIFY(log->isVisible());
    // maximum > 0 proves that 60 lines overflow the 100-pixel pane, so "at the end" is not
    // trivially true at 0.
    QTRY_VERIFY(log->verticalScrollBar()->maximum() > 0
                && log->verticalScrollBar()->value() == log->verticalScrollBar()->maximum());
    QTest::mouseClick(details, Qt::LeftButton);
    QVERIFY(!log->isVisible());
}

// While the log is open at its end, new lines stay in view; a reader who
// scrolled back is left where they are.
void TestMainWindow::openLogFollowsNewLines()
{
    std::unique_ptr<MainWindow> window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(child<QPushButton>(*window, "detailsButton"), Qt::LeftButton);
    QTextEdit* log = child<QTextEdit>(*window, "outputTextEdit");
    QVERIFY(log->isVisible());
    QScrollBar* bar = log->verticalScrollBar();
    for (int i = 0; i < 60; ++i)
        QVERIFY(QMetaObject::invokeMethod(window.get(), "onAppendText", Q_ARG(QString, QString("line %1").arg(i))));
    QTRY_VERIFY(bar->maximum() > 0);
    // The pane was open and at its end, so every new line kept the view at the bottom.
    QCOMPARE(bar->value(), bar->maximum());

    // Scrolling to the top acts as a reader who scrolled back. The next line must land without
    // moving the view.
    bar->setValue(0);
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onAppendText", Q_ARG(QString, QString("line 60"))));
    // This waits for the line to land first, or the check below could pass before any append
    // happened.
    QTRY_VERIFY(logText(*window).endsWith("line 60"));
    QCOMPARE(bar->value(), 0);
}

// These are three ways a burst can end: a normal loop pass, recordExit right away, or the window
// closing right away. The last two rows check that pending lines are written without any further
// loop pass.
void TestMainWindow::burstOfLinesGoesInWhole_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("the event loop runs") << "loop";
    QTest::newRow("the outcome is written at once") << "outcome";
    QTest::newRow("the window closes at once") << "close";
}

// A run logs a line per file: thousands arrive between two passes of the
// event loop. All reach the window, in order, as text, in a few edits of the
// document rather than one each, and none is lost when the run ends before
// the loop runs again.
void TestMainWindow::burstOfLinesGoesInWhole()
{
    QFETCH(QString, ending);
    std::unique_ptr<MainWindow> window = makeWindow();
    // Opens the run log that the end of the test reads back from update.log in the install root.
    window->openRunLog({ "update" });
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(child<QPushButton>(*window, "detailsButton"), Qt::LeftButton);
    QTextEdit* log = child<QTextEdit>(*window, "outputTextEdit");
    QTRY_VERIFY(log->isVisible());
    int edits = 0;
    // Counts document edits from here on; all 3000 lines must land in at most three.
    connect(log->document(), &QTextDocument::contentsChanged, [&edits] { ++edits; });

    QStringList lines;
    // Every third line looks like HTML and every third is empty, and both must show verbatim as
    // plain text, blanks included. For example, i = 1 gives "<b>add/replace</b> &amp; f1"
    // unchanged and i = 2 gives an empty line.
    for (int i = 0; i < 3000; ++i)
        lines << (i % 3 == 1 ? QString("<b>add/replace</b> &amp; f%1").arg(i)
                             : i % 3 == 2 ? QString() : QString("add/replace f%1").arg(i));
    UpdateEngine* engine = engineOf(*window);
    // The engine's signal is emitted 3000 times without returning to the event loop, so the window
    // sees a burst that only arrives whole and in few edits if it collects the lines first.
    for (const QString& line : std::as_const(lines))
        emit engine->message(line);
    if (ending == "loop")
        QTRY_COMPARE(logText(*window), lines.join('\n'));
    else if (ending == "outcome")
        window->recordExit(MainWindow::ExitFinished);
    else
        QVERIFY(window->close());
    // This is checked without waiting: in the outcome and close rows any pending lines must
    // already be in the pane.
    QCOMPARE(logText(*window), lines.join('\n'));
    QVERIFY2(edits <= 3, qPrintable(QString::number(edits)));
    QScrollBar* bar = log->verticalScrollBar();
    // After close the window is hidden, so scrolling is only checked for the two rows that leave
    // it open.
    if (ending != "close")
        QTRY_COMPARE(bar->value(), bar->maximum());

    QStringList written;
    // section(' ', 1) keeps everything after the first space of each file line, so only the
    // message is compared; an empty message stays empty.
    for (const QByteArray& line : readFile(m_install->filePath("update.log")).split('\n'))
        written << QString::fromUtf8(line).section(' ', 1);
    // The file's first line was written before the burst, so the comparison skips it and takes the
    // next 3000 lines.
    QCOMPARE(written.mid(1, lines.size()), lines);
}

// The version text and the news come over unauthenticated UDP, log lines may
// carry what a server sent: none of them may read a local file it names.
void TestMainWindow::outsideTextLoadsNothing()
{
    // FileOpenWatch reports whether anything opened the canary file. The markup names it as an
    // image, as a stylesheet and as a CSS background.
    FileOpenWatch canary(m_work->filePath("canary.png"));
    QVERIFY(canary.isValid());
    const QString html = "<b>x</b><img src=\"" + canary.path() + "\"><link rel=\"stylesheet\" href=\""
        + canary.path() + "\"><a href=\"https://news.example/\">link</a>";
    // The same markup goes into the version text, the news (with the background added) and a log
    // line.
    m_configuration->m_versionText = html;
    m_configuration->m_newsText = html + "<p style=\"background-image:url(" + canary.path() + ")\">p</p>";
    std::unique_ptr<MainWindow> window = makeWindow();
    window->setNews();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onAppendText", Q_ARG(QString, html)));
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onAppendText", Q_ARG(QString, QString("next"))));
    // The log shows the markup verbatim as plain text, not rendered.
    QTRY_COMPARE(logText(*window), html + "\nnext");
    // The version label carries the markup HTML-escaped, so none of its tags are interpreted.
    QVERIFY(child<QLabel>(*window, "versionLabel")->text().contains(html.toHtmlEscaped()));
    // The ticker draws the news every 10 ms.
    QTest::qWait(300);
    QVERIFY(!canary.opened());
}

void TestMainWindow::versionLabel_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("versionText");
    QTest::addColumn<QString>("html");

    // The head appears only when the version text is not empty; the second div always names the
    // channel.
    const QString head = "<div style=\"font-weight:bold;font-size:14px\">Update to Corvane 3.1</div>";
    QTest::newRow("stable") << int(StableChannel) << "3.1"
                            << head + "<div style=\"margin-top:8px\">You are currently on <strong>Stable channel</strong>.</div>";
    QTest::newRow("beta") << int(BetaChannel) << "3.1"
                          << head + "<div style=\"margin-top:8px\">You are currently on <strong>Beta channel</strong>.</div>";
    QTest::newRow("alpha") << int(AlphaChannel) << "3.1"
                           << head + "<div style=\"margin-top:8px\">You are currently on <strong>Alpha channel</strong>.</div>";
    QTest::newRow("empty version text") << int(BetaChannel) << ""
                                        << "<div style=\"margin-top:8px\">You are currently on <strong>Beta channel</strong>.</div>";
    // Channel 3 is none of the three named channels. Its name comes out empty, leaving "<strong>
    // channel</strong>" with the head still present.
    QTest::newRow("unknown channel") << 3 << "3.1"
                                     << head + "<div style=\"margin-top:8px\">You are currently on <strong> channel</strong>.</div>";
}

void TestMainWindow::versionLabel()
{
    QFETCH(int, channel);
    QFETCH(QString, versionText);
    m_configuration->m_updateChannel = UpdateChannel(channel);
    m_configuration->m_versionText = versionText;
    // The window is built without makeWindow so the label can be checked before setUIToConfigSpecs
    // fills it.
    std::unique_ptr<MainWindow> window = buildUpdaterWindow(*m_configuration);
    QCOMPARE(child<QLabel>(*window, "versionLabel")->text(), QString());
    window->setUIToConfigSpecs();
    QTEST(child<QLabel>(*window, "versionLabel")->text(), "html");
    // An attended window keeps start enabled whatever the channel or version text.
    QVERIFY(child<QPushButton>(*window, "startButton")->isEnabled());
}

void TestMainWindow::unattendedDisablesTheStartButton()
{
    // With the unattended flag set, start is already disabled after setup; the run is left to
    // onAutoStartUpdate.
    std::unique_ptr<MainWindow> window = makeWindow(1);
    QVERIFY(!child<QPushButton>(*window, "startButton")->isEnabled());
}

void TestMainWindow::sizeAndSpeedTexts_data()
{
    QTest::addColumn<quint64>("done");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<quint64>("speed");
    QTest::addColumn<QString>("sizeText");
    QTest::addColumn<QString>("speedText");

    // Bytes divide by 1000 and truncate: 999 gives 0 and 1999 gives 1, while 123456789 gives
    // 123456 and 2000001 gives 2000.
    QTest::newRow("999 bytes give 0") << quint64(999) << quint64(999) << quint64(999) << "0 KB / 0 KB" << "0 KB/s";
    QTest::newRow("1999 bytes give 1") << quint64(1999) << quint64(1999) << quint64(1999) << "1 KB / 1 KB" << "1 KB/s";
    QTest::newRow("decimal kilobytes") << quint64(1000) << quint64(123456789) << quint64(2000001)
                                       << "1 KB / 123456 KB" << "2000 KB/s";
    // 5e9 and 9e9 exceed 32 bits and must still divide exactly, giving 5000000 and 9000000; a zero
    // speed shows as 0 KB/s.
    QTest::newRow("beyond 32 bits") << quint64(5000000000ull) << quint64(9000000000ull) << quint64(0)
                                    << "5000000 KB / 9000000 KB" << "0 KB/s";
}

void TestMainWindow::sizeAndSpeedTexts()
{
    QFETCH(quint64, done);
    QFETCH(quint64, total);
    QFETCH(quint64, speed);
    QFETCH(QString, sizeText);
    QFETCH(QString, speedText);
    std::unique_ptr<MainWindow> window = makeWindow();
    QLabel* size = child<QLabel>(*window, "downloadSizeLabel");
    QLabel* rate = child<QLabel>(*window, "downloadSpeedLabel");
    // Both labels wrap their number in a small-font span.
    const QString small = "<span style=\"font-size:small;\">";

    // The last argument says whether a download is in progress; only true shows and refreshes the
    // labels.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onDownloadProgress", Q_ARG(quint64, done),
                                      Q_ARG(quint64, total), Q_ARG(quint64, speed), Q_ARG(bool, true)));
    QVERIFY(!size->isHidden() && !rate->isHidden());
    QCOMPARE(size->text(), small + sizeText + "</span>");
    QCOMPARE(rate->text(), small + speedText + "</span>");

    // Not downloading: hidden whatever the numbers, texts left as they were.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onDownloadProgress", Q_ARG(quint64, 7000),
                                      Q_ARG(quint64, 8000), Q_ARG(quint64, 9000), Q_ARG(bool, false)));
    QVERIFY(size->isHidden() && rate->isHidden());
    QCOMPARE(size->text(), small + sizeText + "</span>");

    // Shown again with fresh texts.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onDownloadProgress", Q_ARG(quint64, 7000),
                                      Q_ARG(quint64, 8000), Q_ARG(quint64, 9000), Q_ARG(bool, true)));
    QVERIFY(!size->isHidden() && !rate->isHidden());
    QCOMPARE(size->text(), small + "7 KB / 8 KB</span>");
    QCOMPARE(rate->text(), small + "9 KB/s</span>");
}

void TestMainWindow::progressBar_data()
{
    QTest::addColumn<QList<qreal>>("fractions");
    QTest::addColumn<int>("value");
    // Else soon after.
    QTest::addColumn<bool>("shownAtOnce");
    // The fraction is multiplied by 1000 and truncated: 0.9999 gives 999 and 0.0005 gives 0.
    QTest::newRow("1.0") << QList<qreal>{ 1.0 } << 1000 << true;
    QTest::newRow("0.9999 truncates") << QList<qreal>{ 0.9999 } << 999 << true;
    QTest::newRow("0.0005 truncates") << QList<qreal>{ 0.0005 } << 0 << true;
    QTest::newRow("0.5") << QList<qreal>{ 0.5 } << 500 << true;
    // 0.1, 0.2 and 0.3 in one burst need not show 300 at once, only soon after.
    QTest::newRow("a burst") << QList<qreal>{ 0.1, 0.2, 0.3 } << 300 << false;
    QTest::newRow("a burst to the end") << QList<qreal>{ 0.1, 0.2, 1.0 } << 1000 << true;
    // A step back from 0.6 to 0.2 shows at once, as the end does in the row above.
    QTest::newRow("a burst with a step back") << QList<qreal>{ 0.5, 0.6, 0.2 } << 200 << true;
    QList<qreal> thousand;
    // Each value lies just above a step, so truncation gives i; for example, the last value
    // 999/1000 + 0.0001 = 0.9991 shows 999.
    for (int i = 1; i < 1000; ++i)
        thousand << i / 1000.0 + 0.0001;
    QTest::newRow("1,000 steps in a burst") << thousand << 999 << false;
}

// A run reports progress per file. The bar repaints at once for every step
// it can show, so a burst of steps must not reach it one by one; the end and
// a step back (a retried step) show at once.
void TestMainWindow::progressBar()
{
    QFETCH(QList<qreal>, fractions);
    QFETCH(int, value);
    QFETCH(bool, shownAtOnce);
    std::unique_ptr<MainWindow> window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QProgressBar* bar = child<QProgressBar>(*window, "totalProgressBar");
    // Slots invoked in the same thread run directly, so paints counted during the loop are
    // repaints forced within the calls. Even 1000 steps may cause at most three of them.
    EventCounter paints(bar, QEvent::Paint);
    for (qreal fraction : std::as_const(fractions))
        QVERIFY(QMetaObject::invokeMethod(window.get(), "onProgressUpdate", Q_ARG(qreal, fraction)));
    QVERIFY2(paints.count() <= 3, qPrintable(QString::number(paints.count())));
    // Rows marked shownAtOnce must hold the value before any event loop pass; the other rows need
    // it only within QTRY's timeout.
    if (shownAtOnce)
        QCOMPARE(bar->value(), value);
    QTRY_COMPARE(bar->value(), value);
}

void TestMainWindow::errorsAreLoggedAndShown()
{
    std::unique_ptr<MainWindow> window = makeWindow();
    // seen() lists each box as title, text and button texts joined by '|', as the comparisons
    // below show.
    MessageBoxAnswerer answerer;
    // An ordinary error shows a box during the call and goes to the log, while the start button
    // keeps its label.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onError", Q_ARG(QString, QString("disk full"))));
    QCOMPARE(answerer.seen(), QStringList{ "Error|disk full|OK" });
    QCOMPARE(logText(*window), QString("disk full"));
    QCOMPARE(child<QPushButton>(*window, "startButton")->text(), QString("Start Update"));

    // A fatal engine error is logged too and ends the event loop with 2.
    answerer.clear();
    // Queued so that exec() is already running when the fatal error arrives, since the error must
    // end that loop.
    QTimer::singleShot(0, window.get(), [&window] {
        QMetaObject::invokeMethod(window.get(), "onFatalError", Q_ARG(QString, QString("no mirrors")));
    });
    {
        const SafetyExit safety;
        QCOMPARE(QApplication::exec(), 2);
    }
    QCOMPARE(answerer.seen(), QStringList{ "Error|no mirrors|OK" });
    QCOMPARE(logText(*window), QString("disk full\nno mirrors"));
    // The loop's result 2 corresponds to the recorded ExitFailed.
    QCOMPARE(window->exitCode(), int(MainWindow::ExitFailed));

    // A configuration error: the same box without the window, exit code 1.
    answerer.clear();
    // Only the configuration's signal is emitted here, with no window slot called. The loop must
    // end with 1, and the window must record ExitRefused.
    QTimer::singleShot(0, m_configuration.get(), [this] { emit m_configuration->fatalError("bad version"); });
    {
        const SafetyExit safety;
        QCOMPARE(QApplication::exec(), 1);
    }
    QCOMPARE(answerer.seen(), QStringList{ "Error|bad version|OK" });
    QCOMPARE(window->exitCode(), int(MainWindow::ExitRefused));
}

// Nobody answers the boxes of an unattended run: each closes by itself and
// the run's end still reaches the exit code.
void TestMainWindow::unattendedBoxesCloseByThemselves_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("fatal engine error") << "fatal" << int(MainWindow::ExitFailed);
    QTest::newRow("configuration error") << "config" << int(MainWindow::ExitRefused);
    QTest::newRow("failed run") << "run" << int(MainWindow::ExitFailed);
}

void TestMainWindow::unattendedBoxesCloseByThemselves()
{
    QFETCH(QString, fault);
    // A release the one mirror does not have.
    QVERIFY(writeFile(m_install->filePath("mirrors.ini"),
                      mirrorsIni({ { "m", "http://" + QString(NoServiceAddress) + ":9/" } })));
    // A 300 ms box timeout. The elapsed check below needs at least 250 ms, so a box that closed at
    // once instead of timing out would fail.
    m_configuration->m_boxTimeoutMs = 300;
    std::unique_ptr<MainWindow> window = makeWindow(1);
    // Queued until exec runs, with each row ending the loop by a different path.
    QTimer::singleShot(0, window.get(), [&] {
        if (fault == "fatal")
            QMetaObject::invokeMethod(window.get(), "onFatalError", Q_ARG(QString, QString("no mirrors")));
        else if (fault == "config")
            emit m_configuration->fatalError("bad version");
        else
            QMetaObject::invokeMethod(window.get(), "onAutoStartUpdate");
    });
    QElapsedTimer clock;
    clock.start();
    int code = -1;
    {
        const SafetyExit safety;
        code = QApplication::exec();
    }
    QTEST(window->exitCode(), "exitCode");
    // The loop's result must equal the exit code the window recorded.
    QCOMPARE(code, window->exitCode());
    QVERIFY2(clock.elapsed() >= 250, qPrintable(QString::number(clock.elapsed())));
}

void TestMainWindow::retryBox_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("retry");
    QTest::newRow("Retry") << int(QMessageBox::Retry) << true;
    QTest::newRow("Abort") << int(QMessageBox::Abort) << false;
    // Unattended: nobody presses anything, and the box aborts by itself.
    QTest::newRow("unanswered, unattended") << -1 << false;
}

// The question the version query asks after a failure.
void TestMainWindow::retryBox()
{
    QFETCH(int, button);
    QFETCH(bool, retry);
    QString title, text;
    QMessageBox::StandardButtons buttons;
    bool hadParent = true;
    // The host written here reappears in the expected message, together with the path of
    // update.ini.
    writeUpdateIni("127.0.2.23");
    std::unique_ptr<MainWindow> window = makeWindow();
    // Queued before askRetryQuery opens its modal box, so the box's own loop runs this. It records
    // the box and clicks the chosen button, or leaves it for the timeout.
    QTimer::singleShot(0, [&]() {
        QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        title = box->windowTitle();
        text = box->text();
        buttons = box->standardButtons();
        hadParent = box->parentWidget() != nullptr;
        if (button >= 0)
            box->button(QMessageBox::StandardButton(button))->click();
    });
    if (button < 0)
        m_configuration->m_boxTimeoutMs = 200;
    // failureText builds the message from the configured host, and askRetryQuery returns true only
    // for Retry.
    QCOMPARE(window->askRetryQuery(UpdateChecker::failureText(Configuration::getUpdateServerHost())), retry);
    QCOMPARE(title, QString("Error"));
    // What failed, where it was asked, and which setting names the host.
    const QString expected = QString("Failed to query latest client\nversion from update server.\n\nNo answer from "
                                     "127.0.2.23 on UDP port 17384. Check the network, or \"server\" in [update] "
                                     "of %1.")
                                 .arg(m_install->filePath("update.ini"));
    QCOMPARE(text, expected);
    QCOMPARE(buttons, QMessageBox::Retry | QMessageBox::Abort);
    // The box is shown without a parent widget.
    QVERIFY(!hadParent);
    // The log keeps it for the details.
    QVERIFY(child<QTextEdit>(*window, "outputTextEdit")->toPlainText().contains(expected));
}

void TestMainWindow::bannerImage_data()
{
    QTest::addColumn<QString>("clickUrl");
    QTest::addColumn<QString>("toolTip");
    QTest::addColumn<QStringList>("opened");

    QTest::newRow("https") << "https://ads.example/x?y=1" << "Click to open \"https://ads.example\""
                           << QStringList{ "https://ads.example/x?y=1" };
    QTest::newRow("no scheme, no host") << "ads" << "Click to open \"://\"" << QStringList();
    // javascript: and file: URLs appear in the tooltip, but a press opens nothing.
    QTest::newRow("javascript: shown, never opened") << "javascript:alert(1)" << "Click to open \"javascript://\""
                                                    << QStringList();
    QTest::newRow("file: shown, never opened") << "file:///etc/passwd" << "Click to open \"file://\""
                                              << QStringList();
}

void TestMainWindow::bannerImage()
{
    QFETCH(QString, clickUrl);
    // Collects the URL texts opened while it exists, so a press can be checked.
    UrlRecorder urls;
    std::unique_ptr<MainWindow> window = makeWindow();
    UrlClickLabel* banner = child<UrlClickLabel>(*window, "banner");

    // Bytes that are no image are ignored.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onBannerFound", Q_ARG(QByteArray, QByteArray("<html>")),
                                      Q_ARG(QString, clickUrl)));
    QVERIFY(banner->pixmap().isNull());
    QCOMPARE(banner->toolTip(), QString());

    // A 100×20 red PNG made in memory, the smallest case that decodes as an image.
    QImage image(100, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onBannerFound", Q_ARG(QByteArray, png), Q_ARG(QString, clickUrl)));
    QCOMPARE(banner->pixmap().size(), QSize(100, 20));
    QTEST(banner->toolTip(), "toolTip");
    // url() keeps the click URL exactly as given, even for rows that are never opened.
    QCOMPARE(banner->url(), clickUrl);
    QTest::mousePress(banner, Qt::LeftButton);
    QTEST(urls.openedTexts(), "opened");
}

// The whole chain: lookup at construction, one download, the image shown.
void TestMainWindow::bannerFromTheService()
{
    QImage image(468, 60, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QVERIFY(image.save(m_work->filePath("ad.png"), "PNG"));
    NginxMirror images(MirrorAddress);
    QVERIFY2(images.start(m_work->path()), qPrintable(images.errorString()));
    // The service gets the image URL and the click URL as one comma-separated --banner argument.
    VersionServiceProcess service(BannerServiceAddress);
    QVERIFY(service.start(QStringList{ "--banner", images.baseUrl() + "/ad.png,https://ads.example/go" }));
    // update/server points at the service before the window is built, because the lookup happens
    // at construction.
    writeUpdateIni(BannerServiceAddress);

    UrlRecorder urls;
    std::unique_ptr<MainWindow> window = makeWindow();
    UrlClickLabel* banner = child<UrlClickLabel>(*window, "banner");
    QTRY_VERIFY(!banner->pixmap().isNull());
    QCOMPARE(banner->pixmap().toImage().pixelColor(10, 10), QColor(Qt::darkGreen));
    QCOMPARE(banner->toolTip(), QString("Click to open \"https://ads.example\""));
    // Exactly one image request and one datagram, so the chain does not repeat.
    QCOMPARE(images.requestedPaths(), QStringList{ "/ad.png" });
    QCOMPARE(service.datagrams().size(), 1);
    QTest::mousePress(banner, Qt::LeftButton);
    QCOMPARE(urls.openedTexts(), QStringList{ "https://ads.example/go" });
}

void TestMainWindow::everyRequestUsesTheProxySetting_data()
{
    QTest::addColumn<bool>("valid");
    QTest::newRow("through the proxy") << true;
    QTest::newRow("invalid proxy: nothing fetched") << false;
}

// The banner image and the change log too: with an invalid setting the run is
// refused, so nothing may go around it either.
void TestMainWindow::everyRequestUsesTheProxySetting()
{
    QFETCH(bool, valid);
    NginxMirror mirror("127.0.33.41");
    // A 1000-byte release with no rate limit; only its change log is fetched in this test.
    serveRelease(mirror, 1000, 0);
    QImage image(468, 60, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QTemporaryDir images;
    QVERIFY(image.save(images.filePath("ad.png"), "PNG"));
    NginxMirror imageServer("127.0.33.42");
    QVERIFY2(imageServer.start(images.path()), qPrintable(imageServer.errorString()));
    VersionServiceProcess service("127.0.33.43");
    QVERIFY(service.start(QStringList{ "--banner", imageServer.baseUrl() + "/ad.png,https://ads.example/go" }));
    TinyproxyProcess proxy("127.0.33.44");
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    const QString setting = valid ? proxy.proxyUrl() : QString("http://:3128");
    QVERIFY(writeFile(m_install->filePath("update.ini"),
                      updateIni({ { "update/server", "127.0.33.43" }, { "update/proxy", setting } })));

    MessageBoxAnswerer answerer;
    std::unique_ptr<MainWindow> window = makeWindow();
    window->show();
    // The service sees exactly one datagram in both rows.
    QTRY_COMPARE(service.datagrams().size(), 1);
    UrlClickLabel* banner = child<UrlClickLabel>(*window, "banner");
    QTest::mouseClick(child<QPushButton>(*window, "changelogButton"), Qt::LeftButton);
    QVERIFY(ChangeLogViewer::m_instance);
    QTextEdit* changes = ChangeLogViewer::m_instance->findChild<QTextEdit*>("changeLogTextEdit");
    if (valid) {
        QTRY_VERIFY(!banner->pixmap().isNull());
        QTRY_COMPARE(changes->toPlainText(), QString("the changes of 100\n"));
        // Sorted because the banner image and the change log are fetched independently and may
        // arrive in either order.
        QStringList proxied = proxy.requestedUrls();
        proxied.sort();
        QStringList expected{ imageServer.baseUrl() + "/ad.png",
                              mirror.baseUrl() + "/" + QString::number(Version) + "/changelog_client.txt" };
        expected.sort();
        QCOMPARE(proxied, expected);
    } else {
        QCOMPARE(changes->toPlainText(), QString("Failed to load changelog."));
        // Gives any stray request a second to happen before checking that none did.
        QTest::qWait(1000);
        QVERIFY(banner->pixmap().isNull());
        QCOMPARE(proxy.requestedUrls(), QStringList());
    }
    // Direct counts on the servers: one request each through the proxy, and none with the invalid
    // setting.
    QCOMPARE(imageServer.requestedPaths().size(), valid ? 1 : 0);
    QCOMPARE(mirror.requestedPaths().size(), valid ? 1 : 0);
}

void TestMainWindow::logoOpensTheWebSite()
{
    UrlRecorder urls;
    std::unique_ptr<MainWindow> window = makeWindow();
    QTest::mousePress(child<UrlClickLabel>(*window, "corvaneLabel"), Qt::LeftButton);
    QCOMPARE(urls.openedTexts(), QStringList{ MainWindow::productWebSiteUrl() });
    // The web site URL must use https.
    QCOMPARE(QUrl(MainWindow::productWebSiteUrl()).scheme(), QString("https"));
}

void TestMainWindow::otherInstanceRaisesTheWindow()
{
    std::unique_ptr<MainWindow> window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // A second top-level window takes activation, so raising the updater can be observed.
    QWidget other;
    other.show();
    other.activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), &other);

    // Anything but "#" is ignored.
    QVERIFY(SingleInstanceChecker::checkExistingInstance("hello"));
    // A message that must be ignored gets 300 ms to show any effect before activation is checked.
    QTest::qWait(300);
    QCOMPARE(QApplication::activeWindow(), &other);
    // What a second updater of the same installation sends.
    QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
    // "#" makes the running window raise and activate itself.
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(window.get()));
}

void TestMainWindow::changelogButtonOpensOneDialog()
{
    std::unique_ptr<MainWindow> window = makeWindow();
    QVERIFY(!ChangeLogViewer::m_instance);
    QTest::mouseClick(child<QPushButton>(*window, "changelogButton"), Qt::LeftButton);
    ChangeLogViewer* dialog = ChangeLogViewer::m_instance;
    QVERIFY(dialog);
    // The dialog is parented to the window.
    QCOMPARE(dialog->parentWidget(), static_cast<QWidget*>(window.get()));
    QTest::mouseClick(child<QPushButton>(*window, "changelogButton"), Qt::LeftButton);
    // A second click reuses the same dialog instead of opening another.
    QCOMPARE(ChangeLogViewer::m_instance, dialog);
    // No mirrors.ini: nothing to load from.
    QTRY_COMPARE(dialog->findChild<QTextEdit*>("changeLogTextEdit")->toPlainText(),
                 QString("Failed to load changelog."));
}

void TestMainWindow::idleWindowClosesAtOnce()
{
    MessageBoxAnswerer answerer;
    std::unique_ptr<MainWindow> window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // With no run, close succeeds and no question box appears.
    QVERIFY(window->close());
    QVERIFY(!window->isVisible());
    QCOMPARE(answerer.seen(), QStringList());
}

void TestMainWindow::germanTexts()
{
    // Built beside the updater by the build, as a de_DE installation has them.
    const QString dir = QStringLiteral(UPDATER_TRANSLATIONS_DIR);
    QTranslator updater;
    QTranslator qt;
    // load returns false when the file is missing, and the message names the file expected.
    QVERIFY2(updater.load(dir + "/update_de_DE"), "update_de.qm is missing");
    QVERIFY2(qt.load(dir + "/qt_de_DE"), "qt_de.qm is missing");
    // Installed before the window is built, so its texts are translated at construction.
    QCoreApplication::installTranslator(&updater);
    QCoreApplication::installTranslator(&qt);

    m_configuration->m_updateChannel = BetaChannel;
    std::unique_ptr<MainWindow> window = makeWindow();
    QCOMPARE(window->windowTitle(), QString("Corvane 3 Client-Aktualisierung"));
    QCOMPARE(child<QPushButton>(*window, "startButton")->text(), QString("Aktualisierung starten"));
    QCOMPARE(child<QPushButton>(*window, "changelogButton")->text(), QString::fromUtf8("Änderungen anzeigen"));
    QVERIFY(child<QLabel>(*window, "versionLabel")->text().contains("<strong>Kanal Beta</strong>"));
    // Runs the size and speed texts under the translator; nothing is compared here.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onDownloadProgress", Q_ARG(quint64, 1000),
                                      Q_ARG(quint64, 2000), Q_ARG(quint64, 3000), Q_ARG(bool, true)));

    // Qt's own standard buttons come from the second translator.
    MessageBoxAnswerer answerer;
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onError", Q_ARG(QString, QString("x"))));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Qt's OK keeps its text in German too, while the title is translated.
    QCOMPARE(answerer.seen(), QStringList{ "Fehler|x|OK" });
    answerer.clear();
    // The close question during a run, answered No.
    QMessageBox::question(window.get(), QCoreApplication::translate("MainWindow", "Question"),
                          QCoreApplication::translate(
                              "MainWindow", "<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    QCOMPARE(answerer.seen(),
             QStringList{ QString::fromUtf8("Frage|<p>Die Aktualisierung läuft.</p><p>Möchten Sie sie wirklich "
                                            "abbrechen?</p>|&Ja,&Nein") });

    // Removed so later tests run in English; the translators are locals and are destroyed at the
    // end of this test.
    QCoreApplication::removeTranslator(&qt);
    QCoreApplication::removeTranslator(&updater);
}

void TestMainWindow::closeQuestionNoLeavesTheRunAlone()
{
    NginxMirror mirror(MirrorAddress);
    // 4 MiB at 256 KiB/s gives about 16 s of download, enough time for both close attempts.
    serveRelease(mirror, 4 * 1024 * 1024, 256 * 1024);
    // Every box is answered with No.
    MessageBoxAnswerer answerer(QMessageBox::No);
    std::unique_ptr<MainWindow> window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    UpdateEngine* engine = engineOf(*window);
    QPushButton* start = child<QPushButton>(*window, "startButton");

    QTest::mouseClick(start, Qt::LeftButton);
    // Clicking start puts the engine into the running state during the click and disables start.
    QCOMPARE(engine->state(), int(UpdateEngine::EngineRunning));
    QVERIFY(!start->isEnabled());
    // Downloading: size and speed shown.
    QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>(*window, "downloadSizeLabel")->isHidden(), 10000);

    // close returns false because the question was answered No.
    QVERIFY(!window->close());
    QCOMPARE(answerer.titles(), QStringList{ "Question" });
    QCOMPARE(answerer.seen().first(),
             QString("Question|<p>Update in progress.</p><p>Are you sure you want to abort?</p>|&Yes,&No"));
    QVERIFY(window->isVisible());
    QCOMPARE(engine->state(), int(UpdateEngine::EngineRunning));
    // A second later the run is still going, and no abort line has been logged.
    QTest::qWait(1000);
    QCOMPARE(engine->state(), int(UpdateEngine::EngineRunning));
    QVERIFY(!logText(*window).contains("User aborted update"));

    // Asked again on the next attempt, since nothing was confirmed.
    QVERIFY(!window->close());
    QCOMPARE(answerer.titles(), QStringList({ "Question", "Question" }));
    // From the event loop, as the window's own cancel comes.
    QTimer::singleShot(0, engine, &UpdateEngine::cancelUpdate);
    // Waits for the engine to stop before the mirror and the window go out of scope.
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), int(UpdateEngine::EngineIdle), 10000);
}

void TestMainWindow::closeQuestionYesQuitsWhenCancelled()
{
    NginxMirror mirror(MirrorAddress);
    serveRelease(mirror, 4 * 1024 * 1024, 256 * 1024);
    MessageBoxAnswerer answerer(QMessageBox::Yes);
    std::unique_ptr<MainWindow> window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    UpdateEngine* engine = engineOf(*window);
    QTest::mouseClick(child<QPushButton>(*window, "startButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>(*window, "downloadSizeLabel")->isHidden(), 10000);

    // As the event loop of the updater would run it.
    QTimer::singleShot(0, window.get(), [&window] {
        window->close();
        // The abort is under way: no second question.
        window->close();
    });
    {
        const SafetyExit safety;
        // Yes cancels the run, and the loop ends with ExitCancelled.
        QCOMPARE(QApplication::exec(), int(MainWindow::ExitCancelled));
    }
    QCOMPARE(window->exitCode(), int(MainWindow::ExitCancelled));
    QCOMPARE(answerer.titles(), QStringList{ "Question" });
    QVERIFY(logText(*window).contains("User aborted update"));
    // The abort logs "User aborted update" but not the "Update cancelled" that a plain cancel logs
    // in restartAfterCancelReusesTheSession.
    QVERIFY(!logText(*window).contains("Update cancelled"));
    QCOMPARE(engine->state(), int(UpdateEngine::EngineCanceled));
    // The client is not started after an abort.
    QVERIFY(!QFileInfo::exists(clientMarker()));
}

void TestMainWindow::restartAfterCancelReusesTheSession()
{
    NginxMirror slow(MirrorAddress);
    serveRelease(slow, 4 * 1024 * 1024, 256 * 1024);
    // Every box is answered with OK; the cancel's notice is the only box expected.
    MessageBoxAnswerer answerer(QMessageBox::Ok);
    std::unique_ptr<MainWindow> window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    UpdateEngine* engine = engineOf(*window);
    QPushButton* start = child<QPushButton>(*window, "startButton");
    QProgressBar* bar = child<QProgressBar>(*window, "totalProgressBar");

    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>(*window, "downloadSizeLabel")->isHidden(), 10000);
    // Some progress must show before cancelling, so the reset to 0 afterwards is visible.
    QTRY_VERIFY(bar->value() > 0);
    // current/dir in update.ini names this run's session directory; cleanup removes it if a test
    // leaves it behind.
    QSettings session(m_install->filePath("update.ini"), QSettings::IniFormat);
    const QString sessionDir = session.value("current/dir").toString();
    QVERIFY(QFileInfo(sessionDir).isDir());

    // Cancelled from the event loop, as the window's own cancel comes.
    QTimer::singleShot(0, engine, &UpdateEngine::cancelUpdate);
    QTRY_COMPARE(answerer.seen(),
                 QStringList{ "Update|Update cancelled. Push \"Details\" to check reasons.|OK" });
    // After a cancel, start reads Restart and is enabled, the bar is back at 0 and the size label
    // is hidden.
    QCOMPARE(start->text(), QString("Restart"));
    QVERIFY(start->isEnabled());
    QCOMPARE(bar->value(), 0);
    QVERIFY(logText(*window).endsWith("User aborted update\nUpdate cancelled"));
    QCOMPARE(engine->state(), int(UpdateEngine::EngineIdle));
    QVERIFY(child<QLabel>(*window, "downloadSizeLabel")->isHidden());

    // The second run comes from a fast mirror and reuses the session.
    slow.stop();
    NginxMirror fast(FastMirrorAddress);
    // The fast mirror serves the release tree under the work directory's mirror folder. The slow
    // mirror is stopped first, so only the fast one can answer.
    QVERIFY(fast.start(m_work->filePath("mirror")));
    QVERIFY(writeFile(m_install->filePath("mirrors.ini"), mirrorsIni({ { "m", fast.baseUrl() } })));
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(!start->isEnabled());
    // Start's label changes to the launch text when the run finishes, allowing up to 30 s.
    QTRY_COMPARE_WITH_TIMEOUT(start->text(), QString("Start Corvane"), 30000);
    // The log reports that the earlier session for version 100 was found and used.
    QVERIFY(logText(*window).contains(QString("Previous update session for v. %1 found").arg(Version)));
    QVERIFY(logText(*window).contains("Update successfully finished"));
    QVERIFY(start->isEnabled());
    QCOMPARE(window->focusWidget(), static_cast<QWidget*>(start));
    QCOMPARE(bar->value(), 1000);
    // The session directory is gone after success, and the payload is installed at its full 4 MiB.
    QVERIFY(!QFileInfo::exists(sessionDir));
    QCOMPARE(QFile(m_install->filePath("data/payload.bin")).size(), qint64(4 * 1024 * 1024));
    QCOMPARE(answerer.titles(), QStringList{ "Update" });

    // The press starts the client and closes the window.
    QVERIFY(!QFileInfo::exists(clientMarker()));
    // Pressing start now hides the window and runs the client script, which leaves its marker.
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(!window->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(clientMarker()), 5000);
}

// After a fatal engine error the event loop ends with 2 and main destroys
// the window while the run's transfers are still open.
void TestMainWindow::windowDestroyedDuringARun()
{
    NginxMirror mirror(MirrorAddress);
    serveRelease(mirror, 4 * 1024 * 1024, 256 * 1024);
    MessageBoxAnswerer answerer;
    std::unique_ptr<MainWindow> window = makeWindow();
    window->show();
    QTest::mouseClick(child<QPushButton>(*window, "startButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>(*window, "downloadSizeLabel")->isHidden(), 10000);
    // The window is destroyed in the middle of the download with transfers open. No box may follow
    // in the next 200 ms.
    window.reset();
    QTest::qWait(200);
    QCOMPARE(answerer.seen(), QStringList());
}

void TestMainWindow::unattendedRunStartsAndEndsByItself()
{
    NginxMirror mirror(MirrorAddress);
    serveRelease(mirror, 256 * 1024, 0);
    MessageBoxAnswerer answerer;
    std::unique_ptr<MainWindow> window = makeWindow(1);
    UpdateEngine* engine = engineOf(*window);
    QElapsedTimer clock;
    qint64 finishedAt = -1;
    // Records when the engine signals the end of the run, measured on the test's clock.
    connect(engine, &UpdateEngine::updateFinished, this, [&] { finishedAt = clock.elapsed(); });

    // What main does for an unattended run.
    clock.start();
    // Fires 2000 ms after the clock starts.
    QTimer::singleShot(2000, window.get(), [&window] { QMetaObject::invokeMethod(window.get(), "onAutoStartUpdate"); });
    window->show();
    window->setNews();
    QVERIFY(!child<QPushButton>(*window, "startButton")->isEnabled());
    // At 1.7 s the engine is still idle, and it leaves idle within the next second, so the start
    // must land between 1900 and 2800 ms.
    QTest::qWait(1700);
    QCOMPARE(engine->state(), int(UpdateEngine::EngineIdle));
    QTRY_VERIFY_WITH_TIMEOUT(engine->state() != int(UpdateEngine::EngineIdle), 1000);
    const qint64 startedAt = clock.elapsed();
    QVERIFY2(startedAt >= 1900 && startedAt < 2800, qPrintable(QString::number(startedAt)));

    QTRY_VERIFY_WITH_TIMEOUT(finishedAt >= 0, 30000);
    // Right after the run ends, start stays disabled and the window stays visible.
    QVERIFY(!child<QPushButton>(*window, "startButton")->isEnabled());
    QVERIFY(window->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(clientMarker()), 5000);
    QVERIFY(!window->isVisible());
    const qint64 clientAt = clock.elapsed();
    // The client starts at least 950 ms after the finish, with the window already hidden.
    QVERIFY2(clientAt - finishedAt >= 950, qPrintable(QString("%1 %2").arg(finishedAt).arg(clientAt)));
    QCOMPARE(answerer.seen(), QStringList());
}

void TestMainWindow::unattendedRunKeptOpenWhileChangeLogIsOpen()
{
    NginxMirror mirror(MirrorAddress);
    serveRelease(mirror, 256 * 1024, 0);
    MessageBoxAnswerer answerer;
    std::unique_ptr<MainWindow> window = makeWindow(1);
    UpdateEngine* engine = engineOf(*window);
    window->show();
    QTest::mouseClick(child<QPushButton>(*window, "changelogButton"), Qt::LeftButton);
    QVERIFY(ChangeLogViewer::m_instance);
    QTRY_COMPARE(ChangeLogViewer::m_instance->findChild<QTextEdit*>("changeLogTextEdit")->toPlainText(),
                 QString("the changes of 100\n"));

    // The run starts directly here, without main's delay.
    QMetaObject::invokeMethod(window.get(), "onAutoStartUpdate");
    QPushButton* start = child<QPushButton>(*window, "startButton");
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), int(UpdateEngine::EngineFinished), 30000);
    QCOMPARE(start->text(), QString("Start Corvane"));
    QVERIFY(start->isEnabled());
    // 1.5 s passes, longer than the gap before the client start in the unattended test, and the
    // window stays open with no client started.
    QTest::qWait(1500);
    QVERIFY(window->isVisible());
    QVERIFY(!QFileInfo::exists(clientMarker()));
    // Only the user's press starts the client.
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(clientMarker()), 5000);
    QCOMPARE(answerer.seen(), QStringList());
}

// Creates the application object that the widgets need and runs every private slot as a test.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
