// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
// The real `update` killed mid-download and run again: the second run asks
// nginx only for the bytes the first one did not get.
#include "testlib/delayforwarder.h"
#include "testlib/nginxmirror.h"
#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"
#include "testlib/updaterinstallation.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString Type = "client_linux_x86";
const int Version = 2;
const int RunTimeoutMs = 90000;
// At the link's 6 MiB per second the 24 MiB file takes about four seconds, which leaves time to
// kill the first run partway through.
const qint64 BigSize = 24 * 1024 * 1024;
// The link is slow enough that the kill lands inside the big file.
const qint64 LinkRate = 6 * 1024 * 1024;
// The kill comes once more than 8 MiB, a third of the file, have passed the link, so the resume
// offset lies well away from both the start and the end.
const qint64 KillAfter = 8 * 1024 * 1024;
// This is matched exactly against the first field of each nginx transfer log line.
const QString BigPath = "/2/linux/data/big.bin";

} // namespace

class TestE2eResume : public QObject
{
    Q_OBJECT
private slots:
    void killAndRerunFetchesOnlyTheRest();
};

void TestE2eResume::killAndRerunFetchesOnlyTheRest()
{
    const QByteArray big = noise(BigSize, 46);
    QTemporaryDir work;
    ReleaseSpec release;
    release.version = Version;
    release.files = { { "cvxclient_runscript.sh", UpdaterInstallation::startScript("2") }, { "data/big.bin", big } };
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), release, &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror nginx("127.0.46.10");
    QVERIFY2(nginx.start(tree), qPrintable(nginx.errorString()));
    // The updater's mirror URL points at this forwarder instead of at nginx, so bytesDown counts
    // every byte that reached the updater.
    DelayForwarder link("127.0.46.11", 1, LinkRate);
    const quint16 port = link.addRoute(nginx.address(), nginx.port());
    QVERIFY(port != 0);
    QVERIFY2(link.start(), qPrintable(link.errorString()));

    UpdaterInstallation inst;
    QVERIFY2(inst.isValid(), "cannot make the installation");
    // The installed big.bin differs from release 2's, so the run has to download it.
    QVERIFY(inst.writeTree({ { "cvxclient_runscript.sh", UpdaterInstallation::startScript("1") },
                             { "data/big.bin", "version 1\n" } },
                           { "cvxclient_runscript.sh" }));
    QVERIFY(inst.writeUpdateIni("[update]\nstreams=6\n"));
    QVERIFY(inst.writeMirrorsIni({ { "Local", QStringLiteral("http://%1:%2").arg(link.address()).arg(port) } }));

    const QStringList args = { "--nouser", Type, QString::number(Version), "2.0", "news" };
    QVERIFY(inst.start(args));
    // The wait also ends if the updater exits early; the next check then fails and prints the log
    // instead of timing out.
    QTRY_VERIFY2_WITH_TIMEOUT(link.bytesDown() > KillAfter || !inst.isRunning(), "the download did not start", 60000);
    QVERIFY2(inst.isRunning(), qPrintable(inst.logText()));
    inst.kill();
    // This is read after the kill, so it covers everything delivered to the first run; a correct
    // resume offset cannot be larger.
    const qint64 deliveredBeforeKill = link.bytesDown();

    QVERIFY(inst.start(args));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.exitCode() == 0, qPrintable(inst.logText()));
    QVERIFY(inst.clientFiles().value("data/big.bin").content == big);

    // The first run's request, then one for the rest.
    QStringList answers;
    qint64 lastSent = 0;
    // Each line has four space-separated fields: path, status, bytes sent and requested range ("-"
    // for none). Only big.bin lines are kept, and lastSent ends up holding the last one's count.
    for (const QString& line : nginx.transferLog()) {
        const QStringList fields = line.split(' ');
        if (fields.size() == 4 && fields.at(0) == BigPath) {
            answers.append(fields.at(1) + " " + fields.at(3));
            lastSent = fields.at(2).toLongLong();
        }
    }
    QCOMPARE(answers.size(), 2);
    QCOMPARE(answers.at(0), QStringLiteral("200 -"));
    QVERIFY2(answers.at(1).startsWith("206 bytes="), qPrintable(answers.at(1)));
    // mid(10) drops "206 bytes=" and chopped(1) drops the trailing "-", so "206 bytes=9000000-"
    // gives 9000000.
    const qint64 resumedAt = answers.at(1).mid(10).chopped(1).toLongLong();
    QVERIFY2(resumedAt > 0 && resumedAt <= deliveredBeforeKill,
             qPrintable(QStringLiteral("%1 of %2").arg(resumedAt).arg(deliveredBeforeKill)));
    // The ranged reply must carry the rest of the file; for a resume at 9000000 it must be
    // 16165824 to 16166848 bytes.
    QVERIFY2(lastSent >= BigSize - resumedAt && lastSent <= BigSize - resumedAt + 1024,
             qPrintable(QString::number(lastSent)));
    // What the first run had in flight (socket and reply buffers) is sent
    // again, but nowhere near the whole file twice.
    const qint64 total = nginx.bytesSent(BigPath);
    qInfo("%lld bytes delivered before the kill, resumed at %lld, %lld bytes sent in all for a file of %lld",
          deliveredBeforeKill, resumedAt, total, BigSize);
    // The limit is 36 MiB.
    QVERIFY2(total < BigSize + BigSize / 2,
             qPrintable(QStringLiteral("%1 bytes for a file of %2").arg(total).arg(BigSize)));
}

QTEST_MAIN(TestE2eResume)
#include "tst_e2eresume.moc"
