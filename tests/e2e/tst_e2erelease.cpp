// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
// The real `update` executable against releases that are valid but not the
// ones it asked for (an older one, another version's signed files) and
// against an installation holding a FIFO where a release file belongs.
#include "testlib/nginxmirror.h"
#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"
#include "testlib/updaterinstallation.h"
#include "testlib/versionserviceprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

const QString Type = "client_linux_x86";
const int RunTimeoutMs = 90000;
const QStringList Executables = { "cvxclient_runscript.sh", "cvxclient_linux_x86" };

QMap<QString, QByteArray> release(int version)
{
    const QByteArray v = QByteArray::number(version);
    return {
        { "cvxclient_runscript.sh", UpdaterInstallation::startScript(v) },
        { "cvxclient_linux_x86", "client binary " + v + "\n" },
        { "data/readme.txt", "readme " + v + "\n" },
        { "data/same.txt", "the same in every version\n" },
    };
}

// Releases 1 and 2 in one mirror tree; empty after a failure (in *error).
QString makeReleases(const QString& work, QString* error)
{
    QString tree;
    for (int version : { 1, 2 }) {
        ReleaseSpec spec;
        spec.version = version;
        spec.files = release(version);
        tree = ReleaseBuilder::make(work, spec, error);
        if (tree.isEmpty())
            return QString();
    }
    return tree;
}

// The installed-release record of update.ini: "version channel", or empty.
QString installedRecord(const UpdaterInstallation& inst)
{
    QSettings settings(inst.root() + "/update.ini", QSettings::IniFormat);
    settings.beginGroup("installed");
    if (!settings.contains("version"))
        return QString();
    return settings.value("version").toString() + " " + settings.value("channel").toString();
}

QMap<QString, QByteArray> contentOf(const UpdaterInstallation::Snapshot& snapshot)
{
    QMap<QString, QByteArray> files;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it)
        files.insert(it.key(), it.value().content);
    return files;
}

// Everything below root that is neither a directory nor a regular file
// (reading it, as a snapshot does, could block).
QStringList specialFilesIn(const QString& root)
{
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISDIR(info.st_mode)
            && !S_ISREG(info.st_mode) && !S_ISSOCK(info.st_mode))
            found << QDir(root).relativeFilePath(path);
    }
    return found;
}

} // namespace

class TestE2eRelease : public QObject
{
    Q_OBJECT
private slots:
    void rollbackRefusedUnlessTheChannelChanged();
    void otherVersionsReleaseRefused();
    void fifoAtAReleasePathIsReplaced();
};

// Release 2 installed; the version service then names release 1, signed and
// complete on the mirror. Going back is refused until the user changes the
// channel.
void TestE2eRelease::rollbackRefusedUnlessTheChannelChanged()
{
    QTemporaryDir work;
    QString error;
    const QString tree = makeReleases(work.path(), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.34.1");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));
    VersionServiceProcess service("127.0.34.1");
    QVERIFY(service.start({ "--versions", "1#1.0,1#1.0 beta", "--news", "news" }));
    UpdaterInstallation inst;
    QVERIFY(inst.isValid());
    QVERIFY(inst.writeTree(release(1), Executables));
    // Nobody answers an unattended run's error box: it closes by itself.
    QVERIFY(inst.writeUpdateIni("[update]\nserver=127.0.34.1\nunattendedBoxSeconds=1\n"));
    QVERIFY(inst.writeMirrorsIni({ { "Local", mirror.baseUrl() } }));
    QVERIFY(inst.start({ "--nouser", Type, "2", "2.0", "news" }));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.exitCode() == 0, qPrintable(inst.logText()));
    QCOMPARE(contentOf(inst.clientFiles()), release(2));
    QCOMPARE(installedRecord(inst), QString("2 stable"));
    // The client is started detached once the window closed.
    QTRY_COMPARE_WITH_TIMEOUT(inst.clientStarts(), QStringList{ "started 2" }, 5000);

    // The reply "1#1.0": refused before anything is written.
    const UpdaterInstallation::Snapshot before = inst.clientFiles();
    const QByteArray updateIni = readFile(inst.root() + "/update.ini");
    const int requests = mirror.accessLog().size();
    QVERIFY(inst.start({ "--nouser" }));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.exitCode() == 1, qPrintable(QString("exit %1: %2").arg(inst.exitCode()).arg(inst.logText())));
    QVERIFY2(inst.logText().contains("Refusing to install version 1: version 2 is installed"),
             qPrintable(inst.logText()));
    QVERIFY2(inst.clientFiles() == before, qPrintable(describeDifference(inst.clientFiles(), before)));
    QCOMPARE(readFile(inst.root() + "/update.ini"), updateIni);
    QCOMPARE(mirror.accessLog().size(), requests);
    QVERIFY2(inst.sessionDirs().isEmpty(), qPrintable(inst.sessionDirs().join(", ")));
    QCOMPARE(inst.clientStarts(), QStringList{ "started 2" });
    QVERIFY(service.settledDatagrams().contains("17384 3300"));

    // The user moves to the beta channel, whose current release is 1.
    QVERIFY(inst.writeUpdateIni(updateIni + "[Channel]\nbeta=1\n"));
    QVERIFY(inst.start({ "--nouser" }));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.exitCode() == 0, qPrintable(inst.logText()));
    QVERIFY2(inst.logText().contains("The update channel changed since version 2 was installed"),
             qPrintable(inst.logText()));
    const QMap<QString, QByteArray> files = contentOf(inst.clientFiles());
    const QMap<QString, QByteArray> first = release(1);
    for (auto it = first.cbegin(); it != first.cend(); ++it)
        QVERIFY2(files.value(it.key()) == it.value(), qPrintable(it.key()));
    QCOMPARE(installedRecord(inst), QString("1 beta"));
    QTRY_COMPARE_WITH_TIMEOUT(inst.clientStarts(), (QStringList{ "started 2", "started 1" }), 5000);
}

// A mirror serves release 1's signed product ini, signature and files under
// /2/: every byte verifies, but it is not the release that was asked for.
void TestE2eRelease::otherVersionsReleaseRefused()
{
    QTemporaryDir work;
    ReleaseSpec spec;
    spec.version = 1;
    spec.files = release(1);
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    QVERIFY(QDir(tree).rename("1", "2"));
    NginxMirror mirror("127.0.34.2");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));

    UpdaterInstallation inst;
    QVERIFY(inst.isValid());
    QMap<QString, QByteArray> installed = release(1);
    installed["data/readme.txt"] = "changed locally\n";
    QVERIFY(inst.writeTree(installed, Executables));
    QVERIFY(inst.writeUpdateIni("[update]\nstreams=2\n"));
    QVERIFY(inst.writeMirrorsIni({ { "Local", mirror.baseUrl() } }));
    const UpdaterInstallation::Snapshot before = inst.clientFiles();

    QVERIFY(inst.start({ "--nouser", Type, "2", "2.0", "news" }));
    QVERIFY2(inst.waitForLog("Update cancelled", RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.logText().contains("Refusing the product ini: it is for version 1, not 2"),
             qPrintable(inst.logText()));
    QVERIFY2(inst.clientFiles() == before, qPrintable(describeDifference(inst.clientFiles(), before)));
    QCOMPARE(mirror.requestCount("/2/linux/data/readme.txt"), 0);
    QVERIFY(installedRecord(inst).isEmpty());
    QVERIFY(inst.clientStarts().isEmpty());
    QVERIFY(inst.terminate());
    QVERIFY2(inst.clientFiles() == before, qPrintable(describeDifference(inst.clientFiles(), before)));
}

// A FIFO where release 2 puts a file: never opened, replaced like any file
// that is out of date.
void TestE2eRelease::fifoAtAReleasePathIsReplaced()
{
    QTemporaryDir work;
    QString error;
    const QString tree = makeReleases(work.path(), &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.34.3");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));

    UpdaterInstallation inst;
    QVERIFY(inst.isValid());
    QMap<QString, QByteArray> installed = release(1);
    installed.remove("data/readme.txt");
    QVERIFY(inst.writeTree(installed, Executables));
    const QString fifo = inst.root() + "/data/readme.txt";
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0644) == 0);
    QVERIFY(inst.writeUpdateIni("[update]\nstreams=2\n"));
    QVERIFY(inst.writeMirrorsIni({ { "Local", mirror.baseUrl() } }));

    QVERIFY(inst.start({ "--nouser", Type, "2", "2.0", "news" }));
    QVERIFY2(inst.waitForExit(RunTimeoutMs), qPrintable(inst.logText()));
    QVERIFY2(inst.exitCode() == 0, qPrintable(inst.logText()));
    QVERIFY2(specialFilesIn(inst.root()).isEmpty(), qPrintable(specialFilesIn(inst.root()).join(", ")));
    QCOMPARE(contentOf(inst.clientFiles()), release(2));
    QTRY_COMPARE_WITH_TIMEOUT(inst.clientStarts(), QStringList{ "started 2" }, 5000);
}

QTEST_MAIN(TestE2eRelease)
#include "tst_e2erelease.moc"
