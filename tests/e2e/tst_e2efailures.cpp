// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
// How the real `update` executable ends when a run cannot succeed: every
// unattended end by itself with its exit code and the reason in its log file,
// a release signed with another key, full disks under the temporary
// directory and the installation, an installation it cannot write to.
#include "testlib/nginxmirror.h"
#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"
#include "testlib/updaterinstallation.h"
#include "testlib/versionserviceprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString Type = "client_linux_x86";
const int Version = 2;
const QStringList Unattended = { "--nouser", Type, QString::number(Version), "2.0", "news" };
// Generous: the unattended flow waits 2 s before the run.
const int RunTimeoutMs = 60000;
// Error boxes of these runs close after one second.
const QByteArray QuickBoxes = "[update]\nunattendedBoxSeconds=1\n";

QMap<QString, QByteArray> version1()
{
    return {
        { "cvxclient_runscript.sh", UpdaterInstallation::startScript("1") },
        { "lib/libcvxcore.so.1", QByteArray(30000, '1') },
        { "data/readme.txt", "readme 1\n" },
        { "plugins/legacy/old.so", "dropped in version 2\n" },
        { "plugins/legacy/deeper/older.so", "dropped too\n" },
        { "plugins/kept.so", "kept\n" },
    };
}

ReleaseSpec release2(const QString& keyPath = QString())
{
    ReleaseSpec spec;
    spec.version = Version;
    spec.files = {
        { "cvxclient_runscript.sh", UpdaterInstallation::startScript("2") },
        { "lib/libcvxcore.so.1", noise(400000, 2) },
        { "data/readme.txt", "readme 2\n" },
        { "plugins/kept.so", "kept\n" },
    };
    spec.deletes = { "plugins/legacy/old.so", "plugins/legacy/deeper/older.so" };
    spec.keyPath = keyPath;
    return spec;
}

// The last line of the run's log file.
QString lastLogLine(const UpdaterInstallation& inst)
{
    const QStringList lines = QString::fromUtf8(readFile(inst.root() + "/update.log")).split('\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

bool makeKey(const QString& path)
{
    QProcess openssl;
    openssl.start("openssl", { "genrsa", "-out", path, "1024" });
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

// Requests for anything but the product ini and its signature.
QStringList payloadRequests(const NginxMirror& mirror)
{
    QStringList paths;
    // The product ini, the patch index and their signatures are what a run
    // reads to know what it would download.
    for (const QString& path : mirror.requestedPaths())
        if (!path.contains(Type + ".ini") && !path.contains(Type + ".patches.ini"))
            paths << path;
    return paths;
}

} // namespace

class TestE2eFailures : public QObject
{
    Q_OBJECT
private slots:
    void everyEndHasItsExitCode_data();
    void everyEndHasItsExitCode();
    void signalEndsARun_data();
    void signalEndsARun();
    void logFileKeepsTheLastRuns();
    void wrongKeyAsksEachMirrorTwice();
    void corruptSignatureIsRetried();
    void diskFull_data();
    void diskFull();
    void unwritableInstallationStopsBeforeDownloading();

private:
    // Version 1 installed, update.ini and the mirrors given.
    void prepare(UpdaterInstallation& inst, const QList<QPair<QString, QString>>& mirrors,
                 const QByteArray& updateIni = QuickBoxes);
};

void TestE2eFailures::prepare(UpdaterInstallation& inst, const QList<QPair<QString, QString>>& mirrors,
                              const QByteArray& updateIni)
{
    QVERIFY2(inst.isValid(), "cannot make the installation");
    QVERIFY(inst.writeTree(version1(), { "cvxclient_runscript.sh" }));
    QVERIFY(inst.writeUpdateIni(updateIni));
    if (!mirrors.isEmpty())
        QVERIFY(inst.writeMirrorsIni(mirrors));
}

// Each end of an unattended run, without anyone to answer a box: the exit
// code, the reason in the log and the outcome as the log file's last line.
void TestE2eFailures::everyEndHasItsExitCode_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");

    QTest::newRow("finished") << "finished" << Unattended << 0 << "Update successfully finished";
    QTest::newRow("up to date") << "uptodate" << Unattended << 0 << "Update successfully finished";
    QTest::newRow("read-only update.ini: one warning, still finished")
        << "readonlyini" << Unattended << 0 << "Warning: the session cannot be recorded in";
    QTest::newRow("refused command line") << "plain" << QStringList{ "--nouser", Type, "v2" } << 1
                                          << "Invalid version nr (v2)";
    QTest::newRow("no answer from the version service")
        << "noservice" << QStringList{ "--nouser" } << 1 << "No answer from 127.0.35.9 on UDP port 17384";
    QTest::newRow("no entry for the channel")
        << "nochannel" << QStringList{ "--nouser" } << 1 << "has no entry for the beta channel";
    QTest::newRow("mirrors.ini missing") << "nomirrors" << Unattended << 2 << "mirrors.ini is missing";
    QTest::newRow("mirror URL under the wrong key")
        << "urlkey" << Unattended << 2 << "Mirror \"Upper\" in mirrors.ini has no key \"url\"; key \"URL\"";
    QTest::newRow("no mirror has the release") << "missing" << Unattended << 2
                                               << "There are no (more) known working mirrors available";
}

void TestE2eFailures::everyEndHasItsExitCode()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);

    QTemporaryDir work;
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), release2(), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.35.1");
    if (scenario == "missing")
        mirror.setExtraServerConfig("location / { return 404; }");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));
    VersionServiceProcess service("127.0.35.2");
    QByteArray updateIni = QuickBoxes;
    if (scenario == "noservice") {
        updateIni += "server=127.0.35.9\n";
    } else if (scenario == "nochannel") {
        QVERIFY(service.start({ "--versions", "2#2.0", "--news", "n" }));
        updateIni += "server=127.0.35.2\n[Channel]\nbeta=1\n";
    }

    UpdaterInstallation inst;
    prepare(inst, scenario == "nomirrors" || scenario == "urlkey" ? QList<QPair<QString, QString>>()
                                                                  : QList<QPair<QString, QString>>{ { "Local", mirror.baseUrl() } },
            updateIni);
    if (scenario == "urlkey")
        QVERIFY(writeFile(inst.root() + "/mirrors.ini",
                          "[mirrors]\nsize=1\n1\\mirror=Upper\n[Upper]\nURL=" + mirror.baseUrl().toLatin1() + "\n"));
    std::unique_ptr<ReadOnlyDirectory> readOnlyIni;
    if (scenario == "readonlyini") {
        readOnlyIni.reset(new ReadOnlyDirectory(inst.root() + "/update.ini"));
        if (!readOnlyIni->mounted())
            QSKIP(qPrintable("a read-only bind mount is not possible here: " + readOnlyIni->reason()));
    }
    const UpdaterInstallation::Snapshot before = inst.clientFiles();
    if (scenario == "uptodate") {
        QVERIFY(inst.start(args));
        QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
        QCOMPARE(inst.exitCode(), 0);
    }

    QVERIFY(inst.start(args));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable("did not end by itself: " + inst.logText()));
    const QString log = inst.logText();
    QVERIFY2(inst.exitCode() == exitCode, qPrintable(QString("exit %1\n").arg(inst.exitCode()) + log));
    QVERIFY2(log.contains(reason), qPrintable(log));
    // The log file holds the same reason, and the outcome at its end.
    QVERIFY2(QString::fromUtf8(readFile(inst.root() + "/update.log")).contains(reason),
             qPrintable(readFile(inst.root() + "/update.log")));
    QVERIFY2(lastLogLine(inst).endsWith(QString("exit code %1").arg(exitCode)), qPrintable(lastLogLine(inst)));
    if (scenario == "noservice")
        QVERIFY2(log.contains("update.ini"), qPrintable(log));
    if (scenario == "readonlyini") {
        QCOMPARE(log.count(reason), 1);
        // The run still ends clean.
        QVERIFY2(inst.sessionDirs().isEmpty(), qPrintable(inst.sessionDirs().join(", ")));
    }

    if (exitCode == 0) {
        // The deletions emptied plugins/legacy and below; plugins still holds a file.
        QVERIFY(!QFileInfo::exists(inst.root() + "/plugins/legacy"));
        QVERIFY(QFileInfo::exists(inst.root() + "/plugins/kept.so"));
        QCOMPARE(readFile(inst.root() + "/data/readme.txt"), QByteArray("readme 2\n"));
    } else {
        QVERIFY2(inst.clientFiles() == before, qPrintable(describeDifference(inst.clientFiles(), before)));
        QVERIFY(inst.clientStarts().isEmpty());
    }
}

void TestE2eFailures::signalEndsARun_data()
{
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QStringList>("slowFiles");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("during the download: cancelled") << false << QStringList{"lib/libcvxcore.so.1"} << 3;
    // Each transfer takes the cancel; none may turn it into a failure.
    QTest::newRow("during two downloads at once: cancelled")
        << false << QStringList{"lib/libcvxcore.so.1", "lib/libcvxextra.so.1"} << 3;
    QTest::newRow("after the run failed: still failed") << true << QStringList{"lib/libcvxcore.so.1"} << 2;
}

// SIGTERM while a run is going cancels it (rolled back, exit 3); after a
// failed run, whose box waits, it keeps the failure's 2.
void TestE2eFailures::signalEndsARun()
{
    QFETCH(bool, failed);
    QFETCH(QStringList, slowFiles);
    QFETCH(int, exitCode);
    QTemporaryDir work;
    QString error;
    ReleaseSpec spec = release2();
    for (int i = 1; i < slowFiles.size(); ++i)
        spec.files.insert(slowFiles.at(i), noise(400000, 10 + i));
    const QString tree = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.35.3");
    mirror.setExtraServerConfig(failed ? "location / { return 404; }" : "limit_rate 20000;");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));

    UpdaterInstallation inst;
    // The box would wait a minute: the signal comes first.
    prepare(inst, { { "Local", mirror.baseUrl() } }, "[update]\n");
    const UpdaterInstallation::Snapshot before = inst.clientFiles();
    QVERIFY(inst.start(Unattended));
    if (failed) {
        QVERIFY2(inst.waitForLog("Update cancelled", RunTimeoutMs), qPrintable(inst.logText()));
    } else {
        for (const QString& name : slowFiles)
            QVERIFY2(inst.waitForLog("Downloading linux/" + name, RunTimeoutMs), qPrintable(inst.logText()));
    }
    QVERIFY(inst.isRunning());
    QVERIFY(inst.terminate());
    QVERIFY2(inst.exitCode() == exitCode, qPrintable(QString("exit %1\n").arg(inst.exitCode()) + inst.logText()));
    QVERIFY2(lastLogLine(inst).endsWith(QString("exit code %1").arg(exitCode)), qPrintable(lastLogLine(inst)));
    QVERIFY2(inst.clientFiles() == before, qPrintable(describeDifference(inst.clientFiles(), before)));
}

// Each run starts a fresh update.log; the four before it stay numbered.
void TestE2eFailures::logFileKeepsTheLastRuns()
{
    UpdaterInstallation inst;
    prepare(inst, {}, "[update]\nunattendedBoxSeconds=0\n");
    for (int run = 1; run <= 6; ++run) {
        QVERIFY(inst.start({ "--nouser", Type, QString("bad%1").arg(run) }));
        QVERIFY(inst.waitForExit(RunTimeoutMs));
        QCOMPARE(inst.exitCode(), 1);
    }
    for (int n = 0; n < 5; ++n) {
        const QString name = inst.root() + "/update.log" + (n == 0 ? QString() : "." + QString::number(n));
        const QString text = QString::fromUtf8(readFile(name));
        QVERIFY2(text.contains(QString("Invalid version nr (bad%1)").arg(6 - n)), qPrintable(name + ": " + text));
        QCOMPARE(text.count("Updater started"), 1);
    }
    QVERIFY(!QFileInfo::exists(inst.root() + "/update.log.5"));
}

// A release signed with another key: each mirror is asked twice, then the run
// stops saying so and naming the mirrors.
void TestE2eFailures::wrongKeyAsksEachMirrorTwice()
{
    QTemporaryDir work;
    const QString otherKey = work.path() + "/other.pem";
    QVERIFY(makeKey(otherKey));
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), release2(otherKey), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror first("127.0.35.11");
    QVERIFY2(first.start(tree), qPrintable(first.errorString()));
    NginxMirror second("127.0.35.12");
    QVERIFY2(second.start(tree), qPrintable(second.errorString()));

    UpdaterInstallation inst;
    prepare(inst, { { "First", first.baseUrl() }, { "Second", second.baseUrl() } });
    const UpdaterInstallation::Snapshot before = inst.clientFiles();
    QVERIFY(inst.start(Unattended));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    const QString log = inst.logText();
    QVERIFY2(inst.exitCode() == 2, qPrintable(log));
    QVERIFY2(log.contains("Version 2 is not signed with this updater's key")
                 && log.contains("every mirror asked (First, Second)"),
             qPrintable(log));
    const QString ini = "/2/" + Type + ".ini";
    for (const NginxMirror* mirror : { &first, &second }) {
        QVERIFY2(mirror->requestCount(ini) + mirror->requestCount(ini + ".sig") <= 4,
                 qPrintable(mirror->requestedPaths().join(", ")));
        QVERIFY(payloadRequests(*mirror).isEmpty());
    }
    QVERIFY(first.requestCount(ini) + second.requestCount(ini) <= 4);
    QVERIFY2(log.count("Could not verify the product ini file. Retrying") <= 3, qPrintable(log));
    QVERIFY2(inst.clientFiles() == before, qPrintable(describeDifference(inst.clientFiles(), before)));
}

// A ".sig" cut short is a damaged transfer, not a verdict on the release: the
// run goes on to the mirror with the whole file.
void TestE2eFailures::corruptSignatureIsRetried()
{
    QTemporaryDir work;
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), release2(), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    const QString cutTree = work.path() + "/cut";
    QProcess copy;
    copy.start("cp", { "-a", tree, cutTree });
    QVERIFY(copy.waitForFinished(30000) && copy.exitCode() == 0);
    const QString sig = cutTree + "/2/" + Type + ".ini.sig";
    QVERIFY(writeFile(sig, readFile(sig).left(100)));
    NginxMirror cut("127.0.35.13");
    QVERIFY2(cut.start(cutTree), qPrintable(cut.errorString()));
    NginxMirror whole("127.0.35.14");
    QVERIFY2(whole.start(tree), qPrintable(whole.errorString()));

    UpdaterInstallation inst;
    prepare(inst, { { "Cut", cut.baseUrl() }, { "Whole", whole.baseUrl() } });
    QVERIFY(inst.start(Unattended));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.exitCode() == 0, qPrintable(inst.logText()));
    QCOMPARE(readFile(inst.root() + "/data/readme.txt"), QByteArray("readme 2\n"));
}

void TestE2eFailures::diskFull_data()
{
    QTest::addColumn<bool>("installation");
    QTest::newRow("temporary directory") << false;
    QTest::newRow("installation") << true;
}

// A file system too small for the update stops the run before any download,
// naming the directory, what is needed and what is free; the installation
// stays as it was and no mirror is blamed.
void TestE2eFailures::diskFull()
{
    QFETCH(bool, installation);
    QTemporaryDir work;
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), release2(), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.35.21");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));

    UpdaterInstallation inst;
    QVERIFY(inst.isValid());
    const QString saved = work.path() + "/update";
    QVERIFY(QFile::copy(inst.exe(), saved));
    // Room for what is there and a little more, far below the margin.
    const int kiloBytes = installation ? int(QFileInfo(saved).size() / 1024) + 2048 : 2048;
    SmallFileSystem fs(installation ? inst.root() : inst.tempRoot(), kiloBytes);
    if (!fs.mounted())
        QSKIP(qPrintable("a small tmpfs cannot be mounted here (needs root and mount rights): " + fs.reason()));
    if (installation) {
        QVERIFY(QFile::copy(saved, inst.exe()));
        QVERIFY(QFile::setPermissions(inst.exe(), QFile::permissions(saved) | QFile::ExeOwner));
    }
    prepare(inst, { { "Local", mirror.baseUrl() } });
    const UpdaterInstallation::Snapshot before = inst.clientFiles();

    QVERIFY(inst.start(Unattended));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    const QString log = inst.logText();
    QVERIFY2(inst.exitCode() == 2, qPrintable(log));
    const QString directory = installation ? inst.root() : inst.tempRoot() + "/corvane_temp_";
    QVERIFY2(log.contains(QRegularExpression("Not enough free space in " + QRegularExpression::escape(directory)
                                             + "\\S*: the update needs \\d+\\.\\d MiB there .* only \\d+\\.\\d MiB are free")),
             qPrintable(log));
    QVERIFY2(!log.contains("failed too many times") && !log.contains("no (more) known working mirrors"),
             qPrintable(log));
    QVERIFY2(payloadRequests(mirror).isEmpty(), qPrintable(mirror.requestedPaths().join(", ")));
    QVERIFY2(inst.clientFiles() == before, qPrintable(describeDifference(inst.clientFiles(), before)));
}

// A directory of the installation that cannot be written (here a read-only
// mount, which stops root too) ends the run before anything is downloaded,
// with the system's reason.
void TestE2eFailures::unwritableInstallationStopsBeforeDownloading()
{
    QTemporaryDir work;
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), release2(), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.35.31");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));

    UpdaterInstallation inst;
    prepare(inst, { { "Local", mirror.baseUrl() } });
    const UpdaterInstallation::Snapshot before = inst.clientFiles();
    std::unique_ptr<ReadOnlyDirectory> readOnly(new ReadOnlyDirectory(inst.root() + "/lib"));
    if (!readOnly->mounted())
        QSKIP(qPrintable("a read-only bind mount is not possible here: " + readOnly->reason()));

    QVERIFY(inst.start(Unattended));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    const QString log = inst.logText();
    QVERIFY2(inst.exitCode() == 2, qPrintable(log));
    QVERIFY2(log.contains("Cannot write to " + inst.root() + "/lib: Read-only file system"), qPrintable(log));
    QVERIFY2(payloadRequests(mirror).isEmpty(), qPrintable(mirror.requestedPaths().join(", ")));
    // Compared writable again: a read-only mount shows its files without write permission.
    readOnly.reset();
    QVERIFY2(inst.clientFiles() == before, qPrintable(describeDifference(inst.clientFiles(), before)));
}

QTEST_MAIN(TestE2eFailures)
#include "tst_e2efailures.moc"
