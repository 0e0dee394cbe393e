// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/configuration.h"
#include "engine/makedownloadreplacelisttaskspecification.h"
#include "testlib/signalrecorder.h"
#include "testlib/testfiles.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The product ini is read from the temporary directory under this name plus ".ini".
const char* const kClientType = "client_test";

// Installed files must lie below the updater's own directory, so each test
// gets a fresh directory there and names its files through that prefix.
struct Fixture
{
    // installDir is the app root while install is a unique directory under the application
    // directory; installed(key(...)) points into install when those two directories coincide.
    Fixture()
        : install(QCoreApplication::applicationDirPath() + "/inst-XXXXXX")
    {
        // The unique directory's own name, which key() puts in front of every test file.
        prefix = QFileInfo(install.path()).fileName();
        context.installDir = Configuration::getAppRootPath();
        context.tempDir = temp.path();
        context.clientType = kClientType;
    }

    // A failed temporary directory makes the test fail early instead of writing to an unexpected
    // place.
    bool valid() const { return install.isValid() && temp.isValid(); }
    QString installed(const QString& key) const { return Configuration::getAppRootPath() + "/" + key; }
    QString tempCopy(const QString& key) const { return temp.path() + "/" + key; }
    QString key(const QString& name) const { return prefix + "/" + name; }
    // Writes the product ini exactly where the task reads it: tempDir/client_test.ini.
    bool writeIni(const QByteArray& text) const { return writeFile(temp.path() + "/" + kClientType + ".ini", text); }

    // Removed with the fixture, taking every installed test file with it.
    QTemporaryDir install;
    QTemporaryDir temp;
    QString prefix;
    TaskContext context;
};

// A task run to its end: its lines ("t message ...", "t finished") in order,
// and its progress values.
struct Run
{
    // Lines recorded under the tag "t", with the progress lines left out.
    QStringList log;
    // Every value passed by updateProgress, kept unrounded so exact equality can be tested.
    QList<qreal> progress;
    TaskState state = TaskState::Idle;
};

Run runTask(MakeDownloadReplaceListTaskSpecification& task)
{
    Run run;
    // Records the task's signals as lines tagged "t".
    SignalRecorder recorder;
    recorder.watch(&task, "t");
    // Exact values, not the log's printed ones.
    QObject::connect(&task, &TaskSpecification::updateProgress, &recorder,
                     [&run](qreal value) { run.progress.append(value); });
    task.execute();
    // After 10 s the log gains "timed out", so a log comparison fails visibly instead of the test
    // hanging.
    if (!QTest::qWaitFor([&] { return task.state() != TaskState::Running; }, 10000))
        recorder.log.append("timed out");
    run.log = recorder.withoutProgress();
    run.state = task.state();
    return run;
}

// The task lives only for the call; its results stay in specs, which the caller owns.
Run build(Fixture& fixture, FileSpecifications& specs, double weight = 1.0)
{
    MakeDownloadReplaceListTaskSpecification task(fixture.context, specs, nullptr, weight);
    return runTask(task);
}

QStringList replaceNames(const FileSpecifications& specs)
{
    QStringList names;
    for (const FileReplaceSpecification& r : specs.replaceList)
        names.append(r.fileName);
    return names;
}

QStringList downloadNames(const FileSpecifications& specs)
{
    QStringList names;
    for (const FileDownloadSpecification& d : specs.downloadList)
        names.append(d.fileName);
    return names;
}

// Pre-filled lists that a failing run must leave untouched and a successful run replaces.
FileSpecifications sentinelSpecs()
{
    FileSpecifications specs;
    specs.downloadList.append(FileDownloadSpecification{"old", "old/d.bin", "00", 1});
    specs.replaceList.append(FileReplaceSpecification{"old", "old/r.bin", "", 0, ""});
    specs.deleteList.append("old/x.bin");
    return specs;
}

void verifySentinel(const FileSpecifications& specs)
{
    // Each list still holds exactly its one sentinel entry.
    QCOMPARE(downloadNames(specs), QStringList{"old/d.bin"});
    QCOMPARE(replaceNames(specs), QStringList{"old/r.bin"});
    QCOMPARE(specs.deleteList, QStringList{"old/x.bin"});
}

} // namespace

// Runs MakeDownloadReplaceListTaskSpecification over hand-written product inis and files under the
// fixture's directories, checking the three lists it publishes, its messages and its progress.
class TestMakeDownloadReplaceList : public QObject
{
    Q_OBJECT
private slots:
    void comparison_data();
    void comparison();
    void recordFields();
    void sectionsInReaderOrder();
    void deleteSection_data();
    void deleteSection();
    void onlyDeleteSectionSucceeds();
    void invalidLineStops_data();
    void invalidLineStops();
    void escapingPathOrHugeSizeStops_data();
    void escapingPathOrHugeSizeStops();
    void shipAndDelete_data();
    void shipAndDelete();
    void releaseKeys_data();
    void releaseKeys();
    void onlyRegularFilesAreRead_data();
    void onlyRegularFilesAreRead();
    void largestSizeIsKept();
    void emptyProductIni_data();
    void emptyProductIni();
    void progressReachesOneExactly();
    void parallelChecksKeepTheOrder();
    void rerunReplacesLists();
};

// Installed and temporary contents: a null array means "no such file".
void TestMakeDownloadReplaceList::comparison_data()
{
    // compressed picks a five-field line; installedAtKey places the installed file under the
    // listed key instead of the unpacked name; upperCaseSums writes the sums in upper case.
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<QByteArray>("installedContent");
    QTest::addColumn<bool>("installedAtKey");
    QTest::addColumn<QByteArray>("tempContent");
    QTest::addColumn<bool>("upperCaseSums");
    QTest::addColumn<bool>("inReplace");
    QTest::addColumn<bool>("inDownload");

    const QByteArray none;
    const QByteArray stored("stored bytes of the release file");
    const QByteArray unpacked("unpacked bytes of the release file");
    const QByteArray other("something else");

    // The installed file matches its sum, so the file appears on neither list.
    QTest::newRow("up to date") << false << stored << false << none << false << false << false;
    QTest::newRow("up to date, upper-case sum") << false << stored << false << none << true << false << false;
    QTest::newRow("missing") << false << none << false << none << false << true << true;
    QTest::newRow("differing") << false << other << false << none << false << true << true;
    // An empty file is present but its sum differs, so it is replaced and fetched.
    QTest::newRow("empty installed file") << false << QByteArray("") << false << none << false << true << true;
    // A temporary copy matching the listed sum is replaced from without a new download.
    QTest::newRow("temporary copy reused") << false << other << false << stored << false << true << false;
    QTest::newRow("temporary copy reused, missing") << false << none << false << stored << false << true << false;
    QTest::newRow("temporary copy stale") << false << other << false << other << false << true << true;
    // For a compressed entry the installed file is compared with the unpacked sum.
    QTest::newRow("compressed up to date") << true << unpacked << false << none << false << false << false;
    QTest::newRow("compressed up to date, upper-case") << true << unpacked << false << none << true << false << false;
    // Holding the compressed bytes does not count as up to date.
    QTest::newRow("compressed installed holds stored bytes") << true << stored << false << none << false << true << true;
    // The installed file is looked for under the unpacked name; one only at the listed key is not
    // found.
    QTest::newRow("compressed looked up under unpacked name") << true << unpacked << true << none << false << true << true;
    QTest::newRow("compressed temporary copy reused") << true << other << false << stored << false << true << false;
    // The temporary copy must match the stored sum, so unpacked bytes there are fetched again.
    QTest::newRow("compressed temporary copy unpacked") << true << none << false << unpacked << false << true << true;
}

void TestMakeDownloadReplaceList::comparison()
{
    QFETCH(bool, compressed);
    QFETCH(QByteArray, installedContent);
    QFETCH(bool, installedAtKey);
    QFETCH(QByteArray, tempContent);
    QFETCH(bool, upperCaseSums);
    QFETCH(bool, inReplace);
    QFETCH(bool, inDownload);

    Fixture fx;
    QVERIFY(fx.valid());
    const QByteArray stored("stored bytes of the release file");
    const QByteArray unpacked("unpacked bytes of the release file");
    // Compressed entries are keyed by their name on the mirror, with the unpacked name given in
    // the fifth field.
    const QString key = fx.key(compressed ? "gz/plugins/libx.so.gz" : "plugins/libx.so");
    const QString unpackedName = fx.key("plugins/libx.so");
    // Upper-case sums check that sums are compared regardless of case.
    auto sum = [&](const QByteArray& data) { return upperCaseSums ? md5Of(data).toUpper() : md5Of(data); };

    // stored is 32 bytes and unpacked 34, so an uncompressed line reads "<sum>::32" and a
    // compressed one appends "::<sum>::34::<unpacked name>".
    QString line = sum(stored) + "::" + QString::number(stored.size());
    if (compressed)
        line += "::" + sum(unpacked) + "::" + QString::number(unpacked.size()) + "::" + unpackedName;
    QVERIFY(fx.writeIni("[bin]\n" + key.toUtf8() + "=" + line.toUtf8() + "\n"));

    if (!installedContent.isNull()) {
        // Installed files go under the unpacked name unless the row places them at the listed key.
        const QString path = fx.installed(installedAtKey ? key : unpackedName);
        QVERIFY2(writeFile(path, installedContent), qPrintable(path));
    }
    if (!tempContent.isNull())
        QVERIFY2(writeFile(fx.tempCopy(key), tempContent), qPrintable(fx.tempCopy(key)));

    FileSpecifications specs;
    const Run run = build(fx, specs);
    QCOMPARE(run.state, TaskState::Finished);
    // A passing run logs only its opening message and the finish.
    QCOMPARE(run.log, QStringList({"t message Compiling download and replace list", "t finished"}));
    QCOMPARE(replaceNames(specs), inReplace ? QStringList{key} : QStringList());
    QCOMPARE(downloadNames(specs), inDownload ? QStringList{key} : QStringList());
    QVERIFY(specs.deleteList.isEmpty());
    // The builder only reads: nothing was created or removed on disk.
    QCOMPARE(QFileInfo::exists(fx.tempCopy(key)), !tempContent.isNull());
}

void TestMakeDownloadReplaceList::recordFields()
{
    Fixture fx;
    QVERIFY(fx.valid());
    const QString plain = fx.key("readme.txt");
    const QString packed = fx.key("data/big.pak.gz");
    const QString unpackedName = fx.key("unpacked/big,pak");
    const QString separatorOnly = fx.key("empty.bin");
    const QString notNumbers = fx.key("odd.bin");
    // The plain entry's size is over 2^32; the empty entry is only the separator; the odd one has
    // a non-numeric size and five fields with an empty unpacked name.
    QVERIFY(fx.writeIni("[files_linux]\n"
                        + plain.toUtf8() + "=aaaabbbbccccddddeeeeffff00001111::5000000000\n"
                        + packed.toUtf8() + "=0123456789abcdef0123456789abcdef::12::fedcba9876543210fedcba9876543210::34::"
                        + unpackedName.toUtf8() + "\n"
                        + separatorOnly.toUtf8() + "=::\n"
                        + notNumbers.toUtf8() + "=abc::12x::::nope::\n"));

    FileSpecifications specs;
    const Run run = build(fx, specs);
    QCOMPARE(run.state, TaskState::Finished);

    // QSettings sorts the keys of a section.
    QCOMPARE(replaceNames(specs), QStringList({packed, separatorOnly, notNumbers, plain}));
    QCOMPARE(downloadNames(specs), QStringList({packed, separatorOnly, notNumbers, plain}));
    for (const FileReplaceSpecification& r : specs.replaceList)
        QCOMPARE(r.dir, QString("files_linux"));

    // A compressed entry gives the replace record the unpacked sum, size and name, and the
    // download record the stored ones.
    const FileReplaceSpecification& rPacked = specs.replaceList.at(0);
    QCOMPARE(rPacked.md5, QString("fedcba9876543210fedcba9876543210"));
    QCOMPARE(rPacked.size, qint64(34));
    QCOMPARE(rPacked.unzipFileName, unpackedName);
    QVERIFY(rPacked.hasUnzip());
    const FileDownloadSpecification& dPacked = specs.downloadList.at(0);
    QCOMPARE(dPacked.dir, QString("files_linux"));
    QCOMPARE(dPacked.md5, QString("0123456789abcdef0123456789abcdef"));
    QCOMPARE(dPacked.size, qint64(12));

    // "::" yields an empty sum and a size of 0.
    const FileReplaceSpecification& rEmpty = specs.replaceList.at(1);
    QVERIFY(rEmpty.md5.isEmpty());
    QVERIFY(!rEmpty.hasUnzip());
    QVERIFY(specs.downloadList.at(1).md5.isEmpty());
    QCOMPARE(specs.downloadList.at(1).size, qint64(0));

    // A 5-field line with an empty unpacked name is an uncompressed entry.
    const FileReplaceSpecification& rOdd = specs.replaceList.at(2);
    QVERIFY(!rOdd.hasUnzip());
    // "12x" is not a number and reads as 0.
    QCOMPARE(rOdd.size, qint64(0));
    QCOMPARE(specs.downloadList.at(2).size, qint64(0));
    QCOMPARE(specs.downloadList.at(2).md5, QString("abc"));

    // A size beyond 32 bits survives intact on the download record.
    QCOMPARE(specs.downloadList.at(3).size, qint64(5000000000LL));
    // For an uncompressed entry the size is carried only by the download record; the replace
    // record keeps 0.
    QCOMPARE(specs.replaceList.at(3).size, qint64(0));
    QVERIFY(specs.replaceList.at(3).unzipFileName.isEmpty());
}

void TestMakeDownloadReplaceList::sectionsInReaderOrder()
{
    Fixture fx;
    QVERIFY(fx.valid());
    const QString a = fx.key("a.bin");
    const QString b = fx.key("sub/dir/b.bin");
    const QString c = fx.key("c.bin");
    // A key outside any section is not a file entry and appears on no list.
    QVERIFY(fx.writeIni("topLevel=ignored::1\n"
                        "[zeta]\n" + a.toUtf8() + "=::\n"
                        "[alpha]\n" + b.toUtf8() + "=::\n" + c.toUtf8() + "=::\n"));
    FileSpecifications specs;
    const Run run = build(fx, specs);
    QCOMPARE(run.state, TaskState::Finished);
    QStringList dirs;
    for (const FileDownloadSpecification& d : specs.downloadList)
        dirs.append(d.dir + ":" + d.fileName);
    // Sections and keys come back sorted: alpha before zeta, and within alpha the c key before the
    // sub directory.
    QCOMPARE(dirs, QStringList({"alpha:" + c, "alpha:" + b, "zeta:" + a}));
}

void TestMakeDownloadReplaceList::deleteSection_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("listed");
    // Each row puts a different kind of entry at the listed path before the run.
    QTest::newRow("installed file") << "file" << true;
    QTest::newRow("installed directory") << "dir" << true;
    // A dangling link still counts as present, so its target need not exist for it to be listed.
    QTest::newRow("dangling symlink") << "symlink" << true;
    QTest::newRow("not installed") << "none" << false;
}

void TestMakeDownloadReplaceList::deleteSection()
{
    QFETCH(QString, kind);
    QFETCH(bool, listed);
    Fixture fx;
    QVERIFY(fx.valid());
    const QString key = fx.key("old/plugin.so");
    const QString path = fx.installed(key);
    if (kind == "file")
        QVERIFY2(writeFile(path, "x"), qPrintable(path));
    else if (kind == "dir")
        QVERIFY2(QDir().mkpath(path), qPrintable(path));
    else if (kind == "symlink")
        QVERIFY2(QDir().mkpath(QFileInfo(path).path()) && QFile::link(path + ".missing", path), qPrintable(path));

    // "Delete" is an ordinary section: only the exact name lists deletions.
    const QString other = fx.key("x.bin");
    QVERIFY(fx.writeIni("[delete]\n" + key.toUtf8() + "=\n[Delete]\n" + other.toUtf8() + "=::\n"));
    FileSpecifications specs;
    QCOMPARE(build(fx, specs).state, TaskState::Finished);
    // Only what is present is listed for deletion; the capitalised section's key is treated as a
    // file to download.
    QCOMPARE(specs.deleteList, listed ? QStringList{key} : QStringList());
    QCOMPARE(downloadNames(specs), QStringList{other});
}

void TestMakeDownloadReplaceList::onlyDeleteSectionSucceeds()
{
    Fixture fx;
    QVERIFY(fx.valid());
    const QString gone = fx.key("gone.txt");
    // The file to delete is not installed, and the value after "=" is not used.
    QVERIFY(fx.writeIni("[delete]\n" + gone.toUtf8() + "=1\n"));
    FileSpecifications specs = sentinelSpecs();
    const Run run = build(fx, specs);
    // Delete keys alone make a successful run.
    QCOMPARE(run.log, QStringList({"t message Compiling download and replace list", "t finished"}));
    // Success replaces the sentinel lists, even with empty ones.
    QVERIFY(specs.deleteList.isEmpty());
    QVERIFY(specs.replaceList.isEmpty());
    QVERIFY(specs.downloadList.isEmpty());
}

void TestMakeDownloadReplaceList::invalidLineStops_data()
{
    QTest::addColumn<QByteArray>("line");
    // Only two-field and five-field lines are valid; every row here has another count.
    QTest::newRow("three fields") << QByteArray("aa::1::bb");
    QTest::newRow("one field") << QByteArray("aa");
    QTest::newRow("four fields") << QByteArray("aa::1::bb::2");
    QTest::newRow("six fields") << QByteArray("aa::1::bb::2::c::d");
    // Single colons do not separate fields, leaving one field.
    QTest::newRow("single colons") << QByteArray("aa:1");
}

void TestMakeDownloadReplaceList::invalidLineStops()
{
    QFETCH(QByteArray, line);
    Fixture fx;
    QVERIFY(fx.valid());
    // The bad key sorts after a valid one in its section, and another section follows.
    QVERIFY(fx.writeIni("[broken]\n" + fx.key("a.bin").toUtf8() + "=::\n" + fx.key("b.bin").toUtf8() + "=" + line
                        + "\n[later]\n" + fx.key("c.bin").toUtf8() + "=::\n"));
    FileSpecifications specs = sentinelSpecs();
    const Run run = build(fx, specs);
    // The run is canceled with a warning naming the section, and the sentinel lists stay as they
    // were.
    QCOMPARE(run.state, TaskState::ErrorCanceled);
    QCOMPARE(run.log, QStringList({"t message Compiling download and replace list",
                                   "t message Warning: product ini contains invalid line in section broken",
                                   "t canceled"}));
    verifySentinel(specs);
}

// Keys, unpacked names and delete keys are joined below the installation and
// the temporary directory; sizes must fit a signed 64-bit count. A line that
// breaks either stops the run before anything is published. "@" stands for
// the test's own prefix below the installation.
void TestMakeDownloadReplaceList::escapingPathOrHugeSizeStops_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("key leaves the installation") << QByteArray("files") << QByteArray("../../x=::");
    QTest::newRow("key leaves below a directory") << QByteArray("files") << QByteArray("@/../../x=::");
    // QSettings percent-decodes keys, so the check must apply to the decoded form.
    QTest::newRow("key decoded to ..") << QByteArray("files") << QByteArray("%2E%2E/%2E%2E/x=::");
    QTest::newRow("key decoded to .. alone") << QByteArray("files") << QByteArray("%2E%2E=::");
    QTest::newRow("key absolute") << QByteArray("files") << QByteArray("/tmp/corvane-escape=::");
    QTest::newRow("key decoded to an absolute path") << QByteArray("files") << QByteArray("%2Ftmp%2Fcorvane-escape=::");
    // "." resolves to the installation root itself.
    QTest::newRow("key names the directory itself") << QByteArray("files") << QByteArray(".=::");
    QTest::newRow("unpacked name leaves the installation")
        << QByteArray("files") << QByteArray("@/p.gz=aa::1::bb::2::../../x");
    QTest::newRow("unpacked name absolute") << QByteArray("files") << QByteArray("@/p.gz=aa::1::bb::2::/tmp/x");
    // After the prefix is filled in, the unpacked name climbs above the installation.
    QTest::newRow("unpacked name with a .. inside")
        << QByteArray("files") << QByteArray("@/p.gz=aa::1::bb::2::@/../../../x");
    QTest::newRow("delete key leaves the installation") << QByteArray("delete") << QByteArray("../../x=");
    QTest::newRow("delete key decoded to ..") << QByteArray("delete") << QByteArray("%2E%2E%2F%2E%2E%2Fx=");
    QTest::newRow("delete key absolute") << QByteArray("delete") << QByteArray("%2Ftmp=");
    QTest::newRow("delete key names the installation") << QByteArray("delete") << QByteArray(".=");
    // The updater's own journal lives there.
    QTest::newRow("key in the state directory") << QByteArray("files")
                                                << QByteArray(".corvane_update/rollback.journal=::");
    QTest::newRow("unpacked name in the state directory")
        << QByteArray("files") << QByteArray("@/p.gz=aa::1::bb::2::.corvane_update/x");
    QTest::newRow("delete key in the state directory") << QByteArray("delete")
                                                       << QByteArray(".corvane_update/rollback.journal=");
    QTest::newRow("key is the run's lock") << QByteArray("files") << QByteArray("update.lock=::");
    QTest::newRow("delete key is a run log") << QByteArray("delete") << QByteArray("update.log.1=");
    // One above the largest signed 64-bit value, 9223372036854775807.
    QTest::newRow("size 2^63 turns negative") << QByteArray("files") << QByteArray("@/s.bin=aa::9223372036854775808");
    QTest::newRow("size 2^64-1 turns negative") << QByteArray("files") << QByteArray("@/s.bin=aa::18446744073709551615");
    // Too long to fit in 64 bits at all.
    QTest::newRow("size beyond 64 bits") << QByteArray("files") << QByteArray("@/s.bin=aa::123456789012345678901234");
    // The settings reader reads "x/" as "x": a second entry for the same path.
    QTest::newRow("key with a trailing /") << QByteArray("files") << QByteArray("@/x.txt/=::");
    QTest::newRow("key decoded to a trailing /") << QByteArray("files") << QByteArray("@/x.txt%2F=::");
    QTest::newRow("unpacked name with a trailing /")
        << QByteArray("files") << QByteArray("@/p.gz=aa::1::bb::2::@/p/");
    QTest::newRow("delete key with a trailing /") << QByteArray("delete") << QByteArray("@/old/=");
    // The same limit holds for the unpacked size in the fourth field.
    QTest::newRow("unpacked size 2^63 turns negative")
        << QByteArray("files") << QByteArray("@/s.gz=aa::1::bb::9223372036854775808::@/s");
}

void TestMakeDownloadReplaceList::escapingPathOrHugeSizeStops()
{
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, line);
    Fixture fx;
    QVERIFY(fx.valid());
    // "@" becomes this fixture's prefix so valid-looking rows land inside the test directory.
    line.replace("@", fx.prefix.toUtf8());
    // A valid line sorts before the bad one, and another section follows.
    QVERIFY(fx.writeIni("[" + section + "]\n" + line + "\n" + fx.key("0.bin").toUtf8() + "=::\n"
                        + "[later]\n" + fx.key("c.bin").toUtf8() + "=::\n"));
    FileSpecifications specs = sentinelSpecs();
    const Run run = build(fx, specs);
    // Every row ends the same way: canceled, a warning naming the section, and the sentinel lists
    // untouched.
    QCOMPARE(run.state, TaskState::ErrorCanceled);
    QCOMPARE(run.log, QStringList({"t message Compiling download and replace list",
                                   "t message Warning: product ini contains invalid line in section " + section,
                                   "t canceled"}));
    verifySentinel(specs);
}

// A release that installs a path and deletes it again is contradictory: it
// would report success with the file gone. "@" stands for the test's prefix.
void TestMakeDownloadReplaceList::shipAndDelete_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("refused");
    // Each row gives the ini and the delete key expected in the refusal, or an empty string if the
    // run must finish.
    QTest::newRow("plain file") << QByteArray("[bin]\n@/a.txt=::\n[delete]\n@/a.txt=\n") << "@/a.txt";
    QTest::newRow("compressed file under its installed name")
        << QByteArray("[bin]\n@/lib/x.so.gz=aa::1::bb::2::@/lib/x.so\n[delete]\n@/lib/x.so=\n") << "@/lib/x.so";
    // The doubled slash still names the installed file; the refusal quotes the key as written.
    QTest::newRow("written with a double slash") << QByteArray("[bin]\n@/d/a.txt=::\n[delete]\n@/d//a.txt=\n")
                                                 << "@/d//a.txt";
    // zeta sorts after delete, so the clash is found whichever section is read first.
    QTest::newRow("section sorted after delete") << QByteArray("[zeta]\n@/a.txt=::\n[delete]\n@/a.txt=\n")
                                                 << "@/a.txt";
    // Deleting the name a compressed file has on the mirror is no contradiction.
    QTest::newRow("compressed file's mirror name") << QByteArray("[bin]\n@/x.gz=aa::1::bb::2::@/x\n[delete]\n@/x.gz=\n")
                                                   << "";
    // Different paths: no clash.
    QTest::newRow("another file") << QByteArray("[bin]\n@/a.txt=::\n[delete]\n@/b.txt=\n") << "";
}

void TestMakeDownloadReplaceList::shipAndDelete()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, refused);
    Fixture fx;
    QVERIFY(fx.valid());
    ini.replace("@", fx.prefix.toUtf8());
    refused.replace("@", fx.prefix);
    QVERIFY(fx.writeIni(ini));
    FileSpecifications specs = sentinelSpecs();
    const Run run = build(fx, specs);
    // Rows without a refusal only need the run to finish.
    if (refused.isEmpty()) {
        QCOMPARE(run.state, TaskState::Finished);
        return;
    }
    QCOMPARE(run.state, TaskState::ErrorCanceled);
    QCOMPARE(run.log, QStringList({"t message Compiling download and replace list",
                                   "t message Warning: product ini installs " + refused
                                       + " and also lists it under delete",
                                   "t canceled"}));
    verifySentinel(specs);
}

// The keys outside any section name the release; a file served for another
// release or client type is refused before any file is looked at.
void TestMakeDownloadReplaceList::releaseKeys_data()
{
    // header goes before the file section; signedVersion is what the lists must carry when the run
    // finishes.
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<int>("signedVersion");
    // With no release keys the run proceeds and signedVersion stays 0.
    QTest::newRow("none (older releases)") << QByteArray() << "" << 0;
    QTest::newRow("both match") << QByteArray("version=7\ntype=client_test\n") << "" << 7;
    QTest::newRow("version alone") << QByteArray("version=7\n") << "" << 7;
    // A type alone passes but sets no version.
    QTest::newRow("type alone") << QByteArray("type=client_test\n") << "" << 0;
    // Top-level keys and a General section are the same to QSettings.
    QTest::newRow("in a General section") << QByteArray("[General]\nversion=7\n") << "" << 7;
    QTest::newRow("older version") << QByteArray("version=6\ntype=client_test\n")
                                   << "Refusing the product ini: it is for version 6, not 7" << 0;
    QTest::newRow("newer version") << QByteArray("version=8\n") << "Refusing the product ini: it is for version 8, not 7"
                                   << 0;
    // Anything other than the expected number is refused, and the message echoes the raw text.
    QTest::newRow("version not a number") << QByteArray("version=7a\n")
                                          << "Refusing the product ini: it is for version 7a, not 7" << 0;
    QTest::newRow("version empty") << QByteArray("version=\n") << "Refusing the product ini: it is for version , not 7"
                                   << 0;
    QTest::newRow("other type") << QByteArray("version=7\ntype=client_other\n")
                                << "Refusing the product ini: it is for client type client_other, not client_test" << 0;
    // The client type is compared with case.
    QTest::newRow("type differing in case") << QByteArray("type=Client_test\n")
                                            << "Refusing the product ini: it is for client type Client_test, not client_test"
                                            << 0;
}

void TestMakeDownloadReplaceList::releaseKeys()
{
    QFETCH(QByteArray, header);
    QFETCH(QString, refusal);
    QFETCH(int, signedVersion);
    Fixture fx;
    QVERIFY(fx.valid());
    // The version the ini's own version key must match.
    fx.context.clientVersion = 7;
    const QString key = fx.key("a.bin");
    QVERIFY(fx.writeIni(header + "[bin]\n" + key.toUtf8() + "=::\n"));
    const QString ini = fx.tempCopy(QString(kClientType) + ".ini");
    // The signature content does not matter; the file exists only to see whether a refusal removes
    // it.
    QVERIFY(writeFile(ini + ".sig", "signature"));
    FileSpecifications specs = sentinelSpecs();
    const Run run = build(fx, specs);
    if (!refusal.isEmpty()) {
        QCOMPARE(run.state, TaskState::ErrorCanceled);
        QCOMPARE(run.log, QStringList({"t message Compiling download and replace list", "t message " + refusal,
                                       "t canceled"}));
        verifySentinel(specs);
        // A refused ini does not set the version.
        QCOMPARE(specs.signedVersion, 0);
        // Not reused by the next attempt, which fetches both afresh.
        QVERIFY(!QFileInfo::exists(ini));
        QVERIFY(!QFileInfo::exists(ini + ".sig"));
        return;
    }
    QCOMPARE(run.state, TaskState::Finished);
    // An accepted ini and its signature stay for later steps.
    QVERIFY(QFileInfo::exists(ini) && QFileInfo::exists(ini + ".sig"));
    QCOMPARE(downloadNames(specs), QStringList{key});
    QCOMPARE(specs.signedVersion, signedVersion);
}

// Only regular files are ever opened for hashing: a FIFO at a release path
// used to block the run for good, a link to a device read it without end.
// Anything else is out of date and is replaced.
void TestMakeDownloadReplaceList::onlyRegularFilesAreRead_data()
{
    QTest::addColumn<QString>("installedKind");
    QTest::addColumn<QString>("tempKind");
    QTest::addColumn<bool>("emptySum");
    QTest::addColumn<bool>("inReplace");
    QTest::addColumn<bool>("inDownload");
    QTest::newRow("installed FIFO") << "fifo" << "none" << false << true << true;
    QTest::newRow("installed FIFO, empty sum") << "fifo" << "none" << true << true << true;
    QTest::newRow("installed link to a FIFO") << "fifolink" << "none" << false << true << true;
    QTest::newRow("installed link to /dev/zero") << "devzero" << "none" << false << true << true;
    QTest::newRow("temporary copy a FIFO") << "none" << "fifo" << false << true << true;
    QTest::newRow("temporary copy a FIFO, empty sum") << "none" << "fifo" << true << true << true;
    // A link to a regular file is followed and hashed, and matches.
    QTest::newRow("installed link to a regular file") << "filelink" << "none" << false << false << false;
}

void TestMakeDownloadReplaceList::onlyRegularFilesAreRead()
{
    QFETCH(QString, installedKind);
    QFETCH(QString, tempKind);
    QFETCH(bool, emptySum);
    QFETCH(bool, inReplace);
    QFETCH(bool, inDownload);
    Fixture fx;
    QVERIFY(fx.valid());
    const QByteArray content("release content");
    const QString key = fx.key("sub/file.bin");
    const QString installed = fx.installed(key);
    const QString temp = fx.tempCopy(key);
    QVERIFY(QDir().mkpath(QFileInfo(installed).path()) && QDir().mkpath(QFileInfo(temp).path()));
    QStringList fifos;
    // Creates at path a FIFO, a link to a FIFO kept in temp, a link to /dev/zero, or a link to a
    // regular file; "none" creates nothing.
    const auto make = [&](const QString& kind, const QString& path) {
        // Numbering by the FIFOs made so far keeps each name unique.
        const QString fifo = fx.temp.path() + "/fifo-" + QString::number(fifos.size());
        if (kind == "fifo" || kind == "fifolink") {
            const QString at = kind == "fifo" ? path : fifo;
            if (::mkfifo(QFile::encodeName(at).constData(), 0600) != 0)
                return false;
            fifos << at;
            // For "fifolink" the FIFO alone is not enough; the link must be made too.
            return kind == "fifo" || QFile::link(fifo, path);
        }
        if (kind == "devzero")
            return QFile::link("/dev/zero", path);
        if (kind == "filelink")
            return writeFile(path + ".real", content) && QFile::link(path + ".real", path);
        return true;
    };
    QVERIFY(make(installedKind, installed));
    QVERIFY(make(tempKind, temp));
    // An empty sum gives the line "::<size>".
    const QString sum = emptySum ? QString() : md5Of(content);
    QVERIFY(fx.writeIni("[bin]\n" + key.toUtf8() + "=" + sum.toUtf8() + "::" + QByteArray::number(content.size())
                        + "\n"));

    FileSpecifications specs;
    MakeDownloadReplaceListTaskSpecification task(fx.context, specs, nullptr, 1.0);
    const Run run = runTask(task);
    // A reader stuck in open() is let go, so that a failure ends the test
    // instead of hanging the process.
    for (const QString& fifo : std::as_const(fifos)) {
        // A nonblocking write-only open of a FIFO fails when no reader has it open; success means
        // the run left a reader inside open(), which this open releases.
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        QVERIFY2(fd < 0, qPrintable("a reader has " + fifo + " open"));
    }
    QCOMPARE(run.state, TaskState::Finished);
    QCOMPARE(replaceNames(specs), inReplace ? QStringList{key} : QStringList());
    QCOMPARE(downloadNames(specs), inDownload ? QStringList{key} : QStringList());
    // The run must not have hit the 10 s limit.
    QVERIFY2(!run.log.contains("timed out"), qPrintable(run.log.join("; ")));
}

void TestMakeDownloadReplaceList::largestSizeIsKept()
{
    Fixture fx;
    QVERIFY(fx.valid());
    QVERIFY(fx.writeIni("[files]\n" + fx.key("s.gz").toUtf8()
                        + "=aa::9223372036854775807::bb::+42::" + fx.key("s").toUtf8() + "\n"));
    FileSpecifications specs;
    QCOMPARE(build(fx, specs).state, TaskState::Finished);
    QCOMPARE(specs.downloadList.size(), 1);
    QCOMPARE(specs.downloadList.at(0).size, std::numeric_limits<qint64>::max());
    QCOMPARE(specs.replaceList.at(0).size, qint64(42));
}

void TestMakeDownloadReplaceList::emptyProductIni_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("exists");
    // A missing file and one with no entries end the run alike.
    QTest::newRow("missing") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray("") << true;
    QTest::newRow("sections without keys") << QByteArray("[bin]\n[delete]\n") << true;
    // Keys outside sections name the release, not files, so this ini lists none.
    QTest::newRow("keys outside sections only") << QByteArray("a.bin=::\n") << true;
}

void TestMakeDownloadReplaceList::emptyProductIni()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);
    Fixture fx;
    QVERIFY(fx.valid());
    if (exists)
        QVERIFY(fx.writeIni(content));
    FileSpecifications specs = sentinelSpecs();
    const Run run = build(fx, specs);
    // No files is an error, and the sentinel lists stay.
    QCOMPARE(run.state, TaskState::ErrorCanceled);
    QCOMPARE(run.log, QStringList({"t message Compiling download and replace list",
                                   "t message No files in product ini", "t canceled"}));
    verifySentinel(specs);
}

void TestMakeDownloadReplaceList::progressReachesOneExactly()
{
    Fixture fx;
    QVERIFY(fx.valid());
    // Seven keys: 1/7 steps do not add up to 1.0 exactly in floating point.
    QByteArray ini = "[delete]\n";
    for (int i = 0; i < 3; ++i)
        ini += fx.key(QString("d%1").arg(i)).toUtf8() + "=\n";
    ini += "[bin]\n";
    for (int i = 0; i < 4; ++i)
        ini += fx.key(QString("f%1").arg(i)).toUtf8() + "=::\n";
    QVERIFY(fx.writeIni(ini));
    FileSpecifications specs;
    // A weight of 0.5 scales every reported value into 0..0.5.
    const Run run = build(fx, specs, 0.5);
    QCOMPARE(run.state, TaskState::Finished);
    QList<qreal> expected;
    for (int k = 1; k <= 7; ++k)
        expected.append(qreal(k) / 7 * 0.5);
    expected.append(0.5); // finish()
    QCOMPARE(run.progress.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(run.progress.at(i), expected.at(i));
    // QCOMPARE on reals is fuzzy, so the last key's value is checked with == to be exactly the
    // weight.
    QVERIFY(run.progress.at(6) == 0.5);
}

// The files are hashed on several threads; the lists must still follow the
// product ini, and the progress must still step once per key up to 1.0.
void TestMakeDownloadReplaceList::parallelChecksKeepTheOrder()
{
    Fixture fx;
    QVERIFY(fx.valid());
    QStringList expectedReplace, expectedDownload, expectedDelete;
    QByteArray ini;
    int keys = 0;
    // 150 keys in each of three sections, 450 in all, in the order the reader returns them.
    for (const char* section : {"alpha", "delete", "zeta"}) {
        ini += "[" + QByteArray(section) + "]\n";
        for (int i = 0; i < 150; ++i, ++keys) {
            const QString key = fx.key(QString("%1/f%2.bin").arg(section).arg(i, 3, 10, QChar('0')));
            // Sizes vary so that the threads finish out of order.
            const QByteArray content = QByteArray::number(i).repeated(1 + (i * 7919) % 5000);
            if (QByteArray(section) == "delete") {
                ini += key.toUtf8() + "=\n";
                // Every third delete key is installed, and only those are listed.
                if (i % 3 == 0) {
                    QVERIFY(writeFile(fx.installed(key), content));
                    expectedDelete << key;
                }
                continue;
            }
            ini += key.toUtf8() + "=" + md5Of(content).toUtf8() + "::" + QByteArray::number(content.size()) + "\n";
            // Four cases in turn: up to date, outdated, reusable temporary copy, broken temporary
            // copy.
            switch (i % 4) {
            case 0: // up to date
                QVERIFY(writeFile(fx.installed(key), content));
                break;
            case 1: // outdated, no temporary copy
                QVERIFY(writeFile(fx.installed(key), "old"));
                expectedReplace << key;
                expectedDownload << key;
                break;
            case 2: // missing, downloaded before
                QVERIFY(writeFile(fx.tempCopy(key), content));
                expectedReplace << key;
                break;
            default: // missing, a broken temporary copy
                QVERIFY(writeFile(fx.tempCopy(key), "broken"));
                expectedReplace << key;
                expectedDownload << key;
                break;
            }
        }
    }
    QVERIFY(fx.writeIni(ini));
    FileSpecifications specs;
    const Run run = build(fx, specs);
    QCOMPARE(run.state, TaskState::Finished);
    QCOMPARE(replaceNames(specs), expectedReplace);
    QCOMPARE(downloadNames(specs), expectedDownload);
    QCOMPARE(specs.deleteList, expectedDelete);
    // One progress value per key, plus the one finish() sends.
    QCOMPARE(run.progress.size(), keys + 1);
    for (int k = 1; k <= keys; ++k)
        QCOMPARE(run.progress.at(k - 1), qreal(k) / keys);
    // The last key's value must be exactly 1.0, not merely close.
    QVERIFY(run.progress.at(keys - 1) == 1.0);
}

void TestMakeDownloadReplaceList::rerunReplacesLists()
{
    Fixture fx;
    QVERIFY(fx.valid());
    const QByteArray content("payload");
    const QString key = fx.key("f.bin");
    // "payload" is 7 bytes, matching the listed size.
    QVERIFY(fx.writeIni("[bin]\n" + key.toUtf8() + "=" + md5Of(content).toUtf8() + "::7\n"));

    FileSpecifications specs;
    MakeDownloadReplaceListTaskSpecification task(fx.context, specs, nullptr, 1.0);
    QCOMPARE(runTask(task).state, TaskState::Finished);
    QCOMPARE(replaceNames(specs), QStringList{key});

    // Installed meanwhile: the second run lists nothing instead of appending.
    QVERIFY(writeFile(fx.installed(key), content));
    // reset() is needed before the same task can run again.
    task.reset();
    QCOMPARE(runTask(task).state, TaskState::Finished);
    // The second run lists nothing rather than adding to the first run's lists.
    QVERIFY(specs.replaceList.isEmpty());
    QVERIFY(specs.downloadList.isEmpty());

    // A failed run leaves the last published lists alone.
    QVERIFY(QFile::remove(fx.installed(key)));
    // An invalid line makes the third run fail.
    QVERIFY(fx.writeIni("[bin]\n" + key.toUtf8() + "=a::b::c\n"));
    task.reset();
    QCOMPARE(runTask(task).state, TaskState::ErrorCanceled);
    // The failed run leaves the empty lists published by the second run.
    QVERIFY(specs.replaceList.isEmpty());
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestMakeDownloadReplaceList)
#include "tst_makedownloadreplacelist.moc"
