// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
// The real `update` executable, copied into temporary installations.
#include "app/singleinstancechecker.h"
#include "testlib/nginxmirror.h"
#include "testlib/releasebuilder.h"
#include "testlib/versionserviceprocess.h"
#include "testlib/testfiles.h"
#include "testlib/updaterinstallation.h"
#include "testlib/xvfbdisplay.h"

#include <QElapsedTimer>
#include <QtTest>

#include <unistd.h>

namespace {

QByteArray serverIni(const char* address, const QByteArray& more = QByteArray())
{
    return updateIni({ { "update/server", address } }) + more;
}

bool prepare(UpdaterInstallation& installation, const QByteArray& ini)
{
    return installation.isValid() && installation.writeUpdateIni(ini);
}

// Where the installation's updater listens for a second start: the socket
// directory it picks from its environment.
QString serverName(const UpdaterInstallation& installation)
{
    const QProcessEnvironment env = installation.environment();
    const QString runtime = env.value("XDG_RUNTIME_DIR");
    const QString directory = runtime.startsWith('/')
        ? runtime
        : installation.tempRoot() + "/corvane-update-" + QString::number(::geteuid());
    return directory + "/" + SingleInstanceChecker::serverNameFor(installation.exe(), env.value("HOME"));
}

// Starts an updater of the installation, on the display when one is given;
// more than one may run at a time.
void start(const UpdaterInstallation& installation, QProcess& process, const QStringList& args,
           const XvfbDisplay* display = nullptr)
{
    QProcessEnvironment env = installation.environment();
    if (display) {
        const QProcessEnvironment shown = display->environment();
        for (const char* name : { "DISPLAY", "QT_QPA_PLATFORM", "ASAN_OPTIONS" })
            if (shown.contains(name))
                env.insert(name, shown.value(name));
    }
    process.setProcessEnvironment(env);
    process.setProgram(installation.exe());
    process.setArguments(args);
    process.setWorkingDirectory(QDir::rootPath());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    QVERIFY2(process.waitForStarted(5000), qPrintable(installation.exe()));
}

// Runs to the end; -1 when it did not end in time (the window stays open
// once the command line was accepted) and was killed.
int run(const UpdaterInstallation& installation, const QStringList& args, int timeoutMs = 10000)
{
    QProcess process;
    start(installation, process, args);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

// Runs on the display and tells how the run went, by what comes first:
// "exit N" when it ends by itself, "window" when the main window shows,
// "error box" when an error box shows (the process is then killed).
QString outcome(const UpdaterInstallation& installation, const XvfbDisplay& display, const QStringList& args)
{
    QProcess process;
    start(installation, process, args, &display);
    QString result = "nothing within 10 s";
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        if (process.waitForFinished(50)) {
            return process.exitStatus() == QProcess::NormalExit ? QString("exit %1").arg(process.exitCode())
                                                                 : QString("crashed");
        }
        const QStringList titles = display.windowTitles();
        if (titles.contains("Corvane 3 Client Update")) {
            result = "window";
            break;
        }
        if (titles.contains("Error")) {
            result = "error box";
            break;
        }
    }
    process.kill();
    process.waitForFinished(5000);
    return result;
}

void killAndWait(QProcess& process)
{
    process.kill();
    process.waitForFinished(5000);
}

// What run() gives for an accepted command line: the window opens and waits.
const int WindowOpen = -1;
// Long enough for a rejected command line to end the process.
const int OpenWindowWaitMs = 2500;

} // namespace

class TestUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void exitCodes_data();
    void exitCodes();
    void housekeeping();
    void secondInstanceHandsOver();
    void guardSurvivesKilledUpdater();
    void versionOfTheUsersChannel_data();
    void versionOfTheUsersChannel();
    void secondStartWhileTheWindowIsOpen();
    void unattendedRunUpdatesAndStartsTheClient();

private:
    XvfbDisplay m_display;
};

void TestUpdate::initTestCase()
{
    QVERIFY2(m_display.start(), qPrintable(m_display.errorString()));
}

void TestUpdate::exitCodes_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("type and version") << QStringList{"client_linux_x86", "1234"} << "window";
    QTest::newRow("unattended with version") << QStringList{"--nouser", "client_linux_x86", "1234", "#", "n"}
                                             << "window";
    // The box is the window's; the window itself is never shown, and the
    // answer ends the process with 1.
    QTest::newRow("invalid version") << QStringList{"client_linux_x86", "12a"} << "error box";
    QTest::newRow("unattended invalid version") << QStringList{"--nouser", "client_linux_x86", "v2"} << "error box";
}

void TestUpdate::exitCodes()
{
    QFETCH(QStringList, args);
    // No service runs at this address: any query would hang on the retry box.
    UpdaterInstallation installation;
    QVERIFY(prepare(installation, serverIni("127.0.2.41")));
    QTEST(outcome(installation, m_display, args), "outcome");
}

void TestUpdate::housekeeping()
{
    UpdaterInstallation installation;
    QVERIFY(prepare(installation, serverIni("127.0.2.42")));
    const QString root = installation.root();
    const QStringList removed{"_old_libQtGui.so.4", "_old_update", "imageformats/_old_libqjpeg.so",
                              "accessible/_old_libqtaccessiblewidgets.so", "accessible/_old_libqgif.so"};
    const QStringList kept{"libQtGui.so.4", "_old_notspecial", "_old_libQtCore.so.4.8", "other/_old_libQtGui.so.4",
                           "imageformats/sub/_old_libqjpeg.so", "_old_Update"};
    for (const QString& name : removed + kept)
        QVERIFY(writeFile(root + "/" + name, "x"));
    QCOMPARE(run(installation, QStringList{"client_linux_x86", "1234"}, OpenWindowWaitMs), WindowOpen);
    for (const QString& name : removed)
        QVERIFY2(!QFileInfo::exists(root + "/" + name), qPrintable(name));
    for (const QString& name : kept)
        QVERIFY2(QFileInfo(root + "/" + name).isFile(), qPrintable(name));
    QVERIFY2(QFileInfo(installation.exe()).isFile(), "the updater itself is not a backup");
}

// The first updater is kept busy in its version query (the service does not
// answer) while a second one starts.
void TestUpdate::secondInstanceHandsOver()
{
    VersionServiceProcess service("127.0.2.43");
    QVERIFY(service.start(QStringList{"--no-versions"}));
    UpdaterInstallation installation;
    QVERIFY(prepare(installation, serverIni("127.0.2.43")));

    QProcess first;
    start(installation, first, QStringList());
    QVERIFY2(service.waitForVersionQueries(1), "the first updater never asked for the version");

    // Written after the first updater's housekeeping: the second one leaves
    // the installation to the updater that holds it.
    QVERIFY(writeFile(installation.root() + "/_old_libQtGui.so.4", "x"));
    QCOMPARE(run(installation, QStringList(), 4000), 0);
    QVERIFY(QFileInfo::exists(installation.root() + "/_old_libQtGui.so.4"));
    QVERIFY2(!first.waitForFinished(100), "the first updater ended instead of waiting");
    killAndWait(first);
    // The second updater asked nobody.
    QCOMPARE(VersionServiceProcess::versionQueries(service.settledDatagrams()), QStringList{"17384 3300"});
}

void TestUpdate::guardSurvivesKilledUpdater()
{
    VersionServiceProcess service("127.0.2.44");
    QVERIFY(service.start(QStringList{"--no-versions"}));
    UpdaterInstallation installation;
    QVERIFY(prepare(installation, serverIni("127.0.2.44")));
    const QString entry = serverName(installation);
    // The killed updater leaves it behind.
    const auto removeEntry = qScopeGuard([&entry] { QFile::remove(entry); });

    QProcess dead;
    start(installation, dead, QStringList());
    QVERIFY(service.waitForVersionQueries(1));
    killAndWait(dead);
    QVERIFY2(QFileInfo::exists(entry), qPrintable("no leftover entry " + entry));

    QProcess second;
    start(installation, second, QStringList());
    QVERIFY(service.waitForVersionQueries(2));
    // A third start finds the second one and hands over.
    QCOMPARE(run(installation, QStringList(), 4000), 0);
    QVERIFY2(!second.waitForFinished(100), "the second updater ended instead of waiting");
    killAndWait(second);
    QCOMPARE(VersionServiceProcess::versionQueries(service.settledDatagrams()), QStringList() << "17384 3300" << "17384 3300");
}

// Every entry but the user's channel's is unusable, so the exit code tells
// which entry was taken.
void TestUpdate::versionOfTheUsersChannel_data()
{
    QTest::addColumn<QByteArray>("channelIni");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("stable") << QByteArray() << "100#3.0,x,x" << QStringList() << "window";
    QTest::newRow("stable, bad entry") << QByteArray() << "x,101,102" << QStringList() << "error box";
    QTest::newRow("beta") << QByteArray("[Channel]\nbeta=1\n") << "x,101#b,x" << QStringList() << "window";
    QTest::newRow("beta, bad entry") << QByteArray("[Channel]\nbeta=1\n") << "100,x,102" << QStringList() << "error box";
    QTest::newRow("alpha") << QByteArray("[Channel]\nalpha=http://a.example\nbeta=1\n") << "x,x,102"
                           << QStringList() << "window";
    QTest::newRow("alpha, bad entry") << QByteArray("[Channel]\nalpha=http://a.example\n") << "100,101,x"
                                      << QStringList() << "error box";
    // Said in a box (it ended with 1 and no word before).
    QTest::newRow("no entry for the channel") << QByteArray("[Channel]\nbeta=1\n") << "100" << QStringList() << "error box";
    QTest::newRow("unattended") << QByteArray("[Channel]\nbeta=1\n") << "x,101,x" << QStringList{"--nouser"} << "window";
}

void TestUpdate::versionOfTheUsersChannel()
{
    QFETCH(QByteArray, channelIni);
    QFETCH(QString, reply);
    QFETCH(QStringList, args);

    VersionServiceProcess service("127.0.2.45");
    QVERIFY(service.start(QStringList{"--versions", reply, "--news", "n"}));
    UpdaterInstallation installation;
    QVERIFY(prepare(installation, serverIni("127.0.2.45", channelIni)));
    QTEST(outcome(installation, m_display, args), "outcome");
    QCOMPARE(VersionServiceProcess::versionQueries(service.settledDatagrams()), QStringList() << "17384 3300" << "17384 2a00");
}

void TestUpdate::secondStartWhileTheWindowIsOpen()
{
    UpdaterInstallation installation;
    QVERIFY(prepare(installation, serverIni("127.0.2.46")));
    QProcess first;
    start(installation, first, QStringList{"client_linux_x86", "1234"}, &m_display);
    QTRY_VERIFY_WITH_TIMEOUT(m_display.windowTitles().contains("Corvane 3 Client Update"), 10000);
    QCOMPARE(run(installation, QStringList{"client_linux_x86", "1234"}, 4000), 0);
    QCOMPARE(m_display.windowTitles().count("Corvane 3 Client Update"), 1);
    QVERIFY2(!first.waitForFinished(100), "the first updater ended");
    killAndWait(first);
}

// The whole unattended road of the real updater: window, update after about
// two seconds, client start, exit 0.
void TestUpdate::unattendedRunUpdatesAndStartsTheClient()
{
    QTemporaryDir work;
    ReleaseSpec spec;
    spec.version = 1234;
    spec.files = { { "data/new.txt", "new content\n" }, { "lib/libnew.so", QByteArray(100000, 'l') } };
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.2.47");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));

    UpdaterInstallation installation;
    QVERIFY(prepare(installation, serverIni("127.0.2.48")));
    const QString root = installation.root();
    QVERIFY(installation.writeMirrorsIni({ { "m", mirror.baseUrl() } }));
    QVERIFY(installation.writeTree({ { "cvxclient_runscript.sh", UpdaterInstallation::startScript("1234") } },
                                   { "cvxclient_runscript.sh" }));

    QElapsedTimer clock;
    clock.start();
    QProcess process;
    start(installation, process, QStringList{"--nouser", "client_linux_x86", "1234", "3.0", "news"}, &m_display);
    QTRY_VERIFY_WITH_TIMEOUT(m_display.windowTitles().contains("Corvane 3 Client Update"), 10000);
    QVERIFY2(process.waitForFinished(30000), "the unattended run did not end by itself");
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // Two seconds before the start, one second after the end; precise timers,
    // which never fire early.
    QVERIFY2(clock.elapsed() >= 3000, qPrintable(QString::number(clock.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(!installation.clientStarts().isEmpty(), 5000);
    QFile newFile(root + "/data/new.txt");
    QVERIFY(newFile.open(QIODevice::ReadOnly));
    QCOMPARE(newFile.readAll(), QByteArray("new content\n"));
    QCOMPARE(QFileInfo(root + "/lib/libnew.so").size(), qint64(100000));
    QSettings ini(root + "/update.ini", QSettings::IniFormat);
    QVERIFY(!ini.childGroups().contains("current"));
}

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
