// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
// The room and write check before the downloads: what it counts.
#include "engine/checkdisktaskspecification.h"
#include "release/filespecifications.h"
#include "testlib/testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

// Each slot with a _data partner runs once for every row that partner adds, reading its columns
// with QFETCH or QTEST.
class TestCheckDisk : public QObject
{
    Q_OBJECT
private slots:
    void margin_data();
    void margin();
    void bytesCounted();
    void patchesCounted();
    void roomAndWritability_data();
    void roomAndWritability();
};

void TestCheckDisk::margin_data()
{
    // Every row keeps one rule: the bytes, plus 5 % of them rounded down, plus 16 MiB, capped at
    // the largest qint64; 100 MiB gives 100 + 5 + 16 = 121 MiB, and 199 bytes give 199 + 9 (9.95
    // rounded down) + 16 MiB.
    const qint64 mib = 1024 * 1024;
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("needed");
    QTest::newRow("nothing") << qint64(0) << 16 * mib;
    QTest::newRow("100 MiB") << 100 * mib << 121 * mib;
    QTest::newRow("199 bytes: 5 % rounded down") << qint64(199) << 199 + 9 + 16 * mib;
    // A hostile product ini's sizes must not wrap round to a small need.
    QTest::newRow("near the largest size") << std::numeric_limits<qint64>::max() - 10
                                           << std::numeric_limits<qint64>::max();
}

void TestCheckDisk::margin()
{
    QFETCH(qint64, bytes);
    // QTEST compares the result with the "needed" column of the current row.
    QTEST(CheckDiskTaskSpecification::withMargin(bytes), "needed");
}

// Downloads count as listed; a staged file counts unpacked, or as stored:
// from the download list, else as the copy an earlier attempt left.
void TestCheckDisk::bytesCounted()
{
    // The temporary directory stands in as the session, where kept.bin plays the copy a killed
    // attempt left.
    QTemporaryDir temp;
    QVERIFY(writeFile(temp.filePath("kept.bin"), QByteArray(700, 'k')));
    FileSpecifications specs;
    specs.downloadList = { { "linux", "a.bin", "", 1000 }, { "linux", "b.gz", "", 300 } };
    FileReplaceSpecification stored;
    stored.dir = "linux";
    stored.fileName = "a.bin";
    FileReplaceSpecification packed;
    packed.dir = "linux";
    packed.fileName = "b.gz";
    packed.unzipFileName = "b";
    packed.md5 = "00";
    packed.size = 5000;
    FileReplaceSpecification fromSession;
    fromSession.dir = "linux";
    fromSession.fileName = "kept.bin";
    specs.replaceList = { stored, packed, fromSession };
    // Only the download list counts here: 1000 + 300 = 1300, whatever the replace entries say.
    QCOMPARE(CheckDiskTaskSpecification::downloadBytes(specs), qint64(1300));
    // a.bin has no size of its own and takes 1000 from the download list, b.gz counts its unpacked
    // 5000 rather than the 300 listed, and kept.bin, not listed, counts the 700 bytes found under
    // temp.
    QCOMPARE(CheckDiskTaskSpecification::stagedBytes(specs, temp.path()), qint64(1000 + 5000 + 700));
}

// A patch lies beside its result in the session; should it fail, the whole
// file is fetched instead. Its result is staged under the installed name.
void TestCheckDisk::patchesCounted()
{
    QTemporaryDir temp;
    FileSpecifications specs;
    FilePatchSpecification plain;
    plain.whole = { "linux", "p.bin", "", 4000 };
    plain.patch.path = "p.bin";
    plain.patch.patchSize = 200;
    plain.patch.resultSize = 4000;
    FilePatchSpecification packed;
    packed.whole = { "linux", "m.gz", "", 1000 };
    packed.patch.path = "m";
    packed.patch.patchSize = 100;
    packed.patch.resultSize = 3000;
    specs.patchList = { plain, packed };
    FileReplaceSpecification plainResult;
    plainResult.fileName = "p.bin";
    FileReplaceSpecification packedResult;
    packedResult.fileName = "m";
    specs.replaceList = { plainResult, packedResult };
    // 7300 matches each patch's patchSize plus its resultSize (200 + 4000 and 100 + 3000), so the
    // listed 1000 of the packed whole does not enter the sum.
    QCOMPARE(CheckDiskTaskSpecification::downloadBytes(specs), qint64(4200 + 3100));
    // Staged bytes are the two result sizes, the replace entries carrying the same names as the
    // patch paths.
    QCOMPARE(CheckDiskTaskSpecification::stagedBytes(specs, temp.path()), qint64(4000 + 3000));
}

void TestCheckDisk::roomAndWritability_data()
{
    QTest::addColumn<QString>("fault");
    // An empty fault sets up neither a full nor a read-only installation.
    QTest::newRow("enough room") << "";
    QTest::newRow("installation full") << "full";
    QTest::newRow("directory read-only") << "readonly";
}

void TestCheckDisk::roomAndWritability()
{
    QFETCH(QString, fault);
    QTemporaryDir top;
    // The "full" row mounts a 4096-byte file system instead of 64 KiB, too small for the 1 MiB
    // library listed below.
    SmallFileSystem install(top.filePath("install"), fault == "full" ? 4096 : 64 * 1024);
    if (!install.mounted())
        QSKIP(qPrintable("a small tmpfs cannot be mounted here (needs root and mount rights): " + install.reason()));
    // The library has to exist before lib is made read-only, so that the check meets a file to
    // replace.
    QVERIFY(writeFile(install.path() + "/lib/libx.so", "old"));
    QTemporaryDir temp;
    // Held by a unique_ptr so the read-only mount lasts the whole test and goes with the pointer
    // at its end.
    std::unique_ptr<ReadOnlyDirectory> readOnly;
    if (fault == "readonly") {
        readOnly.reset(new ReadOnlyDirectory(install.path() + "/lib"));
        QVERIFY2(readOnly->mounted(), qPrintable(readOnly->reason()));
    }
    FileSpecifications specs;
    specs.downloadList = { { "linux", "lib/libx.so", "", 1024 * 1024 } };
    FileReplaceSpecification file;
    file.dir = "linux";
    file.fileName = "lib/libx.so";
    specs.replaceList = { file };
    CheckDiskTaskSpecification task(&specs, install.path(), temp.path(), nullptr, 1.0);
    QStringList errors;
    // Every error signal is gathered so that the count and text can be checked once execute()
    // returns.
    connect(&task, &TaskSpecification::error, this, [&errors](const QString& text) { errors << text; });
    task.execute();
    // With room and write rights the task finishes without reporting anything.
    if (fault.isEmpty()) {
        QCOMPARE(task.state(), TaskState::Finished);
        QVERIFY(errors.isEmpty());
        return;
    }
    // Either fault cancels the task with exactly one error, whose start tells which check failed.
    QCOMPARE(task.state(), TaskState::ErrorCanceled);
    QCOMPARE(errors.size(), 1);
    if (fault == "full")
        QVERIFY2(errors.first().startsWith("Not enough free space in " + install.path()
                                           + ": the update needs 17."),
                 qPrintable(errors.first()));
    else
        QVERIFY2(errors.first().startsWith("Cannot write to " + install.path() + "/lib: Read-only file system"),
                 qPrintable(errors.first()));
}

// Provides main() that runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestCheckDisk)
#include "tst_checkdisk.moc"
