// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "release/productini.h"
#include "testlib/testfiles.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// What makerelease writes is what a run reads: the same lines, sizes beyond
// 32 bits, compressed entries with their installed names, the deletions and
// the release keys.
class TestProductIni : public QObject
{
    Q_OBJECT
private slots:
    // Each row gives the section the entries are written under, plain paths, paths written
    // compressed (stored under a .gz key) and paths listed for deletion.
    void roundTrip_data();
    void roundTrip();
};

namespace {

// Two different checksum texts: Md5A goes into every download field and Md5B only into the
// unpacked field of compressed entries, so reading one in place of the other fails a compare.
const QString Md5A = QStringLiteral("9a0364b9e99bb480dd25e1f0284c8555");
const QString Md5B = QStringLiteral("5d41402abc4b2a76b9719d911017c592");

// Builds the replace specification a reader is expected to return. A plain entry keeps the
// defaults (empty checksum, size 0, no unpacked name), since its checksum and size appear only on
// the download side.
FileReplaceSpecification replaceSpec(const QString& dir, const QString& fileName, const QString& md5 = QString(),
                                     qint64 size = 0, const QString& unzipFileName = QString())
{
    FileReplaceSpecification entry;
    entry.dir = dir;
    entry.fileName = fileName;
    entry.md5 = md5;
    entry.size = size;
    entry.unzipFileName = unzipFileName;
    return entry;
}

} // namespace

void TestProductIni::roundTrip_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QStringList>("plain");
    QTest::addColumn<QStringList>("compressed");
    QTest::addColumn<QStringList>("deletes");

    QTest::newRow("plain files") << "linux" << QStringList { "readme.txt", "plugins/libx.so" } << QStringList()
                                 << QStringList();
    QTest::newRow("compressed files") << "linux" << QStringList() << QStringList { "bin/client", "data/big.pak" }
                                      << QStringList();
    // Uses the section win32 while the type stays client_linux_x86, so the section read back must
    // come from the written section and not from the type.
    QTest::newRow("both, and deletions") << "win32" << QStringList { "readme.txt" }
                                         << QStringList { "bin/client" }
                                         << QStringList { "old/obsolete.dat", "plugins/gone.so" };
}

void TestProductIni::roundTrip()
{
    QFETCH(QString, section);
    QFETCH(QStringList, plain);
    QFETCH(QStringList, compressed);
    QFETCH(QStringList, deletes);

    // Sizes beyond 32 bits: release files can be larger than 4 GiB.
    const qint64 big = Q_INT64_C(5000000000);
    // Keys are the names as written in the file. A compressed path gets .gz appended, so
    // bin/client is stored as bin/client.gz, with bin/client as its installed name.
    QMap<QString, QString> entries;
    QList<FileReplaceSpecification> expected;
    for (const QString& path : plain) {
        entries.insert(path, ProductIni::entryValue(Md5A, big));
        expected << replaceSpec(section, path);
    }
    for (const QString& path : compressed) {
        // Download side: Md5A and size 7 for the .gz file. Unpacked side: Md5B and big + 1, which
        // is what the replace specification must carry.
        entries.insert(path + ".gz", ProductIni::entryValue(Md5A, 7, Md5B, big + 1, path));
        expected << replaceSpec(section, path + ".gz", Md5B, big + 1, path);
    }

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = ProductIni::path(dir.path(), "client_linux_x86");
    QCOMPARE(path, dir.path() + "/client_linux_x86.ini");
    // Writes version 42, the type, the section, the entries and the deletions as one text. The
    // code below reads it back through three separate readers: releaseKeys, readLine and
    // replaceEntries.
    QVERIFY(writeFile(path, ProductIni::text(42, "client_linux_x86", section, entries, deletes)));

    const QMap<QString, QString> releaseKeys = ProductIni::releaseKeys(path);
    QCOMPARE(releaseKeys.value(ProductIni::VersionKey), QString("42"));
    QCOMPARE(releaseKeys.value(ProductIni::TypeKey), QString("client_linux_x86"));

    QSettings settings(path, QSettings::IniFormat);
    // Every file entry and every deletion counts, so the win32 row expects 1 + 1 + 2 = 4.
    QCOMPARE(ProductIni::entryCount(settings), int(entries.size() + deletes.size()));
    QStringList readDeletes;
    QList<FileReplaceSpecification> read;
    for (const QString& group : settings.childGroups()) {
        settings.beginGroup(group);
        for (const QString& key : settings.allKeys()) {
            ProductIni::Line line;
            QVERIFY2(ProductIni::readLine(settings, group, key, line), qPrintable(group + "/" + key));
            // Deletion lines carry only their key; the download and replace checks below apply to
            // file lines alone.
            if (line.isDelete) {
                readDeletes << line.deleteKey;
                continue;
            }
            QCOMPARE(line.download.dir, section);
            QCOMPARE(line.download.fileName, key);
            QCOMPARE(line.download.md5, Md5A);
            // A compressed entry is recognised by hasUnzip(); its download size is the 7 of the
            // .gz file, while a plain one must keep 5000000000 intact.
            QCOMPARE(line.download.size, line.replace.hasUnzip() ? 7 : big);
            read << line.replace;
        }
        settings.endGroup();
    }
    QCOMPARE(readDeletes, deletes);

    // Sorting by file name on both sides keeps the compare independent of the order in which
    // groups, keys and map entries come out.
    const auto byName = [](const FileReplaceSpecification& a, const FileReplaceSpecification& b) {
        return a.fileName < b.fileName;
    };
    std::sort(expected.begin(), expected.end(), byName);
    std::sort(read.begin(), read.end(), byName);
    QList<FileReplaceSpecification> listed = ProductIni::replaceEntries(path);
    std::sort(listed.begin(), listed.end(), byName);
    for (const QList<FileReplaceSpecification>& got : { read, listed }) {
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i) {
            QCOMPARE(got.at(i).dir, expected.at(i).dir);
            QCOMPARE(got.at(i).fileName, expected.at(i).fileName);
            QCOMPARE(got.at(i).md5, expected.at(i).md5);
            QCOMPARE(got.at(i).size, expected.at(i).size);
            QCOMPARE(got.at(i).unzipFileName, expected.at(i).unzipFileName);
        }
    }
}

QTEST_GUILESS_MAIN(TestProductIni)
#include "tst_productini.moc"
