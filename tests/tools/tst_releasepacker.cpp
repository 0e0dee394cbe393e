// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/testfiles.h"
#include "tools/makerelease/releasepacker.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// The packer reads a release file only if it is still the file the tree scan
// found: the tree may change between the scan and the read (a build still
// writing, or someone swapping a file for a link to a secret).
class TestReleasePacker : public QObject
{
    Q_OBJECT
private slots:
    void readsOnlyTheScannedFile_data();
    void readsOnlyTheScannedFile();
};

// Each change is one row for each compress setting, and the error column holds a part of the
// expected message, where an empty value means the pack must succeed.
void TestReleasePacker::readsOnlyTheScannedFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("compress");
    QTest::addColumn<QString>("error");   // empty: packed

    for (bool compress : { false, true }) {
        // The suffix gives the compressed pass row names of its own, so both the plain copy and
        // the gzip path meet every change.
        const char* how = compress ? ", compressed" : "";
        QTest::newRow(qPrintable(QString("unchanged%1").arg(how))) << "none" << compress << "";
        QTest::newRow(qPrintable(QString("replaced by a link%1").arg(how)))
            << "link" << compress << "was replaced by a symbolic link after it was scanned";
        // The replacement has the same size as the scanned file, so a check of size alone would
        // pass; only the device and inode recorded from lstat can tell the two apart.
        QTest::newRow(qPrintable(QString("replaced by another file of the same size%1").arg(how)))
            << "other file" << compress << "changed after it was scanned";
        QTest::newRow(qPrintable(QString("appended to%1").arg(how))) << "append" << compress
                                                                     << "changed after it was scanned";
        QTest::newRow(qPrintable(QString("truncated%1").arg(how))) << "truncate" << compress
                                                                   << "changed after it was scanned";
        // Opened without blocking: a FIFO never hangs the tool.
        QTest::newRow(qPrintable(QString("replaced by a FIFO%1").arg(how))) << "fifo" << compress
                                                                            << "changed after it was scanned";
    }
}

void TestReleasePacker::readsOnlyTheScannedFile()
{
    QFETCH(QString, change);
    QFETCH(bool, compress);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString source = dir.filePath("lib/libx.so");
    // The size is 3 * 1024 * 1024 + 17 = 3145745 bytes, and every other file in this test is made
    // with this same size.
    const QByteArray content = noise(3 * 1024 * 1024 + 17, 5);
    QVERIFY(writeFile(source, content));
    // The secret has the same size as the scanned file, so a link to it cannot be caught by size
    // alone.
    QVERIFY(writeFile(dir.filePath("secret"), QByteArray(content.size(), 's')));
    struct stat st;
    // lstat does not follow links, so the device, inode and size recorded below are those of the
    // file itself as the scan saw it.
    QCOMPARE(::lstat(QFile::encodeName(source).constData(), &st), 0);

    PackItem item;
    item.sourcePath = source;
    item.targetPath = dir.filePath("out/libx.so" + QString(compress ? ".gz" : ""));
    item.compress = compress;
    // The packer is told to compare the file it opens with the device, inode and size recorded at
    // scan time.
    item.checkIdentity = true;
    item.sourceDevice = quint64(st.st_dev);
    item.sourceInode = quint64(st.st_ino);
    item.sourceSize = qint64(st.st_size);
    QVERIFY(QDir().mkpath(dir.filePath("out")));

    const QByteArray path = QFile::encodeName(source);
    // Each change happens after the identity was recorded and before pack, like a tree that
    // changes between the scan and the read.
    if (change == "link") {
        QVERIFY(QFile::remove(source));
        QVERIFY(QFile::link(dir.filePath("secret"), source));
    } else if (change == "other file") {
        QVERIFY(writeFile(source + ".new", QByteArray(content.size(), 'o')));
        // rename puts a new inode at the same path with the same size.
        QCOMPARE(::rename(QFile::encodeName(source + ".new").constData(), path.constData()), 0);
    } else if (change == "append") {
        QFile file(source);
        QVERIFY(file.open(QIODevice::Append) && file.write("more") == 4);
    } else if (change == "truncate") {
        // truncate keeps the inode but changes the size from 3145745 to 100.
        QCOMPARE(::truncate(path.constData(), 100), 0);
    } else if (change == "fifo") {
        QVERIFY(QFile::remove(source));
        QCOMPARE(::mkfifo(path.constData(), 0644), 0);
    }

    QVector<PackItem> items = { item };
    // pack writes its result into the items it is given, so the checks below read the md5, sizes
    // and error from items, not from item.
    const bool packed = ReleasePacker(2).pack(items, nullptr, {});
    if (error.isEmpty()) {
        QVERIFY2(packed, qPrintable(items.at(0).error));
        const PackItem& done = items.at(0);
        // A compressed target is checked by the md5 and size of its unpacked stream, and a plain
        // one by its own, since only the unpacked bytes equal content.
        QCOMPARE(QString::fromLatin1(compress ? done.unpackedMd5 : done.md5), md5Of(content));
        QCOMPARE(compress ? done.unpackedSize : done.size, qint64(content.size()));
        return;
    }
    QVERIFY(!packed);
    // The message must start with the source path and a space, so it names the file that changed.
    QVERIFY2(items.at(0).error.startsWith(source + " ") && items.at(0).error.contains(error),
             qPrintable(items.at(0).error));
    // Refused before anything was read or written.
    QVERIFY(!QFileInfo::exists(item.targetPath));
}

QTEST_GUILESS_MAIN(TestReleasePacker)
#include "tst_releasepacker.moc"
