// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/configuration.h"
#include "config/updateinidata.h"
#include "download/tomcryptutil.h"
#include "engine/enginetestutil.h"
#include "engine/sessionrecovery.h"
#include "engine/updateengine.h"
#include "testlib/enginesandbox.h"
#include "testlib/nginxmirror.h"
#include "testlib/testca.h"
#include "testlib/testhttpserver.h"
#include "testlib/tinyproxyprocess.h"

#include <memory>

#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace enginetest;

namespace {

// The product ini's name on the mirror, under a directory named for the version: request paths are
// built as "/5/" + IniName, with ".sig" appended for its signature.
const QString IniName = "client_linux_x86.ini";

// One downloadProgress report, stamped with the log's clock when it arrived, so a test can check
// the spacing of reports and that the last one is all zero.
struct Tick
{
    // Milliseconds since the log's clock was started in the constructor or last restarted by a
    // test.
    qint64 atMs;
    quint64 done;
    quint64 total;
    quint64 speed;
    bool downloading;
};

// Everything the engine tells, in order.
class EngineLog : public QObject
{
    Q_OBJECT
public:
    // Every signal is connected here, before the test calls initialize(), so nothing the engine
    // emits while initializing is lost. The log is the context object of each connection, so the
    // lambdas stop being called once the log is destroyed.
    explicit EngineLog(UpdateEngine* engine)
    {
        clock.start();
        connect(engine, &UpdateEngine::message, this, [this](const QString& m) { messages << m; });
        connect(engine, &UpdateEngine::fatalError, this, [this](const QString& m) { fatalErrors << m; });
        connect(engine, &UpdateEngine::error, this, [this](const QString& m) { errors << m; });
        connect(engine, &UpdateEngine::updateProgress, this, [this](qreal p) { progress << p; });
        connect(engine, &UpdateEngine::downloadProgress, this,
                [this](quint64 done, quint64 total, quint64 speed, bool downloading) {
                    // The fields follow the signal's argument order; the time is read on arrival,
                    // not taken from the engine.
                    ticks << Tick{clock.elapsed(), done, total, speed, downloading};
                });
        // finished and canceled are counts rather than flags, so a test can tell that exactly one
        // end was reported; endedNow wakes a waitForEnd that is running.
        connect(engine, &UpdateEngine::updateFinished, this, [this]() {
            ++finished;
            emit endedNow();
        });
        connect(engine, &UpdateEngine::updateCanceled, this, [this]() {
            ++canceled;
            emit endedNow();
        });
    }
    // True once either end signal has come at least once. The resume test sets canceled back to 0
    // before its second run, because finished is still 0 at that point.
    bool ended() const { return finished + canceled > 0; }
    // Runs the event loop until the run ended. QTest::qWaitFor would sleep
    // 10 ms between its rounds and stretch every step of a run.
    bool waitForEnd(int timeoutMs)
    {
        // An end already seen will not emit endedNow again, so without this check the loop would
        // sit out the whole timeout.
        if (ended())
            return true;
        QEventLoop loop;
        // The timer and the connection both exist before exec() starts. The result comes from
        // ended(), not from which of the two quit the loop: a timeout returns false.
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        connect(this, &EngineLog::endedNow, &loop, &QEventLoop::quit);
        loop.exec();
        return ended();
    }

    // Tests restart the clock to time one phase; fullRunFromNginx restarts it just before
    // startUpdate().
    QElapsedTimer clock;
    QStringList messages;
    QStringList fatalErrors;
    QStringList errors;
    QList<qreal> progress;
    QList<Tick> ticks;
    int finished = 0;
    int canceled = 0;

signals:
    void endedNow();
};

// Keeps only the nine owner, group and other bits. QFileInfo::permissions() also sets the
// ReadUser, WriteUser and ExeUser flags for the user running the test, which would make a
// comparison with Mode0755 depend on that user.
QFileDevice::Permissions modeBits(const QString& path)
{
    const QFileDevice::Permissions all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return QFileInfo(path).permissions() & all;
}

// rwxr-xr-x, the mode the full run expects on both the client binary and the library it installs.
const QFileDevice::Permissions Mode0755 = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
    | QFileDevice::ExeOther;

} // namespace

// Each test starts from a fresh sandbox, an empty update.ini and a version-5 configuration made by
// init(); cleanup() drops both, so nothing carries over from one test to the next.
class TestUpdateEngine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fullRunFromNginx_data();
    void fullRunFromNginx();
    void resumeDownloadsOnlyWhatIsMissing();
    void previousSessionRecord_data();
    void previousSessionRecord();
    void wrongSignatureEverywhere();
    void cancelDuringReplacementRestoresTheInstallation();
    void cancelWithSeveralTransfersInFlight();
    void missingMirrorsIni_data();
    void missingMirrorsIni();
    void proxyCarriesEveryTransfer_data();
    void proxyCarriesEveryTransfer();
    void invalidProxyFailsInitialize_data();
    void invalidProxyFailsInitialize();
    void alphaChannelUsesOnlyTheAlphaMirror();
    void statesWithoutARun();
    void cleanupDirectoryLeavesSymbolicLinks();

private:
    // Paths are relative to the sandbox, which is removed in cleanup().
    QString path(const QString& rel) const { return m_sandbox->path(rel); }
    QString install() const { return path("install"); }
    void writeUpdateIni(const QString& text);
    void writeMirrorsIni(const QStringList& urls);
    void newConfiguration(int version);
    // Runs initialize() and startUpdate() and waits for the end of the run.
    bool run(UpdateEngine& engine, EngineLog& log, int timeoutMs = 60000);
    // The installation without the updater's own settings files.
    QMap<QString, FileState> installedFiles() const;
    // A file, a subdirectory and a hidden file: a cleanup that skipped dotfiles or did not recurse
    // would leave something behind, and the "untouched" rows would see a changed snapshot.
    void makeSessionDir(const QString& dir);

    std::unique_ptr<EngineSandbox> m_sandbox;
    // Engines are built on *m_config, and tests read m_tempDir back from it after initialize().
    // Engines are locals of the test functions, so they are gone before cleanup() resets this.
    QScopedPointer<Configuration> m_config;
};

void TestUpdateEngine::init()
{
    m_sandbox.reset(new EngineSandbox);
    QVERIFY(m_sandbox->isValid());
    QVERIFY(QDir().mkpath(path("mirror")));
    // An empty update.ini: no proxy, no channel and no session record, unless a test writes its
    // own.
    writeUpdateIni(QString());
    // Version 5 matches the releases that most tests build with makeRelease(..., 5).
    newConfiguration(5);
}

void TestUpdateEngine::cleanup()
{
    m_config.reset();
    m_sandbox.reset();
}

void TestUpdateEngine::writeUpdateIni(const QString& text)
{
    QVERIFY(writeFile(install() + "/update.ini", text.toUtf8()));
}

void TestUpdateEngine::writeMirrorsIni(const QStringList& urls)
{
    QList<QPair<QString, QString>> mirrors;
    // Mirrors are named m1, m2, and so on in list order; wrongSignatureEverywhere expects "m1" in
    // its error text.
    for (int i = 0; i < urls.size(); ++i)
        mirrors.append({QString("m%1").arg(i + 1), urls.at(i)});
    QVERIFY(writeFile(install() + "/mirrors.ini", mirrorsIni(mirrors, 2)));
}

void TestUpdateEngine::newConfiguration(int version)
{
    m_config.reset(new Configuration);
    m_config->m_clientType = "client_linux_x86";
    m_config->m_clientVersion = version;
    m_config->m_updateChannel = StableChannel;
}

// Returns false at once, without waiting, if either step fails. True means only that the run ended
// within the timeout: a cancel counts too, so callers check log.finished or log.canceled.
bool TestUpdateEngine::run(UpdateEngine& engine, EngineLog& log, int timeoutMs)
{
    if (!engine.initialize())
        return false;
    if (!engine.startUpdate())
        return false;
    return log.waitForEnd(timeoutMs);
}

QMap<QString, FileState> TestUpdateEngine::installedFiles() const
{
    // Keys are paths relative to the installation; directories end with '/', as the filter in
    // fullRunFromNginx and the list in cleanupDirectoryLeavesSymbolicLinks show.
    QMap<QString, FileState> files = snapshot(install());
    // update.ini is written by the tests and also holds the engine's session record, and
    // mirrors.ini is written by the tests, so neither is part of what the release installs.
    files.remove("update.ini");
    files.remove("mirrors.ini");
    return files;
}

void TestUpdateEngine::makeSessionDir(const QString& dir)
{
    QVERIFY(QDir().mkpath(dir + "/sub"));
    QVERIFY(writeFile(dir + "/partial.bin", "partial"));
    QVERIFY(writeFile(dir + "/sub/.hidden", "h"));
}

void TestUpdateEngine::fullRunFromNginx_data()
{
    QTest::addColumn<bool>("opensslSignature");
    // Both signing paths must give the same successful run and the same installed tree.
    QTest::newRow("signed by the publisher tool") << false;
    QTest::newRow("signed with the openssl command line") << true;
}

void TestUpdateEngine::fullRunFromNginx()
{
    QFETCH(bool, opensslSignature);

    // The release: new, changed, compressed, unchanged and executable files.
    const QString release = path("release");
    QVERIFY(writeFile(release + "/bin/cvxclient_linux_x86", noise(40000, 1)));
    QVERIFY(writeFile(release + "/lib/libcore.so", noise(30000, 2)));
    QVERIFY(writeFile(release + "/readme.txt", QByteArray("new readme\n").repeated(300)));
    QVERIFY(writeFile(release + "/docs/guide.txt", QByteArray("guide line\n").repeated(500)));
    QVERIFY(writeFile(release + "/same.dat", noise(5000, 3)));
    // Keeps the run going for a few ticks.
    QVERIFY(writeFile(release + "/data/big.bin", noise(600 * 1024, 4)));
    // never-installed.txt is listed for deletion but never exists in the installation, so deleting
    // an absent file must not fail the run; obsolete.txt does exist and must go.
    QVERIFY(makeRelease(release, path("mirror"), 5,
                        {"--compress", "*.txt", "--delete", "obsolete.txt", "--delete", "never-installed.txt"}));
    // Replaces the release's signature with one made by openssl for the same ini, so the engine
    // must accept either form.
    if (opensslSignature) {
        const QString ini = path("mirror/5/") + IniName;
        QVERIFY(QFile::remove(ini + ".sig"));
        QVERIFY(signWithOpenssl(ini));
    }

    QVERIFY(writeFile(install() + "/bin/cvxclient_linux_x86", "old client"));
    // Owner-only mode, so the 0755 check further down proves the run set the mode and did not
    // inherit it from the old file.
    QVERIFY(QFile::setPermissions(install() + "/bin/cvxclient_linux_x86",
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(writeFile(install() + "/readme.txt", "old readme"));
    // Identical to the release's copy, so it is never requested (see the count of 0 further down).
    QVERIFY(writeFile(install() + "/same.dat", noise(5000, 3)));
    QVERIFY(writeFile(install() + "/obsolete.txt", "obsolete"));

    NginxMirror mirror("127.0.4.1");
    // At 256 KiB/s the 600 KiB file takes more than two seconds, long enough for runMs >= 2000 and
    // several one-second ticks.
    mirror.setExtraServerConfig("location ~ big\\.bin$ { limit_rate 256k; }");
    QVERIFY2(mirror.start(path("mirror")), qPrintable(mirror.errorString()));
    writeMirrorsIni({mirror.baseUrl()});

    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    QVERIFY(engine.initialize());
    QCOMPARE(engine.state(), int(UpdateEngine::EngineReady));
    // initialize() fills in the session directory; it is read now because a successful run deletes
    // it.
    const QString sessionDir = m_config->m_tempDir;
    QVERIFY(QFileInfo(sessionDir).isDir());
    // This line appears only in builds made with the demo key; it is cleared next so the message
    // checks below start at startUpdate().
    QCOMPARE(log.messages.count("Built with the demo release key: updates are not protected"),
             builtWithDemoKey() ? 1 : 0);
    log.messages.clear();
    // From here on, tick times and runMs are measured from the start of the update, not from
    // initialize().
    log.clock.restart();
    QVERIFY(engine.startUpdate());
    QCOMPARE(engine.state(), int(UpdateEngine::EngineRunning));
    QVERIFY(engine.busy());
    QVERIFY(log.waitForEnd(60000));
    const qint64 runMs = log.clock.elapsed();
    const int ticksAtEnd = log.ticks.size();

    QCOMPARE(log.finished, 1);
    QCOMPARE(log.canceled, 0);
    QVERIFY2(log.errors.isEmpty(), qPrintable(log.errors.join('\n')));
    QVERIFY(log.fatalErrors.isEmpty());
    QCOMPARE(engine.state(), int(UpdateEngine::EngineFinished));
    QVERIFY(!engine.busy());

    // Every file equals the release; executables are 0755; obsolete files gone.
    QDirIterator it(release, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString rel = QDir(release).relativeFilePath(file);
        QVERIFY2(readFile(install() + "/" + rel) == readFile(file), qPrintable(rel));
    }
    QCOMPARE(modeBits(install() + "/bin/cvxclient_linux_x86"), Mode0755);
    QCOMPARE(modeBits(install() + "/lib/libcore.so"), Mode0755);
    QVERIFY(!QFile::exists(install() + "/obsolete.txt"));
    // Sorted because QMap keys, and so the installed list, come out in sorted order.
    QStringList expectedFiles{"bin/cvxclient_linux_x86", "lib/libcore.so", "readme.txt", "docs/guide.txt",
                              "same.dat", "data/big.bin"};
    QStringList installed;
    // Keys ending in '/' are directories; only files are compared.
    for (const QString& key : installedFiles().keys()) {
        if (!key.endsWith('/'))
            installed << key;
    }
    expectedFiles.sort();
    QCOMPARE(installed, expectedFiles);
    QCOMPARE(mirror.requestCount("/5/linux/same.dat"), 0);
    // readme.txt matches "*.txt", so it is fetched once, in its compressed form only.
    QCOMPARE(mirror.requestCount("/5/linux/readme.txt.gz"), 1);

    // The first two and the last three messages pin the order of the run's opening and closing
    // steps.
    QCOMPARE(log.messages.mid(0, 2), QStringList({"Starting update process", "Download / check product ini"}));
    QCOMPARE(log.messages.mid(log.messages.size() - 3),
             QStringList({"Remove temporary files...", "Temporary files removed.", "Update successfully finished"}));
    // On success both the session record and the session directory are gone, so the next run
    // starts fresh.
    QVERIFY(!hasSessionRecord(install() + "/update.ini"));
    QVERIFY(!QFileInfo::exists(sessionDir));
    // The version the release signed, for refusing older ones later.
    int installedVersion = 0;
    QString channel;
    // The installed version and channel are recorded so that older releases can be refused later.
    QVERIFY(UpdateIniData::getInstalled(&installedVersion, &channel));
    QCOMPARE(installedVersion, 5);
    QCOMPARE(channel, QString("stable"));
    QVERIFY(!log.progress.isEmpty());
    QCOMPARE(log.progress.last(), 1.0);

    // One tick per second while running, then one all-zero report.
    QVERIFY2(runMs >= 2000, "the run should last a few ticks");
    QVERIFY(ticksAtEnd >= 2);
    const Tick last = log.ticks.last();
    QVERIFY(last.done == 0 && last.total == 0 && last.speed == 0 && !last.downloading);
    // Every tick but the final zero one. A 2,600 ms run gives 2600 / 1000 = 2, so 1 to 3 running
    // ticks pass.
    const int runningTicks = ticksAtEnd - 1;
    QVERIFY2(runningTicks >= int(runMs / 1000) - 1 && runningTicks <= int(runMs / 1000) + 1,
             qPrintable(QString("%1 ticks in %2 ms").arg(runningTicks).arg(runMs)));
    bool sawDownload = false;
    for (int i = 0; i < runningTicks; ++i) {
        if (log.ticks.at(i).downloading && log.ticks.at(i).total > 0)
            sawDownload = true;
        if (i > 0) {
            const qint64 gap = log.ticks.at(i).atMs - log.ticks.at(i - 1).atMs;
            // About one second apart; the wide 500 to 2500 ms range absorbs event loop delays on a
            // loaded machine.
            QVERIFY2(gap >= 500 && gap <= 2500, qPrintable(QString::number(gap)));
        }
    }
    QVERIFY(sawDownload);
    // Longer than one tick period: had the tick timer survived the end of the run, at least one
    // more tick would have come.
    QTest::qWait(1300);
    QCOMPARE(log.ticks.size(), ticksAtEnd);
}

void TestUpdateEngine::resumeDownloadsOnlyWhatIsMissing()
{
    const QString release = path("release");
    QVERIFY(writeFile(release + "/a.txt", "alpha"));
    QVERIFY(writeFile(release + "/b.txt", "bravo"));
    QVERIFY(writeFile(release + "/c.txt", "charlie"));
    // The "zz_" prefix sorts the big file last, so the three small ones are complete before it
    // starts.
    QVERIFY(writeFile(release + "/zz_big.bin", noise(512 * 1024, 7)));
    QVERIFY(makeRelease(release, path("mirror"), 5));

    NginxMirror mirror("127.0.4.2");
    // 512 KiB at 200 KiB/s takes about 2.5 s, which leaves time to cancel part-way through.
    mirror.setExtraServerConfig("location ~ big\\.bin$ { limit_rate 200k; }");
    QVERIFY2(mirror.start(path("mirror")), qPrintable(mirror.errorString()));
    writeMirrorsIni({mirror.baseUrl()});

    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    QVERIFY(engine.initialize());
    const QString sessionDir = m_config->m_tempDir;
    QVERIFY(engine.startUpdate());
    // The mirror serves one file at a time in list order: the big one comes last.
    QVERIFY(QTest::qWaitFor(
        [&]() {
            // 7 is the length of "charlie": c.txt is complete, and the big file has been created
            // but is not finished.
            return QFileInfo(sessionDir + "/c.txt").size() == 7 && QFileInfo::exists(sessionDir + "/zz_big.bin");
        },
        20000));
    engine.cancelUpdate();
    QVERIFY(log.waitForEnd(20000));
    QCOMPARE(log.canceled, 1);
    QCOMPARE(engine.state(), int(UpdateEngine::EngineCanceled));
    QVERIFY(log.messages.contains("User aborted update"));
    const Tick last = log.ticks.last();
    QVERIFY(last.done == 0 && last.total == 0 && last.speed == 0 && !last.downloading);
    // A canceled run keeps its session record and directory, and with them the partial big file.
    QVERIFY(hasSessionRecord(install() + "/update.ini"));
    QVERIFY(QFileInfo(sessionDir).isDir());
    QVERIFY(QFileInfo(sessionDir + "/zz_big.bin").size() < 512 * 1024);

    // reset() returns the engine to Idle so the same object can initialize again. messages and
    // canceled are cleared so the checks below see only the second run; finished is still 0.
    engine.reset();
    QCOMPARE(engine.state(), int(UpdateEngine::EngineIdle));
    log.messages.clear();
    log.canceled = 0;
    QVERIFY(engine.initialize());
    QVERIFY(log.messages.contains("Previous update session for v. 5 found"));
    // The second initialize() picks up the recorded directory instead of making a new one.
    QCOMPARE(m_config->m_tempDir, sessionDir);
    QVERIFY(engine.startUpdate());
    QVERIFY(log.waitForEnd(30000));
    QCOMPARE(log.finished, 1);

    // Each of the ini and its signature is asked for once across both runs, so the resumed run did
    // not fetch them again.
    QCOMPARE(mirror.requestCount("/5/" + IniName), 1);
    QCOMPARE(mirror.requestCount("/5/" + IniName + ".sig"), 1);
    QCOMPARE(mirror.requestCount("/5/linux/a.txt"), 1);
    QCOMPARE(mirror.requestCount("/5/linux/b.txt"), 1);
    QCOMPARE(mirror.requestCount("/5/linux/c.txt"), 1);
    // Twice: the transfer cut by the cancel, and the one in the resumed run; the three small files
    // were never fetched again.
    QCOMPARE(mirror.requestCount("/5/linux/zz_big.bin"), 2);
    QCOMPARE(readFile(install() + "/zz_big.bin"), noise(512 * 1024, 7));
    QCOMPARE(readFile(install() + "/c.txt"), QByteArray("charlie"));
}

void TestUpdateEngine::previousSessionRecord_data()
{
    QTest::addColumn<int>("recordVersion");
    QTest::addColumn<QString>("recordDir");      // relative to the test directory
    // "session" and "plain" fill the directory with makeSessionDir, "link" points a symbolic link
    // at a filled tmp/corvane_temp_9, and "none" creates nothing.
    QTest::addColumn<QString>("prepare");        // "session", "none", "plain", "link"
    QTest::addColumn<QStringList>("expectedMessages");
    QTest::addColumn<bool>("reused");
    QTest::addColumn<bool>("untouched");

    QTest::newRow("same version: directory reused")
        << 5 << "tmp/corvane_temp_7" << "session" << QStringList{"Previous update session for v. 5 found"}
        << true << true;
    QTest::newRow("other version: cleaned up")
        << 3 << "tmp/corvane_temp_7" << "session"
        << QStringList{"Cleanup previous session (v. 3, %1) files...", "Ok"} << false << false;
    QTest::newRow("directory gone: no session") << 3 << "tmp/corvane_temp_7" << "none" << QStringList{} << false
                                                << true;
    // "keep" does not sit under tmp/ the way the other rows' directories do, and it must be left
    // as it is even though the record names it.
    QTest::newRow("not a session directory: untouched")
        << 3 << "keep" << "plain" << QStringList{} << false << true;
    QTest::newRow("symbolic link to a session directory: untouched")
        << 3 << "tmp/corvane_temp_8" << "link" << QStringList{} << false << true;
}

void TestUpdateEngine::previousSessionRecord()
{
    QFETCH(int, recordVersion);
    QFETCH(QString, recordDir);
    QFETCH(QString, prepare);
    QFETCH(QStringList, expectedMessages);
    QFETCH(bool, reused);
    QFETCH(bool, untouched);

    const QString dir = path(recordDir);
    if (prepare == "session" || prepare == "plain") {
        makeSessionDir(dir);
    } else if (prepare == "link") {
        makeSessionDir(path("tmp/corvane_temp_9"));
        QVERIFY(QFile::link(path("tmp/corvane_temp_9"), dir));
    }
    // Also taken in rows that never create tmp/corvane_temp_9; the snapshot is then empty and must
    // stay empty.
    const QMap<QString, FileState> before = snapshot(path("tmp/corvane_temp_9"));
    const QMap<QString, FileState> beforeDir = snapshot(dir);
    // Writes the session record a previous run would have left, with that run's version and
    // directory.
    UpdateIniData::modify(recordVersion, dir, "client_linux_x86");
    // initialize() must succeed without a transfer, so the mirror only has to be listed; no server
    // is started on this URL.
    writeMirrorsIni({"http://127.0.4.30:1"});

    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    QVERIFY(engine.initialize());
    QCOMPARE(engine.state(), int(UpdateEngine::EngineReady));

    QStringList expected;
    for (const QString& m : expectedMessages)
        expected << (m.contains("%1") ? m.arg(dir) : m);
    QStringList sessionMessages = log.messages;
    // Lines about the build or a rejected record are not this table's business.
    sessionMessages.removeIf([](const QString& m) {
        // Keeps only the lines about a previous session, its cleanup and a failed cleanup.
        return !m.startsWith("Previous") && !m.startsWith("Cleanup") && m != "Ok" && !m.startsWith("Failed");
    });
    QCOMPARE(sessionMessages, expected);

    if (reused)
        QCOMPARE(m_config->m_tempDir, dir);
    else
        QVERIFY(m_config->m_tempDir != dir);
    QVERIFY(QFileInfo(m_config->m_tempDir).isDir());
    // Whatever directory is chosen, it is a real directory and never a symbolic link, even in the
    // "link" row.
    QVERIFY(!QFileInfo(m_config->m_tempDir).isSymLink());
    int version = 0;
    QString recorded, type;
    // After initialize() the record names the current version 5 and the directory this run will
    // use.
    QVERIFY(UpdateIniData::get(&version, &type, &recorded));
    QCOMPARE(version, 5);
    QCOMPARE(recorded, m_config->m_tempDir);
    QCOMPARE(type, QString("client_linux_x86"));

    if (prepare == "plain" || prepare == "link") {
        // One line tells the user which directory was not touched.
        QCOMPARE(log.messages.filter(dir).size(), 1);
    }
    if (untouched) {
        QCOMPARE(snapshot(dir), beforeDir);
        QCOMPARE(snapshot(path("tmp/corvane_temp_9")), before);
    } else {
        // Only the other-version row removes the directory it found.
        QVERIFY(!QFileInfo::exists(dir));
    }
}

void TestUpdateEngine::wrongSignatureEverywhere()
{
    // A well-formed signature of other bytes: only the check can tell.
    QVERIFY(writeFile(path("other.ini"), "[linux]\nx=1::1\n"));
    // A well-formed signature of other.ini, served as the signature of a different ini.
    QVERIFY(signWithOpenssl(path("other.ini")));
    TestHttpServer server;
    QVERIFY(server.listen(QHostAddress("127.0.4.23")));
    // Content whose signature cannot match; the entry in it would never be reached.
    server.setRoute("/5/" + IniName, TestHttpServer::Route::whole("[linux]\nreadme.txt=00::1\n"));
    server.setRoute("/5/" + IniName + ".sig", TestHttpServer::Route::whole(readFile(path("other.ini.sig"))));
    writeMirrorsIni({server.baseUrl()});
    // Lets the final comparison show that a refused release leaves the installation as it was.
    QVERIFY(writeFile(install() + "/readme.txt", "installed"));
    const QMap<QString, FileState> before = installedFiles();

    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    QVERIFY(run(engine, log, 60000));

    // The release's fault, not the transfer's: the one mirror is asked once
    // more, then the run stops saying why (it was 1,001 fetches of each file).
    QCOMPARE(log.canceled, 1);
    QCOMPARE(engine.state(), int(UpdateEngine::EngineCanceled));
    QCOMPARE(log.messages.count("Could not verify the product ini file. Retrying"), 1);
    QCOMPARE(log.messages.count("Could not verify the product ini file. Aborting"), 1);
    QCOMPARE(log.errors,
             QStringList{ "Version 5 is not signed with this updater's key: its product ini failed the signature "
                          "check on every mirror asked (m1). Ask the publisher to sign the release with the key "
                          "this updater was built with." });
    QVERIFY(!log.messages.contains("User aborted update"));
    QVERIFY(!log.messages.contains("Compiling download and replace list"));
    // Two fetches of each file: the first check and the single retry named by the "Retrying" line,
    // after which the run aborts.
    QCOMPARE(server.requestCount("/5/" + IniName), 2);
    QCOMPARE(server.requestCount("/5/" + IniName + ".sig"), 2);
    QCOMPARE(installedFiles(), before);
    // The record stays after the abort, as after a cancel.
    QVERIFY(hasSessionRecord(install() + "/update.ini"));
}

void TestUpdateEngine::cancelDuringReplacementRestoresTheInstallation()
{
    const QString release = path("release");
    // Eight 2 MiB files; the even ones are installed with old contents, so replacing both
    // overwrites existing files and adds new ones.
    for (int i = 0; i < 8; ++i) {
        const QString name = QString("file%1.bin").arg(i);
        QVERIFY(writeFile(release + "/" + name, noise(2 * 1024 * 1024, 100 + i)));
        if (i % 2 == 0)
            QVERIFY(writeFile(install() + "/" + name, "installed " + name.toUtf8()));
    }
    QVERIFY(writeFile(release + "/lib/libx.so", noise(1000, 9)));
    QVERIFY(writeFile(install() + "/lib/libx.so", "old lib"));
    QVERIFY(QFile::setPermissions(install() + "/lib/libx.so", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(writeFile(install() + "/keep.txt", "not in the release"));
    // keep.txt is installed and listed for deletion, so a cancel must also bring back a deleted
    // file.
    QVERIFY(makeRelease(release, path("mirror"), 5, {"--delete", "keep.txt"}));
    // Taken before the run: after the cancel the installation must match it exactly.
    const QMap<QString, FileState> before = installedFiles();

    NginxMirror mirror("127.0.4.4");
    QVERIFY2(mirror.start(path("mirror")), qPrintable(mirror.errorString()));
    writeMirrorsIni({mirror.baseUrl()});

    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    // As a user's click would: from the event loop, once replacing has begun.
    connect(&engine, &UpdateEngine::message, this, [&engine](const QString& m) {
        // Queued, so cancelUpdate runs from the event loop after this handler returns rather than
        // inside the engine's own message emission, as a user's click would.
        if (m == "add/replace file2.bin")
            QMetaObject::invokeMethod(&engine, "cancelUpdate", Qt::QueuedConnection);
    });
    QVERIFY(run(engine, log));

    QCOMPARE(log.canceled, 1);
    QVERIFY(log.messages.contains("add/replace file2.bin"));
    QVERIFY(log.messages.contains("User aborted update"));
    // Empty means every file replaced, added or deleted before the cancel was put back.
    const QStringList diff = differences(before, installedFiles());
    QVERIFY2(diff.isEmpty(), qPrintable(diff.join(", ")));
    QVERIFY(hasSessionRecord(install() + "/update.ini"));
    QVERIFY(QFileInfo(m_config->m_tempDir).isDir());
}

// The default of several connections per mirror: every transfer takes the
// user's cancel, and none of them may turn it into a failed run.
void TestUpdateEngine::cancelWithSeveralTransfersInFlight()
{
    const QString release = path("release");
    const QStringList names{"a.bin", "b.bin", "c.bin", "d.bin"};
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(writeFile(release + "/" + names.at(i), noise(256 * 1024, 40 + i)));
    QVERIFY(makeRelease(release, path("mirror"), 5));

    NginxMirror mirror("127.0.55.1");
    // 256 KiB at 16 KiB/s is about 16 s per file, so all four are still transferring when the
    // cancel comes.
    mirror.setExtraServerConfig("location ~ \\.bin$ { limit_rate 16k; }");
    QVERIFY2(mirror.start(path("mirror")), qPrintable(mirror.errorString()));
    writeMirrorsIni({mirror.baseUrl()});

    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    QVERIFY(engine.initialize());
    const QString sessionDir = m_config->m_tempDir;
    QVERIFY(engine.startUpdate());
    QVERIFY(QTest::qWaitFor(
        [&] {
            // A file with bytes in the session directory has begun; waiting for all four means
            // every transfer is in flight.
            for (const QString& name : names)
                if (QFileInfo(sessionDir + "/" + name).size() == 0)
                    return false;
            return true;
        },
        20000));
    engine.cancelUpdate();
    QVERIFY(log.waitForEnd(20000));

    QCOMPARE(log.canceled, 1);
    QVERIFY2(log.messages.contains("User aborted update"), qPrintable(log.messages.join('\n')));
    // The cancel ends the run as canceled, not as a failure, however many transfers saw it.
    QVERIFY(!engine.lastRunFailed());
    QVERIFY(hasSessionRecord(install() + "/update.ini"));
}

void TestUpdateEngine::missingMirrorsIni_data()
{
    QTest::addColumn<bool>("alpha");
    QTest::newRow("stable channel") << false;
    QTest::newRow("alpha channel") << true;
}

void TestUpdateEngine::missingMirrorsIni()
{
    QFETCH(bool, alpha);
    if (alpha) {
        // Gives the alpha channel a mirror URL of its own; mirrors.ini must still exist.
        writeUpdateIni("[Channel]\nalpha=http://127.0.4.31:1/\nalphaRevno=5\n");
        // Reads the channel from update.ini into the configuration before the engine is built on
        // it.
        m_config->getUpdateChannel();
        QCOMPARE(m_config->m_updateChannel, AlphaChannel);
    }
    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    QVERIFY(!engine.initialize());
    QCOMPARE(log.fatalErrors, QStringList{"mirrors.ini is missing, cannot proceed."});
    QCOMPARE(engine.state(), int(UpdateEngine::EngineIdle));
    QVERIFY(!engine.busy());
    QVERIFY(!hasSessionRecord(install() + "/update.ini"));
    // No session directory is created when initialize() fails.
    QVERIFY(QDir(path("tmp")).isEmpty());
}

void TestUpdateEngine::proxyCarriesEveryTransfer_data()
{
    QTest::addColumn<QString>("proxyAddress");
    QTest::addColumn<bool>("givePort");
    QTest::addColumn<bool>("https");
    QTest::newRow("port given") << "127.0.5.1" << true << false;
    // The proxy listens on 3128 and the setting names no port, so the run only succeeds if 3128 is
    // the default.
    QTest::newRow("no port: 3128") << "127.0.5.2" << false << false;
    // Through a CONNECT tunnel, and HTTP/2 by ALPN inside it.
    QTest::newRow("https mirror") << "127.0.5.3" << true << true;
}

void TestUpdateEngine::proxyCarriesEveryTransfer()
{
    QFETCH(QString, proxyAddress);
    QFETCH(bool, givePort);
    QFETCH(bool, https);

    const QString release = path("release");
    QVERIFY(writeFile(release + "/readme.txt", "through the proxy"));
    QVERIFY(writeFile(release + "/lib/libcore.so", noise(20000, 11)));
    QVERIFY(makeRelease(release, path("mirror"), 5));
    NginxMirror mirror("127.0.4.5");
    // Only where used: a CA and a server key are two RSA key generations.
    std::unique_ptr<TestCa> ca(https ? new TestCa : nullptr);
    if (ca)
        QVERIFY2(mirror.enableTls(*ca, "mirror"), qPrintable(ca->errorString()));
    QVERIFY2(mirror.start(path("mirror")), qPrintable(mirror.errorString()));
    if (ca)
        QVERIFY(writeFile(install() + "/mirrors.ini",
                          mirrorsIniEntries({{"m1", mirror.baseUrl(), ca->cafileSetting()}})));
    else
        writeMirrorsIni({mirror.baseUrl()});

    TinyproxyProcess proxy(proxyAddress);
    // Port 0 when a port is given in the setting, 3128 when it is not (see the row above).
    QVERIFY2(proxy.start(givePort ? 0 : 3128), qPrintable(proxy.errorString()));
    writeUpdateIni(QString("[update]\nproxy=%1\n")
                       .arg(givePort ? proxy.proxyUrl() : QString("http://%1").arg(proxyAddress)));
    // An older form installed: the patch index is asked for too.
    QVERIFY(writeFile(install() + "/readme.txt", "an older readme"));

    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    QVERIFY(run(engine, log));
    QCOMPARE(log.finished, 1);
    QCOMPARE(readFile(install() + "/readme.txt"), QByteArray("through the proxy"));

    QStringList direct;
    for (const QString& p : mirror.requestedPaths())
        direct << mirror.baseUrl() + p;
    QStringList proxied = proxy.requestedUrls();
    // The product ini, its .sig, the patch index the release lacks and its
    // .sig, two files.
    QCOMPARE(direct.size(), 6);
    if (https) {
        // The proxy sees only the tunnels.
        QVERIFY(!proxied.isEmpty());
        // Every proxy entry is a CONNECT target, the mirror's host and port, never a path.
        QCOMPARE(proxied, QStringList(proxied.size(), QString("127.0.4.5:%1").arg(mirror.port())));
        // The first request inside the tunnel used HTTP/2.
        QVERIFY2(mirror.accessLog().first().endsWith("HTTP/2.0"), qPrintable(mirror.accessLog().first()));
        return;
    }
    direct.sort();
    proxied.sort();
    // Sorted on both sides so order does not matter: every request went through the proxy, and
    // nothing else did.
    QCOMPARE(proxied, direct);
}

void TestUpdateEngine::invalidProxyFailsInitialize_data()
{
    QTest::addColumn<QString>("proxy");
    // Each row is a proxy setting that must make initialize() fail, with the setting quoted in the
    // fatal error.
    QTest::newRow("space in the host") << "http://proxy host:3128";
    QTest::newRow("no host") << "http://:3128";
    QTest::newRow("unclosed bracket") << "http://[::1:3128";
    QTest::newRow("not a URL") << "proxy please";
}

void TestUpdateEngine::invalidProxyFailsInitialize()
{
    QFETCH(QString, proxy);
    writeUpdateIni("[update]\nproxy=" + proxy + "\n");
    TestHttpServer server;
    QVERIFY(server.listen(QHostAddress("127.0.4.24")));
    writeMirrorsIni({server.baseUrl()});

    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    QVERIFY(!engine.initialize());
    QCOMPARE(log.fatalErrors, QStringList{QString("'%1' is not a valid proxy setting").arg(proxy)});
    QCOMPARE(engine.state(), int(UpdateEngine::EngineIdle));
    QVERIFY(!hasSessionRecord(install() + "/update.ini"));
    // initialize() fails before any request is sent, and it writes no session record.
    QCOMPARE(server.totalRequests(), 0);
}

void TestUpdateEngine::alphaChannelUsesOnlyTheAlphaMirror()
{
    const QString release = path("release");
    QVERIFY(writeFile(release + "/readme.txt", "alpha build"));
    QVERIFY(makeRelease(release, path("mirror"), 6));
    NginxMirror mirror("127.0.4.6");
    QVERIFY2(mirror.start(path("mirror")), qPrintable(mirror.errorString()));
    TestHttpServer listed;
    QVERIFY(listed.listen(QHostAddress("127.0.4.25")));
    writeMirrorsIni({listed.baseUrl()});
    // The alpha mirror and alpha version come from update.ini; the mirror in mirrors.ini must
    // never be asked.
    writeUpdateIni(QString("[Channel]\nalpha=%1\nalphaRevno=6\n").arg(mirror.baseUrl()));
    m_config->getUpdateChannel();
    QCOMPARE(m_config->m_updateChannel, AlphaChannel);
    // getUpdateChannel() also changes the configured version to the alpha version, 6.
    QCOMPARE(m_config->m_clientVersion, 6);

    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    QVERIFY(run(engine, log));
    QCOMPARE(log.finished, 1);
    QCOMPARE(readFile(install() + "/readme.txt"), QByteArray("alpha build"));
    QCOMPARE(listed.totalRequests(), 0);
    QCOMPARE(mirror.requestCount("/6/" + IniName), 1);
}

void TestUpdateEngine::statesWithoutARun()
{
    writeMirrorsIni({"http://127.0.4.32:1"});
    UpdateEngine engine(*m_config, nullptr);
    EngineLog log(&engine);
    QCOMPARE(engine.state(), int(UpdateEngine::EngineIdle));
    QVERIFY(!engine.busy());
    // cancelUpdate() in Idle changes nothing and emits no end signal.
    engine.cancelUpdate();
    QVERIFY(engine.initialize());
    QCOMPARE(engine.state(), int(UpdateEngine::EngineReady));
    // Ready already counts as busy, although nothing is running yet.
    QVERIFY(engine.busy());
    engine.cancelUpdate();
    // A cancel before startUpdate() leaves the engine Ready and emits no end signal.
    QCOMPARE(engine.state(), int(UpdateEngine::EngineReady));
    engine.reset();
    QCOMPARE(engine.state(), int(UpdateEngine::EngineIdle));
    QVERIFY(!engine.busy());
    QCOMPARE(log.canceled + log.finished, 0);
    // Ticks begin only once a run has started.
    QVERIFY(log.ticks.isEmpty());
}

void TestUpdateEngine::cleanupDirectoryLeavesSymbolicLinks()
{
    const QString root = path("tree");
    const QString outside = path("outside");
    QVERIFY(writeFile(root + "/a.txt", "a"));
    QVERIFY(writeFile(root + "/.hidden", "h"));
    QVERIFY(writeFile(root + "/gone/deeper/b.txt", "b"));
    QVERIFY(writeFile(root + "/kept/c.txt", "c"));
    QVERIFY(writeFile(outside + "/precious.txt", "precious"));
    // Links to a directory and to a file outside the tree, plus a dangling link: cleanup must
    // remove none of them and must not reach into "outside" through them.
    QVERIFY(QFile::link(outside, root + "/kept/dirlink"));
    QVERIFY(QFile::link(outside + "/precious.txt", root + "/filelink"));
    QVERIFY(QFile::link(root + "/nowhere", root + "/dangling"));
    // A FIFO is neither a file nor a directory; it must be removed like a file.
    QCOMPARE(::mkfifo(QFile::encodeName(root + "/fifo").constData(), 0600), 0);

    SessionRecovery::cleanupDirectory(root);

    QStringList left = snapshot(root).keys();
    // Only the three links remain, and "kept" stays because it still holds one. "kept/dirlink/"
    // ends in '/' because the link resolves to a directory.
    QCOMPARE(left, QStringList({"dangling", "filelink", "kept/", "kept/dirlink/"}));
    QVERIFY(QFileInfo(root + "/kept/dirlink").isSymLink());
    // The target behind the links is unchanged.
    QCOMPARE(readFile(outside + "/precious.txt"), QByteArray("precious"));
}

QTEST_GUILESS_MAIN(TestUpdateEngine)
#include "tst_updateengine.moc"
