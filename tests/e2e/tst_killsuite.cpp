// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// The real updater killed with SIGKILL at seeded moments of an unattended
// run, offscreen, from an nginx mirror on loopback; then run again. Seed:
// KILLSUITE_SEED (default 15).
#include "testlib/nginxmirror.h"
#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

const int Version1 = 1;
const int Version2 = 2;
const int Version3 = 3;
// Like 3, but without deleting what 2 deleted.
const int Version4 = 4;
const QString Type = "client_linux_x86";
const QString StateDir = ".corvane_update";
const QString Journal = StateDir + "/rollback.journal";

struct Entry
{
    QByteArray content;
    int mode;
    bool operator==(const Entry& o) const { return content == o.content && mode == o.mode; }
};
using Tree = QMap<QString, Entry>;

int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Files below root (directories as "d/"), without the updater's settings.
Tree scan(const QString& root)
{
    Tree t;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QString rel = QDir(root).relativeFilePath(path);
        // The settings writer's own lock file stays when a kill lands in a write.
        if (rel == "update.ini" || rel == "update.ini.lock" || rel == "mirrors.ini" || rel == "update.lock"
            || rel == "client-started" || rel == "update.log" || rel.startsWith("update.log."))
            continue;
        // The directory the deletions empty goes at the end of the delete
        // step; a kill just before that leaves it, and the rerun, which has
        // nothing left to delete, does not look at it.
        if (it.fileInfo().isDir() && rel == "only1" && QDir(path).isEmpty())
            continue;
        if (it.fileInfo().isDir())
            t.insert(rel + "/", Entry { QByteArray(), 0 });
        else
            t.insert(rel, Entry { readFile(path), modeOf(path) });
    }
    return t;
}

QStringList diff(const Tree& want, const Tree& have)
{
    QStringList out;
    for (auto it = want.begin(); it != want.end(); ++it)
        if (!have.contains(it.key()))
            out << "missing " + it.key();
        else if (!(have.value(it.key()) == it.value()))
            out << "differs " + it.key();
    for (auto it = have.begin(); it != have.end(); ++it)
        if (!want.contains(it.key()))
            out << "extra " + it.key();
    return out;
}

// Version 1 and 2 of a client: many small files, one large compressed file
// (so the replacement takes long enough to be hit), the updater itself (a
// runnable binary in both, version 2 with bytes appended) and a start script.
QMap<QString, QByteArray> versionFiles(int version)
{
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 300; ++i)
        files.insert(QString("f%1.txt").arg(i, 3, 10, QChar('0')),
                     QString("file %1 of version %2\n").arg(i).arg(version).toUtf8().repeated(40));
    files.insert("big.dat", noise(24 * 1024 * 1024, quint32(version)));
    QByteArray updater = readFile(UPDATE_EXE);
    if (version != Version1)
        updater += "\nversion " + QByteArray::number(version) + " padding\n";
    files.insert("update", updater);
    files.insert("cvxclient_runscript.sh", "#!/bin/sh\nexit 0\n");
    if (version == Version1) {
        files.insert("only1/old.txt", "only in version 1");
        files.insert("only1/older.txt", "only in version 1, too");
    } else
        files.insert("lib/sub/libnew.so", "only in later versions " + QByteArray::number(version));
    return files;
}

} // namespace

class TestKillSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void killedAtSeededMoments();
    void killThenFailingRerunRestoresVersion1();
    void killDuringTheUpdatersOwnReplacement();
    void killedSessionOfAnotherVersion();
    void killInTheBatchThenRebootThenFailingRerun();
    void tornJournalTailThenCanceledRerun();
    void killInTheDeleteStepThenAnotherVersion();
    void killAfterTheCommitThenAFileChangedInPlace();

private:
    // A fresh version-1 installation with its own temporary directory.
    void install(const QString& mirrorUrl);
    // shim: environment settings for the preloaded journal kill shim, if any.
    void start(QProcess& process, int version, const QStringList& shim = {});
    // Waits for trigger, then a further delay, and kills the updater;
    // false if the run ended before.
    bool killWhen(QProcess& process, const std::function<bool()>& trigger, int delayMs);
    bool newFilesPresent() const;
    QString sessionDir() const;
    bool journalOpen() const;
    // How long the replacement of an uninterrupted run lasts here, from its
    // first staged file to its commit: the window the kills must hit.
    int replacementWindowMs();
    // Every path holds one whole version; returns the violations.
    QStringList wholeVersionsOnly(const Tree& a, const Tree& b) const;
    int rerun(int version, int timeoutMs = 60000, const QStringList& shim = {});
    // Runs version 2 on a fresh installation until the preloaded shim kills it.
    void runUntilTheShimKills(const QStringList& shim);
    // Runs version 2 with the mirror gone, so it cannot finish; once its
    // journal is undone and gone, nothing more happens and it is killed.
    void rerunThatCannotFinish();
    // The installation is exactly version (the updater's own backup goes at
    // the next start) and no session is left.
    void expectExactly(int version);
    // Files of a version as laid out by makerelease, and the tree an update
    // to it leaves.
    static QMap<QString, QByteArray> releaseFiles(int version);
    Tree expected(int version) const;

    QTemporaryDir m_work;
    QString m_mirrorTree;
    QScopedPointer<NginxMirror> m_mirror;
    QScopedPointer<QTemporaryDir> m_install;
    QString m_tmp;
    QMap<int, Tree> m_versions;
};

void TestKillSuite::initTestCase()
{
    QString error;
    for (int version : { Version1, Version2, Version3, Version4 }) {
        ReleaseSpec spec;
        spec.version = version;
        spec.files = releaseFiles(version);
        spec.compress = { "big.dat", "update" };
        if (version == Version2 || version == Version3)
            spec.deletes = { "only1/old.txt", "only1/older.txt" };
        // Patches from version 1 (the updater binary changes a little), so
        // kills also land while patches are fetched and applied.
        if (version != Version1)
            spec.patchesFrom = { Version1 };
        m_mirrorTree = ReleaseBuilder::make(m_work.path(), spec, &error);
        QVERIFY2(!m_mirrorTree.isEmpty(), qPrintable(error));
    }
    m_mirror.reset(new NginxMirror("127.0.15.10"));
    QVERIFY2(m_mirror->start(m_mirrorTree), qPrintable(m_mirror->errorString()));
    for (int version : { Version1, Version2, Version3, Version4 })
        m_versions.insert(version, expected(version));
}

void TestKillSuite::cleanupTestCase()
{
    m_mirror.reset();
}

QMap<QString, QByteArray> TestKillSuite::releaseFiles(int version)
{
    QMap<QString, QByteArray> files = versionFiles(version >= Version3 ? Version2 : version);
    if (version >= Version3)
        files.insert("f000.txt", "changed again in 3");
    if (version == Version4)
        files.insert("f001.txt", "changed in 4");
    return files;
}

Tree TestKillSuite::expected(int version) const
{
    const QMap<QString, QByteArray> files = releaseFiles(version);
    Tree t;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const bool exe = it.key() == "update" || it.key() == "cvxclient_runscript.sh" || it.key().endsWith(".so");
        // A replaced file keeps its mode, a new one is 0755 when it is an
        // executable and 0644 otherwise; version 1 is laid out the same way.
        t.insert(it.key(), Entry { it.value(), exe ? 0755 : 0644 });
        for (QString dir = QFileInfo(it.key()).path(); dir != "."; dir = QFileInfo(dir).path())
            t.insert(dir + "/", Entry { QByteArray(), 0 });
    }
    return t;
}

void TestKillSuite::install(const QString& mirrorUrl)
{
    m_install.reset(new QTemporaryDir(m_work.path() + "/install-XXXXXX"));
    const QString root = m_install->path();
    m_tmp = root + ".tmp";
    QDir(m_tmp).removeRecursively();
    QVERIFY(QDir().mkpath(m_tmp));
    const Tree v1 = m_versions.value(Version1);
    for (auto it = v1.begin(); it != v1.end(); ++it) {
        if (it.key().endsWith("/"))
            continue;
        QVERIFY(writeFile(root + "/" + it.key(), it.value().content));
        QVERIFY(::chmod(QFile::encodeName(root + "/" + it.key()).constData(), mode_t(it.value().mode)) == 0);
    }
    // Loopback only: the window's banner lookup asks this address.
    QVERIFY(writeFile(root + "/update.ini", updateIni({ { "update/server", "127.0.15.11" } })));
    QVERIFY(writeFile(root + "/mirrors.ini", mirrorsIni({ { "m", mirrorUrl } }, 1)));
}

void TestKillSuite::start(QProcess& process, int version, const QStringList& shim)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", m_tmp);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (!shim.isEmpty()) {
        env.insert("LD_PRELOAD", JOURNAL_KILL_SHIM);
        // A sanitizer build's runtime would refuse to come second.
        const QString asan = env.value("ASAN_OPTIONS");
        env.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ":") + "verify_asan_link_order=0");
        for (const QString& setting : shim)
            env.insert(setting.section('=', 0, 0), setting.section('=', 1));
    }
    process.setProcessEnvironment(env);
    process.setProgram(m_install->path() + "/update");
    process.setArguments({ "--nouser", Type, QString::number(version), "#" });
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    QVERIFY2(process.waitForStarted(5000), "the installed updater does not start");
}

bool TestKillSuite::killWhen(QProcess& process, const std::function<bool()>& trigger, int delayMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!trigger()) {
        if (process.waitForFinished(2) || clock.elapsed() > 60000)
            return false;
    }
    if (process.waitForFinished(delayMs))
        return false;
    process.kill();
    process.waitForFinished(5000);
    return true;
}

QString TestKillSuite::sessionDir() const
{
    const QStringList dirs = QDir(m_tmp).entryList({ "corvane_temp_*" }, QDir::Dirs);
    return dirs.isEmpty() ? QString() : m_tmp + "/" + dirs.first();
}

bool TestKillSuite::newFilesPresent() const
{
    QDirIterator it(m_install->path(), { "_new_*" }, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext();
}

bool TestKillSuite::journalOpen() const
{
    const QByteArray journal = readFile(m_install->path() + "/" + Journal);
    return !journal.isEmpty() && !journal.contains("\nC\t") && !journal.contains("\nU\t");
}

QStringList TestKillSuite::wholeVersionsOnly(const Tree& a, const Tree& b) const
{
    QStringList out;
    const Tree now = scan(m_install->path());
    for (auto it = now.begin(); it != now.end(); ++it) {
        const QString name = QFileInfo(it.key()).fileName();
        if (it.key().endsWith("/") || name.startsWith("_new_") || name.startsWith("_old_")
            || it.key().startsWith(StateDir + "/"))
            continue;
        if (!(a.value(it.key()) == it.value()) && !(b.value(it.key()) == it.value()))
            out << it.key() + " holds neither version";
    }
    // Files of the old version that the new one keeps are never missing.
    for (auto it = a.begin(); it != a.end(); ++it)
        if (b.contains(it.key()) && !it.key().endsWith("/") && !now.contains(it.key()))
            out << it.key() + " missing";
    return out;
}

int TestKillSuite::rerun(int version, int timeoutMs, const QStringList& shim)
{
    QProcess process;
    start(process, version, shim);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

int TestKillSuite::replacementWindowMs()
{
    install(m_mirror->baseUrl());
    QProcess process;
    start(process, Version2);
    QElapsedTimer clock;
    clock.start();
    while (!newFilesPresent() && clock.elapsed() < 60000)
        if (process.waitForFinished(2))
            break;
    clock.restart();
    while ((newFilesPresent() || journalOpen()) && process.state() != QProcess::NotRunning)
        process.waitForFinished(2);
    const int window = int(clock.elapsed());
    if (!process.waitForFinished(60000))
        process.kill();
    process.waitForFinished(5000);
    m_install.reset();
    QDir(m_tmp).removeRecursively();
    return window;
}

void TestKillSuite::killedAtSeededMoments()
{
    const quint32 seed = qEnvironmentVariableIsSet("KILLSUITE_SEED") ? qEnvironmentVariableIntValue("KILLSUITE_SEED")
                                                                      : 15;
    QRandomGenerator random(seed);
    const Tree v1 = m_versions.value(Version1);
    const Tree v2 = m_versions.value(Version2);
    Tree v2AndBackup = v2;
    // The seed picks moments in the first half of the measured window (the
    // measurement's own polling stretches it), so a faster or slower machine
    // still puts the replacement kills inside the replacement. The shorter of
    // two measurements: one stretched by a busy moment (918 ms against the
    // usual few hundred) put half the kills after the replacement.
    const int window = qMax(4, qMin(replacementWindowMs(), replacementWindowMs()));
    int inReplacement = 0;
    QStringList moments;
    for (int i = 0; i < 20; ++i) {
        install(m_mirror->baseUrl());
        QProcess process;
        start(process, Version2);
        // 12 moments after the start of the replacement (staging, checking,
        // directory creation, renames, deletion), 8 spread over the run
        // before it (product ini, list building and downloading).
        QString moment;
        bool killed = false;
        if (i % 5 < 3) {
            const int delay = int(random.bounded(window / 2));
            moment = QString("%1 ms into the replacement").arg(delay);
            killed = killWhen(process, [this]() { return newFilesPresent(); }, delay);
        } else {
            const int delay = int(random.bounded(800));
            moment = QString("%1 ms into the downloads").arg(delay);
            killed = killWhen(process, [this]() { return !sessionDir().isEmpty() && QDir(sessionDir()).count() > 2; },
                              delay);
        }
        QVERIFY2(killed, qPrintable("the run ended before the kill " + moment));
        const bool replacing = newFilesPresent() || journalOpen();
        inReplacement += replacing ? 1 : 0;
        moments << moment + (replacing ? " (replacing)" : "");

        const QStringList broken = wholeVersionsOnly(v1, v2);
        QVERIFY2(broken.isEmpty(), qPrintable("after a kill at " + moment + ": " + broken.join(", ")));

        QCOMPARE(rerun(Version2), 0);
        Tree now = scan(m_install->path());
        // The updater's own backup is removed at the next start, as after any run.
        now.remove("_old_update");
        const QStringList d = diff(v2, now);
        QVERIFY2(d.isEmpty(), qPrintable("after the rerun of a kill at " + moment + ": " + d.join(", ")));
        QVERIFY2(sessionDir().isEmpty(), qPrintable("session left: " + sessionDir()));
        QSettings ini(m_install->path() + "/update.ini", QSettings::IniFormat);
        QVERIFY(!ini.childGroups().contains("current"));
        m_install.reset();
        QDir(m_tmp).removeRecursively();
    }
    qInfo("seed %u, replacement window %d ms: %s", seed, window, qPrintable(moments.join("; ")));
    QVERIFY2(inReplacement >= 8, qPrintable(QString("only %1 kills inside the replacement").arg(inReplacement)));
}

void TestKillSuite::killThenFailingRerunRestoresVersion1()
{
    install(m_mirror->baseUrl());
    QProcess process;
    start(process, Version2);
    QVERIFY(killWhen(process, [this]() { return journalOpen() && QFile::exists(m_install->path() + "/_old_f000.txt"); }, 0));

    // The mirrors gone and verified downloads gone (the product ini among
    // them, in case every file was in place already): it cannot finish.
    const QString session = sessionDir();
    QDirIterator downloads(session, { "f*.txt", Type + ".ini*" }, QDir::Files, QDirIterator::Subdirectories);
    QVERIFY(downloads.hasNext());
    while (downloads.hasNext())
        QVERIFY(QFile::remove(downloads.next()));
    rerunThatCannotFinish();
    const QStringList d = diff(m_versions.value(Version1), scan(m_install->path()));
    QVERIFY2(d.isEmpty(), qPrintable(d.join(", ")));
}

void TestKillSuite::killDuringTheUpdatersOwnReplacement()
{
    for (int delay : { 0, 1, 3 }) {
        install(m_mirror->baseUrl());
        QProcess process;
        start(process, Version2);
        QVERIFY(killWhen(process, [this]() { return QFile::exists(m_install->path() + "/_new_update"); }, delay));
        const QByteArray updater = readFile(m_install->path() + "/update");
        QVERIFY2(updater == m_versions.value(Version1).value("update").content
                     || updater == m_versions.value(Version2).value("update").content,
                 "update is neither version after the kill");
        QCOMPARE(modeOf(m_install->path() + "/update"), 0755);
        // The next start works and finishes the update.
        QCOMPARE(rerun(Version2), 0);
        Tree now = scan(m_install->path());
        now.remove("_old_update");
        const QStringList d = diff(m_versions.value(Version2), now);
        QVERIFY2(d.isEmpty(), qPrintable(d.join(", ")));
    }
}

void TestKillSuite::killedSessionOfAnotherVersion()
{
    install(m_mirror->baseUrl());
    QProcess process;
    start(process, Version2);
    QVERIFY(killWhen(process, [this]() { return journalOpen() && QFile::exists(m_install->path() + "/lib/sub"); }, 50));
    QVERIFY(QFile::exists(m_install->path() + "/" + Journal));

    QCOMPARE(rerun(Version3), 0);
    expectExactly(Version3);
}

void TestKillSuite::runUntilTheShimKills(const QStringList& shim)
{
    install(m_mirror->baseUrl());
    QProcess process;
    start(process, Version2, shim);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
}

void TestKillSuite::rerunThatCannotFinish()
{
    QVERIFY(writeFile(m_install->path() + "/mirrors.ini", mirrorsIni({ { "m", "http://127.0.15.12:1" } }, 1)));
    QProcess again;
    start(again, Version2);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(m_install->path() + "/" + Journal), 30000);
    QTest::qWait(200);
    again.kill();
    again.waitForFinished(5000);
}

void TestKillSuite::expectExactly(int version)
{
    Tree now = scan(m_install->path());
    now.remove("_old_update");
    const QStringList d = diff(m_versions.value(version), now);
    QVERIFY2(d.isEmpty(), qPrintable(d.join(", ")));
    QVERIFY2(sessionDir().isEmpty(), qPrintable("session left: " + sessionDir()));
}

// A power cut in the rename batch, then a boot that empties the temporary
// directory (the session's downloads and record gone), then a run that cannot
// finish: the journal in the installation brings back version 1 whole. The
// user's own file named like a staged one is left alone.
void TestKillSuite::killInTheBatchThenRebootThenFailingRerun()
{
    install(m_mirror->baseUrl());
    QVERIFY(writeFile(m_install->path() + "/_new_notes.txt", "the user's"));
    QProcess process;
    start(process, Version2);
    QVERIFY(killWhen(process, [this]() { return journalOpen() && QFile::exists(m_install->path() + "/_old_f000.txt"); }, 0));

    QVERIFY(QDir(m_tmp).removeRecursively());
    QVERIFY(QDir().mkpath(m_tmp));
    rerunThatCannotFinish();
    Tree want = m_versions.value(Version1);
    want.insert("_new_notes.txt", Entry { "the user's", modeOf(m_install->path() + "/_new_notes.txt") });
    const QStringList d = diff(want, scan(m_install->path()));
    QVERIFY2(d.isEmpty(), qPrintable(d.join(", ")));
}

// Killed inside the large journal write of the rename batch, which leaves a
// torn last line; the rerun appends to that journal and is then cancelled:
// version 1 whole again, and the journal never became unreadable.
void TestKillSuite::tornJournalTailThenCanceledRerun()
{
    // The first large write names the staged files, the second is the batch.
    runUntilTheShimKills({ "JOURNALSHIM_TEAR_WRITE=2" });
    const QByteArray torn = readFile(m_install->path() + "/" + Journal);
    QVERIFY2(!torn.isEmpty() && !torn.endsWith('\n'), "the journal's last line is not torn");

    // Exit code 3: cancelled, after the rollback.
    QCOMPARE(rerun(Version2, 60000, { "JOURNALSHIM_CANCEL=1" }), 3);
    const QByteArray after = readFile(m_install->path() + "/" + Journal);
    QVERIFY2(after.isEmpty(), "the cancelled run left its journal");
    const QStringList d = diff(m_versions.value(Version1), scan(m_install->path()));
    QVERIFY2(d.isEmpty(), qPrintable(d.join(", ")));
}

// Killed after the first deletion of the delete step; the next run is of a
// version that does not delete those files itself: it finishes the deletions.
void TestKillSuite::killInTheDeleteStepThenAnotherVersion()
{
    runUntilTheShimKills({ "JOURNALSHIM_KILL_UNLINK=2" });
    QVERIFY(!QFile::exists(m_install->path() + "/only1/old.txt"));
    QVERIFY(QFile::exists(m_install->path() + "/only1/older.txt"));

    QCOMPARE(rerun(Version4), 0);
    expectExactly(Version4);
}

// Killed after the commit, before the clean-up: the session's downloads are
// still second names of the installed files. The client then writes one of
// them in place, and a rerun of the same version fetches it again from a
// mirror that sends wrong bytes, so the rerun fails: it never wrote through
// the session's name, and the client's own content is still there.
void TestKillSuite::killAfterTheCommitThenAFileChangedInPlace()
{
    runUntilTheShimKills({ "JOURNALSHIM_KILL_UNLINK=2" });
    QVERIFY(!sessionDir().isEmpty());
    const QString changed = m_install->path() + "/f000.txt";
    QFile file(changed);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.write("the client's own") == 16);
    file.close();

    // Version 2 as published, but f000.txt with other bytes of its size.
    const QString bad = m_work.path() + "/badmirror";
    QVERIFY(QDir().mkpath(bad));
    QCOMPARE(QProcess::execute("cp", { "-al", m_mirrorTree + "/" + QString::number(Version2), bad }), 0);
    QDirIterator it(bad, { "f000.txt" }, QDir::Files, QDirIterator::Subdirectories);
    QVERIFY(it.hasNext());
    const QString served = it.next();
    const qint64 size = QFileInfo(served).size();
    QVERIFY(QFile::remove(served));
    QVERIFY(writeFile(served, QByteArray(int(size), 'x')));
    NginxMirror badMirror("127.0.52.1");
    QVERIFY2(badMirror.start(bad), qPrintable(badMirror.errorString()));
    QVERIFY(writeFile(m_install->path() + "/mirrors.ini", mirrorsIni({ { "m", badMirror.baseUrl() } }, 1)));

    QProcess again;
    start(again, Version2);
    // The run ends there and its window waits for the user.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(m_install->path() + "/update.log").contains("Update cancelled"), 30000);
    again.kill();
    again.waitForFinished(5000);
    Tree want = m_versions.value(Version2);
    want.insert("f000.txt", Entry { "the client's own", 0644 });
    Tree now = scan(m_install->path());
    now.remove("_old_update");
    const QStringList d = diff(want, now);
    QVERIFY2(d.isEmpty(), qPrintable(d.join(", ")));
}

QTEST_GUILESS_MAIN(TestKillSuite)
#include "tst_killsuite.moc"
