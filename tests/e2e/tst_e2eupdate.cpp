// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
// The real `update` executable updating a temporary installation, unattended,
// from real mirrors (nginx) and the reference version service on loopback.
#include "config/configuration.h"
#include "testlib/nginxmirror.h"
#include "testlib/releasebuilder.h"
#include "testlib/testca.h"
#include "testlib/testfiles.h"
#include "testlib/testhttpserver.h"
#include "testlib/updaterinstallation.h"
#include "testlib/versionserviceprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString Type = "client_linux_x86";
const int Version = 2;
// Generous: the unattended flow alone waits 2 s before and 1 s after the run.
const int RunTimeoutMs = 90000;

QByteArray filler(const QByteArray& seed, int size)
{
    QByteArray data;
    data.reserve(size + 64);
    QByteArray block = seed;
    while (data.size() < size) {
        block = QCryptographicHash::hash(block, QCryptographicHash::Sha256).toHex();
        data += block;
    }
    data.truncate(size);
    return data;
}

// Version 1 as installed, version 2 as released: changed, added, compressed,
// deleted, unchanged files, an executable and a special file.
QMap<QString, QByteArray> version1()
{
    return {
        { "cvxclient_runscript.sh", UpdaterInstallation::startScript("1") },
        { "cvxclient_linux_x86", "client binary 1\n" },
        { "libQtGui.so.4", "gui library 1\n" },
        { "lib/libcvxcore.so.1", filler("core 1", 40000) },
        { "data/readme.txt", "readme 1\n" },
        { "data/old.txt", "version 2 no longer ships this\n" },
        { "data/same.txt", "the same in both versions\n" },
        { "data/maps/world.dat", filler("map 1", 600000) },
    };
}
const QStringList Executables = { "cvxclient_runscript.sh", "cvxclient_linux_x86" };

QMap<QString, QByteArray> version2()
{
    return {
        { "cvxclient_runscript.sh", UpdaterInstallation::startScript("2") },
        { "cvxclient_linux_x86", "client binary 2\n" },
        { "libQtGui.so.4", "gui library 2\n" },
        // Grown from version 1's: both come as patches.
        { "lib/libcvxcore.so.1", filler("core 1", 40000) + filler("core 2", 10000) },
        { "data/readme.txt", "readme 2\n" },
        { "data/same.txt", "the same in both versions\n" },
        { "data/new/added.txt", "new in version 2\n" },
        { "data/maps/world.dat", filler("map 1", 600000) + filler("map 2", 100000) },
    };
}

ReleaseSpec release2()
{
    ReleaseSpec spec;
    spec.version = Version;
    spec.files = version2();
    spec.compress = { "data/maps/*" };
    spec.deletes = { "data/old.txt" };
    spec.changelog = "Version 2\n";
    return spec;
}

// Signs `file` into file.sig with the openssl command line.
bool opensslSign(const QString& file, const QString& key, const QStringList& padding)
{
    QProcess openssl;
    openssl.start("openssl", QStringList{ "dgst", "-sha1" } + padding
                      + QStringList{ "-sign", key, "-out", file + ".sig", file });
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
        && openssl.exitCode() == 0;
}

const QStringList PssSalt8 = { "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8" };

bool makeKey(const QString& path)
{
    QProcess openssl;
    openssl.start("openssl", { "genrsa", "-out", path, "1024" });
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

} // namespace

class TestE2eUpdate : public QObject
{
    Q_OBJECT
private slots:
    void cleanUpdate_data();
    void cleanUpdate();
    void mirrorFaults();
    void asksNoNameServer();
    void refusals_data();
    void refusals();
    void versionFromTheService();

private:
    // Installs version 1 and points it at the given mirrors.
    void prepare(UpdaterInstallation& inst, const QList<QPair<QString, QString>>& mirrors,
                 const QByteArray& updateIni = "[update]\nstreams=6\n");
    // The installation after a successful update to version 2 (before the
    // next start removes the special file's backup).
    void verifyVersion2(UpdaterInstallation& inst, bool specialBackupLeft);
};

void TestE2eUpdate::prepare(UpdaterInstallation& inst, const QList<QPair<QString, QString>>& mirrors,
                            const QByteArray& updateIni)
{
    QVERIFY2(inst.isValid(), "cannot make the installation");
    QVERIFY(inst.writeTree(version1(), Executables));
    QVERIFY(inst.writeUpdateIni(updateIni));
    QVERIFY(inst.writeMirrorsIni(mirrors));
}

void TestE2eUpdate::verifyVersion2(UpdaterInstallation& inst, bool specialBackupLeft)
{
    const UpdaterInstallation::Snapshot files = inst.clientFiles();
    QMap<QString, QByteArray> expected = version2();
    if (specialBackupLeft)
        expected.insert("_old_libQtGui.so.4", version1().value("libQtGui.so.4"));
    QMap<QString, QByteArray> actual;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        actual.insert(it.key(), it.value().content);
    QVERIFY2(actual.keys() == expected.keys(),
             qPrintable(QStringList(actual.keys()).join(", ") + " != " + QStringList(expected.keys()).join(", ")));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(actual.value(it.key()) == it.value(), qPrintable("content of " + it.key()));
    for (const QString& executable : Executables)
        QVERIFY2(files.value(executable).permissions & QFile::ExeOwner, qPrintable(executable + " not executable"));
    QVERIFY2(inst.sessionRecordKeys().isEmpty(), qPrintable(inst.sessionRecordKeys().join(", ")));
    QVERIFY2(inst.sessionDirs().isEmpty(), qPrintable(inst.sessionDirs().join(", ")));
}

void TestE2eUpdate::cleanUpdate_data()
{
    QTest::addColumn<bool>("https");
    QTest::newRow("http") << false;
    // As most mirrors are today: HTTP/2 by ALPN.
    QTest::newRow("https, the publisher's CA in cafile") << true;
}

void TestE2eUpdate::cleanUpdate()
{
    QFETCH(bool, https);
    QTemporaryDir work;
    QString error;
    // With patches from version 1 beside the whole files.
    QVERIFY(ReleaseBuilder::writeTree(work.path() + "/source-1", version1()));
    ReleaseSpec spec = release2();
    spec.patchesFrom = { 1 };
    const QString tree = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.16.1");
    // Only where used: a CA and a server key are two RSA key generations.
    std::unique_ptr<TestCa> ca(https ? new TestCa : nullptr);
    if (ca)
        QVERIFY2(mirror.enableTls(*ca, "mirror"), qPrintable(ca->errorString()));
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));

    UpdaterInstallation inst;
    prepare(inst, { { "Local", mirror.baseUrl() } });
    if (ca)
        QVERIFY(writeFile(inst.root() + "/mirrors.ini",
                          mirrorsIniEntries({ { "Local", mirror.baseUrl(),
                                                ca->cafileSetting() } })));
    QVERIFY(inst.start({ "--nouser", Type, QString::number(Version), "2.0", "news" }));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.exitCode() == 0, qPrintable(inst.logText()));
    QVERIFY2(inst.log().contains("Update successfully finished"), qPrintable(inst.logText()));
    verifyVersion2(inst, true);
    for (const char* patched : { "lib/libcvxcore.so.1", "data/maps/world.dat" })
        QVERIFY2(inst.log().contains(QStringLiteral("Patched ") + QLatin1String(patched)), qPrintable(inst.logText()));
    QCOMPARE(mirror.requestCount("/2/linux/lib/libcvxcore.so.1"), 0);
    QCOMPARE(mirror.requestCount("/2/linux/data/maps/world.dat.gz"), 0);
    if (https)
        QVERIFY2(mirror.accessLog().last().endsWith("HTTP/2.0"), qPrintable(mirror.accessLog().last()));
    // The client is started detached once the window closed.
    QTRY_COMPARE_WITH_TIMEOUT(inst.clientStarts(), QStringList{ "started 2" }, 5000);
    QVERIFY2(inst.filesOutside().isEmpty(), qPrintable(inst.filesOutside().join(", ")));

    // The next start removes the special file's backup; the installation is
    // up to date, so nothing is downloaded but the product ini and its signature.
    const int requestsBefore = mirror.accessLog().size();
    QVERIFY(inst.start({ "--nouser", Type, QString::number(Version), "2.0", "news" }));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QCOMPARE(inst.exitCode(), 0);
    verifyVersion2(inst, false);
    QCOMPARE(mirror.accessLog().size() - requestsBefore, 2);
}

void TestE2eUpdate::mirrorFaults()
{
    QTemporaryDir work;
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), release2(), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));

    NginxMirror good("127.0.16.11");
    QVERIFY2(good.start(tree), qPrintable(good.errorString()));
    NginxMirror missing("127.0.16.12");
    missing.setExtraServerConfig("location / { return 404; }");
    QVERIFY2(missing.start(tree), qPrintable(missing.errorString()));
    // A copy whose payload files are damaged; the product ini stays intact,
    // so only the checksum step can tell.
    const QString corruptTree = work.path() + "/corrupt";
    QVERIFY(QDir().mkpath(corruptTree));
    QProcess copy;
    copy.start("cp", { "-a", tree + "/.", corruptTree });
    QVERIFY(copy.waitForFinished(30000) && copy.exitCode() == 0);
    const QString section = corruptTree + "/" + QString::number(Version) + "/linux/";
    for (const QString& file : QStringList{ "data/readme.txt", "lib/libcvxcore.so.1", "cvxclient_linux_x86",
                                 "libQtGui.so.4", "data/new/added.txt" }) {
        QByteArray content = readFile(section + file);
        QVERIFY2(!content.isEmpty(), qPrintable(section + file));
        content[0] = char(content[0] ^ 0x20);
        QVERIFY(writeFile(section + file, content));
    }
    NginxMirror corrupt("127.0.16.13");
    QVERIFY2(corrupt.start(corruptTree), qPrintable(corrupt.errorString()));
    // Headers, then silence: only the stall detection ends these transfers.
    TestHttpServer stalled;
    QVERIFY(stalled.listen(QHostAddress("127.0.16.14")));
    const QString prefix = "/" + QString::number(Version) + "/";
    for (const QString& file : QStringList{ Type + ".ini", Type + ".ini.sig" })
        stalled.setRoute(prefix + file, TestHttpServer::Route::stall(0, 4096));
    const QString sectionPath = prefix + "linux/";
    for (const QString& file : QStringList{ "cvxclient_runscript.sh", "cvxclient_linux_x86", "libQtGui.so.4",
                                 "lib/libcvxcore.so.1", "data/readme.txt", "data/new/added.txt",
                                 "data/maps/world.dat.gz" })
        stalled.setRoute(sectionPath + file, TestHttpServer::Route::stall(10, 100000));

    UpdaterInstallation inst;
    const QList<QPair<QString, QString>> mirrors{ { "Good", good.baseUrl() },
                                                  { "Missing", missing.baseUrl() },
                                                  { "Corrupt", corrupt.baseUrl() },
                                                  { "Stalled", stalled.baseUrl() } };
    prepare(inst, mirrors);
    // One connection each: with more, a random pick left a mirror without
    // work one run in ten, and its fault never showed.
    QVERIFY(writeFile(inst.root() + "/mirrors.ini", mirrorsIni(mirrors, -1, 1)));
    QVERIFY(inst.start({ "--nouser", Type, QString::number(Version), "2.0", "news" }));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    const QString log = inst.logText();
    QVERIFY2(inst.exitCode() == 0, qPrintable(log));
    verifyVersion2(inst, true);
    // Every mirror got work at the start (one connection each), so each fault shows.
    QVERIFY2(log.contains(missing.baseUrl()) && log.contains(" returned 404"), qPrintable(log));
    QVERIFY2(log.contains(QRegularExpression("md5 sum for \\S+ failed, invalidating mirror and retrying")),
             qPrintable(log));
    QVERIFY2(log.contains(QRegularExpression("file \\S+ timed out on mirror Stalled")), qPrintable(log));
}

// An update server given as an address is used as written: nothing of a
// whole run goes to the name server (a reverse lookup would have).
void TestE2eUpdate::asksNoNameServer()
{
    QTemporaryDir work;
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), release2(), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.16.51");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));
    UpdaterInstallation inst;
    prepare(inst, { { "Local", mirror.baseUrl() } });

    // Every socket the updater connects or sends on, children included.
    const QString trace = work.path() + "/trace";
    QProcess run;
    QProcessEnvironment env = inst.environment();
    // The leak checker stops the process's threads by ptrace, which strace holds.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(inst.top() + "/home");
    run.start("strace", { "-f", "-qq", "-e", "trace=connect,sendto,sendmsg,sendmmsg", "-o", trace, inst.exe(),
                          "--nouser", Type, QString::number(Version), "2.0", "news" });
    QVERIFY2(run.waitForFinished(RunTimeoutMs), "strace or the updater did not end");
    QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());
    verifyVersion2(inst, true);
    const QStringList calls = QString::fromUtf8(readFile(trace)).split('\n');
    QVERIFY2(calls.filter("127.0.16.51").size() > 0, "the trace shows no request to the mirror");
    const QStringList nameServer = calls.filter("htons(53)");
    QVERIFY2(nameServer.isEmpty(), qPrintable(nameServer.join('\n')));
}

void TestE2eUpdate::refusals_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("signature PKCS#1 v1.5") << "pkcs1";
    QTest::newRow("signature PSS salt 20") << "salt20";
    QTest::newRow("signature by another key") << "otherkey";
    QTest::newRow("product ini with an invalid line") << "invalidline";
    QTest::newRow("unpacked name leaving the installation") << "escape";
}

// A refused release ends the run cancelled before any installed file is touched.
void TestE2eUpdate::refusals()
{
    QFETCH(QString, fault);
    QTemporaryDir work;
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), release2(), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    const QString ini = tree + "/" + QString::number(Version) + "/" + Type + ".ini";
    const QString demoKey = ReleaseBuilder::demoPrivateKey();

    if (fault == "pkcs1") {
        QVERIFY(opensslSign(ini, demoKey, {}));
    } else if (fault == "salt20") {
        QVERIFY(opensslSign(ini, demoKey, { "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:20" }));
    } else if (fault == "otherkey") {
        const QString other = work.path() + "/other.pem";
        QVERIFY(makeKey(other));
        QVERIFY(opensslSign(ini, other, PssSalt8));
    } else {
        QByteArray text = readFile(ini);
        QVERIFY(text.contains("[linux]"));
        QByteArray line;
        if (fault == "invalidline") {
            line = "data/broken.txt=only-one-field\n";
        } else {
            // A real compressed file whose unpacked name climbs out of the installation.
            const QByteArray gz = readFile(tree + "/" + QString::number(Version) + "/linux/data/maps/world.dat.gz");
            const QByteArray plain = version2().value("data/maps/world.dat");
            QVERIFY(!gz.isEmpty());
            QVERIFY(writeFile(tree + "/" + QString::number(Version) + "/linux/data/maps/escape.gz", gz));
            line = "data/maps/escape.gz=" + md5Of(gz).toLatin1() + "::" + QByteArray::number(gz.size()) + "::"
                + md5Of(plain).toLatin1() + "::" + QByteArray::number(plain.size()) + "::../../escaped.txt\n";
        }
        text.replace("[linux]\n", "[linux]\n" + line);
        QVERIFY(writeFile(ini, text));
        QVERIFY(opensslSign(ini, demoKey, PssSalt8));
    }

    NginxMirror mirror("127.0.16.21");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));
    UpdaterInstallation inst;
    // Nobody answers an unattended run's boxes: each closes by itself.
    prepare(inst, { { "Local", mirror.baseUrl() } }, "[update]\nstreams=6\nunattendedBoxSeconds=1\n");
    const UpdaterInstallation::Snapshot before = inst.clientFiles();

    QVERIFY(inst.start({ "--nouser", Type, QString::number(Version), "2.0", "news" }));
    QVERIFY2(inst.waitForLog("Update cancelled", RunTimeoutMs), qPrintable(inst.logText()));
    // The run ends by itself, and its exit code says it failed.
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QCOMPARE(inst.exitCode(), 2);
    QVERIFY2(inst.clientFiles() == before, qPrintable(describeDifference(inst.clientFiles(), before)));
    const UpdaterInstallation::Snapshot after = inst.clientFiles();
    QVERIFY2(after == before, qPrintable(describeDifference(after, before)));
    QVERIFY2(inst.filesOutside().isEmpty(), qPrintable(inst.filesOutside().join(", ")));
    QVERIFY(!QFileInfo::exists(inst.top() + "/escaped.txt"));
    QVERIFY(inst.clientStarts().isEmpty());
    // The session is kept for a later attempt.
    QCOMPARE(inst.sessionDirs().size(), 1);
    if (fault.contains("key") || fault == "pkcs1" || fault == "salt20")
        QVERIFY2(inst.logText().contains("Could not verify the product ini file. Aborting"), qPrintable(inst.logText()));

}

void TestE2eUpdate::versionFromTheService()
{
    QTemporaryDir work;
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), release2(), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.16.31");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));
    // Only the beta entry names a release the mirror has.
    VersionServiceProcess service("127.0.16.31");
    QVERIFY(service.start({ "--versions", "7#1.0,2#2.0 beta,9#3.0", "--news", "Corvane 2 beta is out" }));

    UpdaterInstallation inst;
    prepare(inst, { { "Local", mirror.baseUrl() } },
            "[update]\nserver=127.0.16.31\n[Channel]\nbeta=1\n");
    QVERIFY(inst.start({ "--nouser" }));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.exitCode() == 0, qPrintable(inst.logText()));
    verifyVersion2(inst, true);
    // The banner lookup talks to the same host on its own port, at its own time.
    const QStringList versionPort = service.settledDatagrams().filter(QRegularExpression("^17384 "));
    QCOMPARE(versionPort, (QStringList{ "17384 3300", "17384 2a00" }));
    QCOMPARE(mirror.requestCount("/7/" + Type + ".ini"), 0);
    QCOMPARE(mirror.requestCount("/2/" + Type + ".ini"), 1);
}

QTEST_MAIN(TestE2eUpdate)
#include "tst_e2eupdate.moc"
