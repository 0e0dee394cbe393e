// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// A run killed while it installs, and the run after it. The killed state is
// taken from a real run: at the chosen moment the installation, its settings
// and the session directory are copied aside, exactly what a kill at that
// moment leaves (the page cache survives a kill), and put back after the run.
#include "config/configuration.h"
#include "config/updateinidata.h"
#include "engine/enginetestutil.h"
#include "engine/sessionrecovery.h"
#include "engine/updateengine.h"
#include "fileops/fileinstaller.h"
#include "tasks/journalfile.h"
#include "testlib/enginesandbox.h"
#include "testlib/nginxmirror.h"

#include <memory>

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace enginetest;

namespace {

class RunLog : public QObject
{
    Q_OBJECT
public:
    explicit RunLog(UpdateEngine* engine)
    {
        connect(engine, &UpdateEngine::message, this, [this](const QString& m) { messages << m; });
        connect(engine, &UpdateEngine::fatalError, this, [this](const QString& m) { fatalErrors << m; });
        connect(engine, &UpdateEngine::updateFinished, this, [this]() { ++finished; });
        connect(engine, &UpdateEngine::updateCanceled, this, [this]() { ++canceled; });
    }
    bool waitForEnd(int timeoutMs)
    {
        return QTest::qWaitFor([this]() { return finished + canceled > 0; }, timeoutMs);
    }
    QStringList messages;
    QStringList fatalErrors;
    int finished = 0;
    int canceled = 0;
};

bool copyTree(const QString& from, const QString& to)
{
    // -a keeps modes and the hard link between a file and its backup.
    return runProcess("cp", { "-a", from, to });
}

} // namespace

class TestEngineRecovery : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void rerunAfterAKill_data();
    void rerunAfterAKill();
    void unreadableJournalStopsTheRun();
    void journalOfAnEarlierUpdater();

private:
    QString path(const QString& rel) const { return m_sandbox->path(rel); }
    QString install() const { return path("install"); }
    void writeMirrorsIni(const QString& url);
    // Makes version 1 installed and version 5 released on the mirror.
    void makeVersions();
    // Runs version 5 and leaves the installation and session as a kill at
    // killAt left them; returns the session directory.
    QString killedRun(const QString& killAt);
    QMap<QString, FileState> installedFiles() const;
    void newConfiguration(int version);

    std::unique_ptr<EngineSandbox> m_sandbox;
    QScopedPointer<Configuration> m_config;
    QScopedPointer<NginxMirror> m_mirror;
    QMap<QString, FileState> m_version1;
    QMap<QString, FileState> m_version5;
};

void TestEngineRecovery::init()
{
    m_sandbox.reset(new EngineSandbox);
    QVERIFY(m_sandbox->isValid());
    newConfiguration(5);
}

void TestEngineRecovery::cleanup()
{
    FileInstaller::stepHook = nullptr;
    m_mirror.reset();
    m_config.reset();
    m_sandbox.reset();
}

void TestEngineRecovery::newConfiguration(int version)
{
    m_config.reset(new Configuration);
    m_config->m_clientType = "client_linux_x86";
    m_config->m_clientVersion = version;
    m_config->m_updateChannel = StableChannel;
}

void TestEngineRecovery::writeMirrorsIni(const QString& url)
{
    QVERIFY(writeFile(install() + "/mirrors.ini", mirrorsIni({ { "m1", url } }, 1)));
}

QMap<QString, FileState> TestEngineRecovery::installedFiles() const
{
    QMap<QString, FileState> files = snapshot(install());
    files.remove("update.ini");
    files.remove("mirrors.ini");
    return files;
}

void TestEngineRecovery::makeVersions()
{
    const QString release = path("release");
    // Changed, compressed, new in a new directory, the updater itself, a
    // library, and one unchanged file; large ones keep the staging busy.
    QVERIFY(writeFile(release + "/a.txt", "alpha 5"));
    QVERIFY(writeFile(release + "/big.bin", noise(3 * 1024 * 1024, 5)));
    QVERIFY(writeFile(release + "/update", "#!/bin/sh\necho updater 5\n"));
    QVERIFY(writeFile(release + "/lib/libx.so", noise(4000, 6)));
    QVERIFY(writeFile(release + "/new/dir/n.txt", "new in 5"));
    QVERIFY(writeFile(release + "/same.txt", "same"));
    QVERIFY(makeRelease(release, path("mirror"), 5,
                        { "--compress", "*.bin", "--compress", "update", "--delete", "old.txt" }));

    QVERIFY(writeFile(install() + "/a.txt", "alpha 1"));
    QVERIFY(writeFile(install() + "/big.bin", noise(1024 * 1024, 1)));
    QVERIFY(writeFile(install() + "/update", "#!/bin/sh\necho updater 1\n"));
    QVERIFY(QFile::setPermissions(install() + "/update", QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                             | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                             | QFileDevice::ExeGroup));
    QVERIFY(writeFile(install() + "/lib/libx.so", "lib 1"));
    QVERIFY(QFile::setPermissions(install() + "/lib/libx.so", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(writeFile(install() + "/same.txt", "same"));
    QVERIFY(writeFile(install() + "/old.txt", "deleted by 5"));
    // The user's own, though named like a file on its way in.
    QVERIFY(writeFile(install() + "/_new_notes.txt", "mine"));
    m_version1 = installedFiles();

    m_mirror.reset(new NginxMirror("127.0.4.60"));
    QVERIFY2(m_mirror->start(path("mirror")), qPrintable(m_mirror->errorString()));
    writeMirrorsIni(m_mirror->baseUrl());
    QVERIFY(writeFile(install() + "/update.ini", ""));
}

QString TestEngineRecovery::killedRun(const QString& killAt)
{
    const QString saved = path("killed");
    QString sessionDir;
    bool taken = false;
    auto take = [&]() {
        if (taken)
            return;
        taken = true;
        QVERIFY(QDir().mkpath(saved));
        QVERIFY(copyTree(install(), saved + "/install"));
        QVERIFY(copyTree(sessionDir, saved + "/session"));
    };
    UpdateEngine engine(*m_config, nullptr);
    RunLog log(&engine);
    int renames = 0;
    FileInstaller::stepHook = [&](const QString& step, const QString&) {
        if (step == "renamed")
            ++renames;
        if (killAt == step || (killAt == "second renamed" && step == "renamed" && renames == 2))
            take();
    };
    connect(&engine, &UpdateEngine::message, this, [&](const QString& m) {
        if ((killAt == "staging" && m.startsWith("add/replace big.bin"))
            || (killAt == "deleting" && m == "Starting deleting files"))
            take();
    });
    if (!engine.initialize())
        return QString();
    sessionDir = m_config->m_tempDir;
    engine.startUpdate();
    const bool ended = log.waitForEnd(60000);
    FileInstaller::stepHook = nullptr;
    if (!ended || log.finished != 1 || !taken)
        return QString();
    m_version5 = installedFiles();

    // Back to the moment of the kill.
    QDir(install()).removeRecursively();
    QDir(sessionDir).removeRecursively();
    if (!copyTree(saved + "/install", install()) || !copyTree(saved + "/session", sessionDir))
        return QString();
    QDir(saved).removeRecursively();
    return sessionDir;
}

void TestEngineRecovery::rerunAfterAKill_data()
{
    QTest::addColumn<QString>("killAt");
    // "finishes", "fails at the product ini", "fails at the download", "other version", "fails after a
    // reboot" and "other version after a reboot" (the session directory emptied), "fails at a file
    // changed since" (a file the killed run installed is changed, listed again, and not put in place)
    QTest::addColumn<QString>("rerun");

    for (const QString killAt : { "staging", "journalled", "second renamed", "done" }) {
        QTest::newRow(qPrintable(killAt + ", rerun finishes")) << killAt << "finishes";
        QTest::newRow(qPrintable(killAt + ", rerun fails at the product ini")) << killAt << "fails at the product ini";
    }
    // Killed before every file was in place, so the rerun has to download.
    QTest::newRow("staging, rerun fails at the download") << "staging" << "fails at the download";
    QTest::newRow("second renamed, rerun fails at the download") << "second renamed" << "fails at the download";
    QTest::newRow("second renamed, next run is of another version") << "second renamed" << "other version";
    QTest::newRow("second renamed, reboot, rerun fails") << "second renamed" << "fails after a reboot";
    QTest::newRow("second renamed, reboot, another version") << "second renamed" << "other version after a reboot";
    QTest::newRow("second renamed, rerun fails at a file changed since")
        << "second renamed" << "fails at a file changed since";
    QTest::newRow("deleting, next run is of another version") << "deleting" << "other version";
    QTest::newRow("deleting, rerun finishes") << "deleting" << "finishes";
}

void TestEngineRecovery::rerunAfterAKill()
{
    QFETCH(QString, killAt);
    QFETCH(QString, rerun);

    makeVersions();
    const QString sessionDir = killedRun(killAt);
    QVERIFY(!sessionDir.isEmpty());

    // Right after the kill: every path holds one whole version.
    const QMap<QString, FileState> killed = installedFiles();
    for (auto it = killed.begin(); it != killed.end(); ++it) {
        const QString name = it.key();
        if (QFileInfo(name).fileName().startsWith("_new_") || QFileInfo(name).fileName().startsWith("_old_")
            || name.endsWith("/") || name.startsWith(".corvane_update/"))
            continue;
        QVERIFY2(m_version1.value(name) == it.value() || m_version5.value(name) == it.value(),
                 qPrintable(name + " holds neither version after a kill at " + killAt));
    }
    // The start-up housekeeping of the next process.
    SessionRecovery::removeOldFiles(install());

    QString changed;
    const auto prefixed = [this](const QString& prefix, const QString& name) {
        const QFileInfo info(install() + "/" + name);
        return info.path() + "/" + prefix + info.fileName();
    };
    if (rerun == "fails at a file changed since") {
        // A file the killed run put in place, its backup still named by the journal.
        for (const QString& name : m_version1.keys())
            if (QFileInfo::exists(prefixed("_old_", name)) && killed.value(name) == m_version5.value(name))
                changed = name;
        QVERIFY(!changed.isEmpty());
        QVERIFY(writeFile(install() + "/" + changed, "changed since"));
        // Its new content is taken away before it can be put in place.
        FileInstaller::stepHook = [&](const QString& step, const QString& target) {
            if (step == "journalled" && target == install() + "/" + changed)
                QFile::remove(prefixed("_new_", changed));
        };
    } else if (rerun.startsWith("fails")) {
        // No mirror any more, and verified downloads gone: it cannot finish.
        m_mirror.reset();
        writeMirrorsIni("http://127.0.4.61:1");
        const bool keepIni = rerun == "fails at the download";
        for (const QString& f : snapshot(sessionDir).keys()) {
            const QString name = QFileInfo(f).fileName();
            if (!f.endsWith("/") && !(keepIni && name.startsWith("client_linux_x86.ini")))
                QVERIFY(QFile::remove(sessionDir + "/" + f));
        }
    }
    // A reboot empties the temporary directory; the journal is in the installation.
    if (rerun.endsWith("after a reboot"))
        QVERIFY(QDir(sessionDir).removeRecursively());
    if (rerun.startsWith("other version"))
        newConfiguration(6);

    UpdateEngine engine(*m_config, nullptr);
    RunLog log(&engine);
    const bool initialized = engine.initialize();
    QVERIFY2(log.fatalErrors.isEmpty(), qPrintable(log.fatalErrors.join(" | ")));
    if (rerun.startsWith("other version") && killAt == "deleting") {
        // Committed before the kill: the deletions are finished, nothing undone.
        QVERIFY(initialized);
        QMap<QString, FileState> expected = m_version5;
        // The updater's own backup went at the start, as after any run.
        expected.remove("_old_update");
        const QStringList diff = differences(expected, installedFiles());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(", ")));
        QVERIFY(log.messages.contains("Finishing the deletions of an earlier update"));
        QVERIFY(!log.messages.contains("rolling back file updates"));
        QVERIFY(!QFileInfo::exists(Configuration::getStateDirectory()));
        return;
    }
    if (rerun.startsWith("other version")) {
        QVERIFY(initialized);
        const QStringList diff = differences(m_version1, installedFiles());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(", ")));
        QVERIFY(log.messages.contains("rolling back file updates"));
        QVERIFY(!QFileInfo::exists(Configuration::getStateDirectory()));
        // The old session is gone; a new one (perhaps of the same name) is empty.
        QCOMPARE(snapshot(m_config->m_tempDir), (QMap<QString, FileState>()));
        return;
    }
    QVERIFY(initialized);
    if (!rerun.endsWith("after a reboot"))
        QCOMPARE(m_config->m_tempDir, sessionDir);
    QVERIFY(engine.startUpdate());
    QVERIFY(log.waitForEnd(60000));
    FileInstaller::stepHook = nullptr;

    if (rerun == "finishes") {
        QCOMPARE(log.finished, 1);
        QMap<QString, FileState> now = installedFiles();
        // The updater's own backup goes at the next start, as after any run.
        now.remove("_old_update");
        QMap<QString, FileState> expected = m_version5;
        expected.remove("_old_update");
        const QStringList diff = differences(expected, now);
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(", ")));
        QVERIFY(!QFileInfo::exists(sessionDir));
        QVERIFY(!hasSessionRecord(install() + "/update.ini"));
    } else {
        QCOMPARE(log.canceled, 1);
        const QStringList diff = differences(m_version1, installedFiles());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(", ")));
        QVERIFY(!QFileInfo::exists(Configuration::getStateDirectory()));
    }
}

void TestEngineRecovery::unreadableJournalStopsTheRun()
{
    makeVersions();
    const QString sessionDir = killedRun("second renamed");
    QVERIFY(!sessionDir.isEmpty());
    const QString journal = JournalFile::pathIn(Configuration::getStateDirectory());
    QByteArray data = readFile(journal);
    data[data.indexOf('\n') + 1] = 'Z';
    QVERIFY(writeFile(journal, data));
    const QMap<QString, FileState> before = installedFiles();

    UpdateEngine engine(*m_config, nullptr);
    RunLog log(&engine);
    QVERIFY(!engine.initialize());
    QCOMPARE(log.fatalErrors.size(), 1);
    QVERIFY2(log.fatalErrors.first().startsWith("The rollback journal " + journal + " cannot be read"),
             qPrintable(log.fatalErrors.first()));
    QCOMPARE(installedFiles(), before);
    QVERIFY(hasSessionRecord(install() + "/update.ini"));
}

// An updater before this one kept its journal in the session directory and
// did not journal its staged files: the session's product ini names them,
// and nothing else of such a name goes.
void TestEngineRecovery::journalOfAnEarlierUpdater()
{
    writeMirrorsIni("http://127.0.31.1:1");
    QString sessionDir;
    {
        UpdateEngine first(*m_config, nullptr);
        QVERIFY(first.initialize());
        sessionDir = m_config->m_tempDir;
    }
    {
        JournalFile journal(JournalFile::legacyPathIn(sessionDir));
        QVERIFY(journal.open(nullptr));
        journal.add(RollbackData(RollbackData::CreateDir, install() + "/newdir"));
        journal.add(RollbackData(RollbackData::Rename, install() + "/a", install() + "/_old_a"));
        journal.add(RollbackData(RollbackData::CreateFile, install() + "/a"));
        QVERIFY(journal.sync());
    }
    QVERIFY(writeFile(sessionDir + "/client_linux_x86.ini",
                      "[linux]\nnewdir/x=" + QByteArray(32, '0') + "::3\nb.gz=" + QByteArray(32, '0') + "::2::"
                          + QByteArray(32, '0') + "::3::b\n"));
    // Killed after a was put in place, with newdir/x and b still staged.
    QVERIFY(writeFile(install() + "/a", "new a"));
    QVERIFY(writeFile(install() + "/_old_a", "old a"));
    QVERIFY(writeFile(install() + "/newdir/_new_x", "ne"));
    QVERIFY(writeFile(install() + "/_new_b", "ne"));
    QVERIFY(writeFile(install() + "/_new_mine.txt", "the user's"));

    newConfiguration(6);
    UpdateEngine engine(*m_config, nullptr);
    RunLog log(&engine);
    QVERIFY(engine.initialize());
    QVERIFY(log.messages.contains("rolling back file updates"));
    QMap<QString, FileState> expected;
    expected.insert("a", FileState { "old a", QFile::permissions(install() + "/a") });
    expected.insert("_new_mine.txt", FileState { "the user's", QFile::permissions(install() + "/_new_mine.txt") });
    const QStringList diff = differences(expected, installedFiles());
    QVERIFY2(diff.isEmpty(), qPrintable(diff.join(", ")));
}

QTEST_GUILESS_MAIN(TestEngineRecovery)
#include "tst_enginerecovery.moc"
