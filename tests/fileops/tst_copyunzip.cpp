// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/faketasks.h"
#include "testlib/signalrecorder.h"
#include "testlib/testfiles.h"

#include "fileops/filecopytaskspecification.h"
#include "fileops/fileunziptaskspecification.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

namespace {
// Test data is sized around this value. For example, 3 * 16384 + 123 = 49275 bytes fills three
// whole buffers and part of a fourth, so the data crosses several buffer boundaries.
const int bufferSize = 16384;

// Selects which task makeTask builds. It is declared as a metatype below so it can be a data
// column.
enum Op { Copy, Unzip };

// Returns a new task that the caller owns; every caller puts it straight into a QScopedPointer. A
// null journal is passed through unchanged, which withoutJournal relies on.
SlowFileOpSpecification* makeTask(Op op, RollbackDataList* journal, const QString& source,
                                  const QString& destination)
{
    if (op == Copy)
        return new FileCopyTaskSpecification(journal, source, destination, nullptr, 1.0);
    return new FileUnzipTaskSpecification(journal, source, destination, nullptr, 1.0);
}

// Builds the operation part of the failure message. The tests expect it to be followed by ": " and
// the system's reason.
QString failText(Op op, const QString& source, const QString& destination)
{
    return QString(op == Copy ? "Could not copy '%1' to '%2'" : "Could not unzip '%1' to '%2'")
        .arg(source, destination);
}
}

// Needed so QTest::addColumn<Op> and QFETCH(Op, ...) accept the enum.
Q_DECLARE_METATYPE(Op)

class TestCopyUnzip : public QObject
{
    Q_OBJECT
private slots:
    void unzip_data();
    void unzip();
    void copy_data();
    void copy();
    void copyWhereverTheSourceIs_data();
    void copyWhereverTheSourceIs();
    void withoutJournal_data();
    void withoutJournal();
    void plantedLink_data();
    void plantedLink();
    void unzipShortWrite();
    void diskFull_data();
    void diskFull();
};

// source: bytes of the source file (null: no source file). destination: what
// is at the destination before ("": nothing, "dir": a directory, else a file
// with that content). expected: the destination's content afterwards (null:
// nothing there).
void TestCopyUnzip::unzip_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray small("hello, installed file\n");
    const QByteArray large = noise(3 * bufferSize + 123, 7);
    const QByteArray largeGz = gzipped(large);
    // Noise does not compress, so the gzip stream spans more than two read buffers. Without this
    // check the truncation rows could all fall inside a single buffer.
    QVERIFY(largeGz.size() > 2 * bufferSize);

    QTest::newRow("small") << gzipped(small) << "" << true << small;
    QTest::newRow("several buffers") << largeGz << "" << true << large;
    // The decompressed output ends exactly on a buffer boundary, so the last read returns no
    // further data.
    QTest::newRow("exactly one buffer") << gzipped(large.left(bufferSize)) << "" << true << large.left(bufferSize);
    // A non-null empty array: the source file exists and decompresses to zero bytes. It is not the
    // "no source file" case.
    QTest::newRow("empty content") << gzipped(QByteArray()) << "" << true << QByteArray("");
    // Input that is not gzip is expected to be copied unchanged rather than refused.
    QTest::newRow("not gzip, passed through") << large << "" << true << large;
    // Staged files are only ever created, never written through what is there.
    QTest::newRow("existing destination is refused") << gzipped(small) << "old content" << false << QByteArray();
    // Cutting at half the size ends the stream inside the compressed data.
    QTest::newRow("truncated in the data") << largeGz.left(largeGz.size() / 2) << "" << false << QByteArray();
    // The gzip header alone is 10 bytes, so 5 bytes end the stream inside it.
    QTest::newRow("truncated in the header") << largeGz.left(5) << "" << false << QByteArray();
    // Drops the 8-byte trailer (CRC-32 then the uncompressed size), so the data itself is complete
    // but unverified.
    QTest::newRow("trailer missing") << largeGz.left(largeGz.size() - 8) << "" << false << QByteArray();
    QByteArray corrupt = largeGz;
    // Bytes 100 to 199 lie past the 10-byte header, so only the compressed data is damaged.
    for (int i = 100; i < 200; ++i)
        corrupt[i] = char(~corrupt[i]);
    QTest::newRow("corrupt data") << corrupt << "" << false << QByteArray();
    QByteArray badCrc = gzipped(small);
    // The CRC-32 occupies the bytes at size-8 through size-5. Flipping size-6 leaves the data and
    // the length intact, so only the checksum comparison can catch it.
    badCrc[badCrc.size() - 6] = char(~badCrc[badCrc.size() - 6]);
    QTest::newRow("wrong checksum") << badCrc << "" << false << QByteArray();
    QTest::newRow("source missing") << QByteArray() << "" << false << QByteArray();
    QTest::newRow("directory at destination") << gzipped(small) << "dir" << false << QByteArray();
}

void TestCopyUnzip::unzip()
{
    QFETCH(QByteArray, source);
    QFETCH(QString, destination);
    QFETCH(bool, ok);
    QFETCH(QByteArray, expected);

    // Each row gets a fresh directory, so leftovers from one row cannot affect the next.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString src = dir.path() + "/download/file.gz";
    const QString dst = dir.path() + "/install/file";
    // Only install/ is created here. download/ is left for writeFile to create when there is a
    // source.
    QVERIFY(QDir().mkpath(dir.path() + "/install"));
    if (!source.isNull())
        QVERIFY2(writeFile(src, source), qPrintable(src));
    if (destination == "dir")
        QVERIFY(QDir().mkpath(dst));
    else if (!destination.isEmpty())
        QVERIFY2(writeFile(dst, destination.toUtf8()), qPrintable(dst));

    RollbackDataList journal;
    QScopedPointer<SlowFileOpSpecification> task(makeTask(Unzip, &journal, src, dst));
    SignalRecorder signalLog;
    // Recorded signals are prefixed with "t", giving entries like "t finished" and "t message
    // ...".
    signalLog.watch(task.data(), "t");
    QVERIFY(runTask(task.data()));

    if (ok) {
        QCOMPARE(task->state(), TaskState::Finished);
        QCOMPARE(signalLog.withoutProgress(), QStringList { "t finished" });
        // journalText gives paths relative to the temporary directory. A successful run records
        // exactly one CreateFile, which is what rollback would undo.
        QCOMPARE(journalText(journal, dir.path()), QStringList { "CreateFile install/file" });
        QVERIFY2(readFile(dst) == expected, qPrintable(dst));
        QCOMPARE(QFileInfo(dst).size(), qint64(expected.size()));
    } else {
        QCOMPARE(task->state(), TaskState::ErrorCanceled);
        // The operation and, after it, a reason.
        const QStringList signals_ = signalLog.withoutProgress();
        QCOMPARE(signals_.size(), 2);
        // The message must begin with the operation text and must also carry a non-empty reason
        // after ": ".
        QVERIFY2(signals_.at(0).startsWith("t message " + failText(Unzip, src, dst) + ": ")
                     && signals_.at(0).size() > ("t message " + failText(Unzip, src, dst) + ": ").size(),
                 qPrintable(signals_.at(0)));
        QCOMPARE(signals_.at(1), QString("t canceled"));
        // A failed task records nothing, so rollback has nothing to undo.
        QVERIFY(journal.entries.isEmpty());
        // Whatever stood at the destination before must still be there unchanged. Where nothing
        // stood, no partial output may remain.
        if (destination == "dir")
            QVERIFY2(QFileInfo(dst).isDir(), qPrintable(dst));
        else if (!destination.isEmpty())
            QVERIFY2(readFile(dst) == destination.toUtf8(), qPrintable(dst + " changed"));
        else
            QVERIFY2(!QFileInfo::exists(dst), qPrintable(dst + " left behind"));
    }
    // The source is only read, in every row.
    if (!source.isNull())
        QVERIFY2(readFile(src) == source, qPrintable(src + " changed"));
}

void TestCopyUnzip::copy_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("ok");

    const QByteArray large = noise(3 * bufferSize + 5, 3);
    QTest::newRow("new file") << large << "" << true;
    QTest::newRow("empty file") << QByteArray("") << "" << true;
    QTest::newRow("gzip data copied as it is") << gzipped(large) << "" << true;
    QTest::newRow("destination exists") << large << "installed content" << false;
    QTest::newRow("directory at destination") << large << "dir" << false;
    QTest::newRow("source missing") << QByteArray() << "" << false;
    // "nodir" is a marker. It points the destination into a directory that does not exist instead
    // of creating anything.
    QTest::newRow("destination directory missing") << large << "nodir" << false;
}

void TestCopyUnzip::copy()
{
    QFETCH(QByteArray, source);
    QFETCH(QString, destination);
    QFETCH(bool, ok);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString src = dir.path() + "/download/file";
    QString dst = dir.path() + "/install/file";
    QVERIFY(QDir().mkpath(dir.path() + "/install"));
    if (!source.isNull())
        QVERIFY2(writeFile(src, source), qPrintable(src));
    if (destination == "dir")
        QVERIFY(QDir().mkpath(dst));
    else if (destination == "nodir")
        dst = dir.path() + "/missing/file";
    else if (!destination.isEmpty())
        QVERIFY2(writeFile(dst, destination.toUtf8()), qPrintable(dst));
    // Snapshot taken after setup. On failure the install tree must match it exactly, which also
    // rules out any leftover temporary file.
    const QStringList installBefore = tree(dir.path() + "/install");

    RollbackDataList journal;
    QScopedPointer<SlowFileOpSpecification> task(makeTask(Copy, &journal, src, dst));
    SignalRecorder signalLog;
    signalLog.watch(task.data(), "t");
    QVERIFY(runTask(task.data()));

    if (ok) {
        QCOMPARE(task->state(), TaskState::Finished);
        QCOMPARE(signalLog.withoutProgress(), QStringList { "t finished" });
        QCOMPARE(journalText(journal, dir.path()), QStringList { "CreateFile install/file" });
        QVERIFY2(readFile(dst) == source, qPrintable(dst));
        // Exactly one entry means no temporary file is left beside the result.
        QCOMPARE(tree(dir.path() + "/install"), QStringList { "file" });
    } else {
        QCOMPARE(task->state(), TaskState::ErrorCanceled);
        const QStringList signals_ = signalLog.withoutProgress();
        QCOMPARE(signals_.size(), 2);
        QVERIFY2(signals_.at(0).startsWith("t message " + failText(Copy, src, dst) + ": ")
                     && signals_.at(0).size() > ("t message " + failText(Copy, src, dst) + ": ").size(),
                 qPrintable(signals_.at(0)));
        QCOMPARE(signals_.at(1), QString("t canceled"));
        QVERIFY(journal.entries.isEmpty());
        // Whatever was there is untouched and no stray temporary file is left.
        QCOMPARE(tree(dir.path() + "/install"), installBefore);
        if (!destination.isEmpty() && destination != "dir" && destination != "nodir")
            QVERIFY2(readFile(dst) == destination.toUtf8(), qPrintable(dst + " changed"));
    }
}

// On the source's file system the destination may share the source's bytes;
// on another, or from a link, it is copied. Either way it is a file of the
// installed mode at the destination, and the source stays for a resumed run.
void TestCopyUnzip::copyWhereverTheSourceIs_data()
{
    QTest::addColumn<bool>("otherFileSystem");
    QTest::addColumn<bool>("sourceIsALink");
    QTest::newRow("same file system") << false << false;
    QTest::newRow("another file system") << true << false;
    QTest::newRow("source is a link") << false << true;
}

void TestCopyUnzip::copyWhereverTheSourceIs()
{
    QFETCH(bool, otherFileSystem);
    QFETCH(bool, sourceIsALink);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::unique_ptr<SmallFileSystem> fs;
    QString install = dir.path() + "/install";
    if (otherFileSystem) {
        // Mounting at install/ puts the destination on a different file system from download/.
        // QSKIP covers environments where the mount is not possible.
        fs.reset(new SmallFileSystem(install, 512));
        if (!fs->mounted())
            QSKIP(qPrintable("a small tmpfs cannot be mounted here (needs root and mount rights): " + fs->reason()));
    }
    // Runs after the mount, so on the small file system the directory is created inside the mount.
    QVERIFY(QDir().mkpath(install));
    const QByteArray content = "#!/bin/sh\n" + noise(3 * bufferSize, 4);
    const QString data = dir.path() + "/download/data";
    const QString src = sourceIsALink ? dir.path() + "/download/file" : data;
    QVERIFY(writeFile(data, content));
    // The source is left at 0600. The 0755 checked later therefore comes from the task, not from
    // the source's mode.
    QVERIFY(QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    if (sourceIsALink)
        QVERIFY(QFile::link(data, src));
    // The destination is a staging name inside install/.
    const QString dst = install + "/_new_file";

    RollbackDataList journal;
    QScopedPointer<SlowFileOpSpecification> task(makeTask(Copy, &journal, src, dst));
    QVERIFY(runTask(task.data()));
    QCOMPARE(task->state(), TaskState::Finished);
    // Even when the source is a link, the destination must be a regular file and not a copy of the
    // link.
    QVERIFY2(QFileInfo(dst).isFile() && !QFileInfo(dst).isSymLink(), qPrintable(dst));
    QVERIFY(readFile(dst) == content);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(dst).constData(), &st), 0);
    // Only the permission and special bits are compared; the file-type bits in st_mode are masked
    // off.
    QCOMPARE(st.st_mode & 07777, mode_t(0755));
    // The source keeps its content, and a linked source keeps its link, so a resumed run can still
    // use it.
    QVERIFY(readFile(src) == content);
    if (sourceIsALink)
        QCOMPARE(QFileInfo(src).symLinkTarget(), data);
}

// A link planted at the staging name, to a file of the victim's or to where
// a file would be created: neither a write nor a mode change may follow it.
void TestCopyUnzip::plantedLink_data()
{
    QTest::addColumn<Op>("op");
    QTest::addColumn<bool>("dangling");
    QTest::newRow("copy, link to a file") << Copy << false;
    QTest::newRow("copy, dangling link") << Copy << true;
    QTest::newRow("unzip, link to a file") << Unzip << false;
    QTest::newRow("unzip, dangling link") << Unzip << true;
}

void TestCopyUnzip::plantedLink()
{
    QFETCH(Op, op);
    QFETCH(bool, dangling);
    QTemporaryDir dir;
    const QString src = dir.path() + "/download/file";
    const QString dst = dir.path() + "/install/_new_file";
    const QString victim = dir.path() + "/elsewhere/victim";
    const QByteArray content("#!/bin/sh\necho new\n");
    QVERIFY(writeFile(src, op == Unzip ? gzipped(content) : content));
    QVERIFY(QDir().mkpath(dir.path() + "/install"));
    QVERIFY(QDir().mkpath(dir.path() + "/elsewhere"));
    if (!dangling) {
        // Only the non-dangling rows create the victim. The dangling rows check that nothing gets
        // created at the link's target.
        QVERIFY(writeFile(victim, "victim's own"));
        // Set to 0600 so that any mode change made through the link would show up.
        QVERIFY(QFile::setPermissions(victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    // The link is planted at the exact path the task will stage to.
    QVERIFY(QFile::link(victim, dst));

    RollbackDataList journal;
    QScopedPointer<SlowFileOpSpecification> task(makeTask(op, &journal, src, dst));
    QVERIFY(runTask(task.data()));
    QCOMPARE(task->state(), TaskState::ErrorCanceled);
    QVERIFY(journal.entries.isEmpty());
    // The planted link is neither replaced nor removed.
    QCOMPARE(QFileInfo(dst).symLinkTarget(), victim);
    if (dangling) {
        QVERIFY2(!QFileInfo::exists(victim), "a file was created through the link");
    } else {
        QCOMPARE(readFile(victim), QByteArray("victim's own"));
        // For a file the process owns, Qt reports the User bits alongside the Owner bits, so 0600
        // reads back as these four flags.
        QCOMPARE(QFile::permissions(victim), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                                 | QFileDevice::WriteUser);
    }
}

void TestCopyUnzip::withoutJournal_data()
{
    QTest::addColumn<Op>("op");
    QTest::newRow("copy") << Copy;
    QTest::newRow("unzip") << Unzip;
}

void TestCopyUnzip::withoutJournal()
{
    QFETCH(Op, op);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray plain("content");
    const QString src = dir.path() + "/src";
    const QString dst = dir.path() + "/dst";
    QVERIFY(writeFile(src, op == Unzip ? gzipped(plain) : plain));
    // No journal is given. The task must still finish and write the destination.
    QScopedPointer<SlowFileOpSpecification> task(makeTask(op, nullptr, src, dst));
    QVERIFY(runTask(task.data()));
    QCOMPARE(task->state(), TaskState::Finished);
    QVERIFY2(readFile(dst) == plain, qPrintable(dst));
}

void TestCopyUnzip::unzipShortWrite()
{
    // The destination is a link to a device that refuses every write. It is
    // never written through, and a failed decompression deletes only what it
    // created: the link stays, the device too. (Short writes themselves:
    // diskFull.)
    if (!QFileInfo::exists("/dev/full"))
        QSKIP("/dev/full is not available here");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString src = dir.path() + "/file.gz";
    const QString dst = dir.path() + "/full";
    // 4 * 16384 = 65536 bytes of noise before compression.
    QVERIFY(writeFile(src, gzipped(noise(4 * bufferSize, 11))));
    // The destination already exists as a link.
    QVERIFY(QFile::link("/dev/full", dst));

    RollbackDataList journal;
    QScopedPointer<SlowFileOpSpecification> task(makeTask(Unzip, &journal, src, dst));
    SignalRecorder signalLog;
    signalLog.watch(task.data(), "t");
    QVERIFY(runTask(task.data()));

    QCOMPARE(task->state(), TaskState::ErrorCanceled);
    QCOMPARE(signalLog.withoutProgress(),
             QStringList({ "t message " + failText(Unzip, src, dst) + ": File exists", "t canceled" }));
    QVERIFY(journal.entries.isEmpty());
    // The task's cleanup removed neither the link nor the device it points to.
    QCOMPARE(QFileInfo(dst).symLinkTarget(), QString("/dev/full"));
    QVERIFY2(QFileInfo::exists("/dev/full"), "/dev/full was deleted");
}

void TestCopyUnzip::diskFull_data()
{
    QTest::addColumn<Op>("op");
    QTest::newRow("copy") << Copy;
    QTest::newRow("unzip") << Unzip;
}

void TestCopyUnzip::diskFull()
{
    QFETCH(Op, op);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A small mount that the data below is expected to overflow.
    SmallFileSystem fs(dir.path() + "/small", 64);
    if (!fs.mounted())
        QSKIP(qPrintable("a small tmpfs cannot be mounted here (needs root and mount rights): " + fs.reason()));

    // 16 * 16384 = 262144 bytes of noise. Both copy and unzip must fail partway through with
    // ENOSPC.
    const QByteArray plain = noise(16 * bufferSize, 5);
    const QString src = dir.path() + "/src";
    // Only the destination is on the small mount; the source is outside it.
    const QString dst = fs.path() + "/file";
    QVERIFY(writeFile(src, op == Unzip ? gzipped(plain) : plain));

    RollbackDataList journal;
    QScopedPointer<SlowFileOpSpecification> task(makeTask(op, &journal, src, dst));
    SignalRecorder signalLog;
    signalLog.watch(task.data(), "t");
    QVERIFY(runTask(task.data()));

    QCOMPARE(task->state(), TaskState::ErrorCanceled);
    // The system's reason, not only the operation.
    QCOMPARE(signalLog.withoutProgress(),
             QStringList({ "t message " + failText(op, src, dst) + ": No space left on device", "t canceled" }));
    QVERIFY(journal.entries.isEmpty());
    // The partly written file must be deleted, so the mount is left empty.
    QVERIFY2(tree(fs.path()).isEmpty(), qPrintable(fs.path() + " holds " + tree(fs.path()).join(", ")));
}

// The tests need no GUI. The .moc include is required because Q_OBJECT is used in this .cpp file.
QTEST_GUILESS_MAIN(TestCopyUnzip)
#include "tst_copyunzip.moc"
