// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "release/patchindex.h"

#include <QTest>

namespace {
const QString Type = "client_linux_x86";
// Two 32-character lower-case hex strings in MD5 form, each the reverse of the other.
const QByteArray A = "0123456789abcdef0123456789abcdef";
const QByteArray B = "fedcba9876543210fedcba9876543210";
// The header lines give format, version and type. Parsing succeeds only for version 7 and Type.
const QByteArray Head = "corvane-patches 1\nversion 7\ntype client_linux_x86\n";
}

class TestPatchIndex : public QObject
{
    Q_OBJECT
private slots:
    void writtenIndexReadsBack();
    void refused_data();
    void refused();
};

void TestPatchIndex::writtenIndexReadsBack()
{
    PatchEntry plain;
    plain.path = "bin/app";
    plain.baseMd5 = A;
    plain.resultMd5 = B;
    plain.resultSize = 5000;
    plain.patchSize = 300;
    PatchEntry odd = plain;
    // Spaces, a comma, '%' and '#' in the path must survive writing and reading back.
    odd.path = "data/a map, 100%#.dat";
    odd.baseMd5 = B;
    odd.resultMd5 = A;
    const QByteArray text = PatchIndex::text(7, Type, { plain, odd });
    // One line each, whatever the name holds.
    QCOMPARE(text.count('\n'), 5);

    PatchIndex index;
    QString problem;
    QVERIFY2(index.parse(text, 7, Type, &problem), qPrintable(problem));
    QCOMPARE(index.entries().size(), 2);
    // The lookup accepts an upper-case MD5 for a lower-case stored one, although parse refuses
    // upper-case MD5s in the text.
    const PatchEntry* found = index.find("data/a map, 100%#.dat", B.toUpper());
    QVERIFY(found);
    QCOMPARE(found->resultMd5, QString(A));
    QCOMPARE(found->resultSize, 5000);
    QCOMPARE(found->patchSize, 300);
    // The mirror path is the type plus ".patches/", then the base MD5, then the path with ".zst"
    // appended.
    QCOMPARE(found->mirrorPath(Type), "client_linux_x86.patches/" + B + "/data/a map, 100%#.dat.zst");
    QVERIFY(index.find("bin/app", A));
    // The file as the user changed it: no patch.
    QVERIFY(!index.find("bin/app", B));
}

void TestPatchIndex::refused_data()
{
    QTest::addColumn<QByteArray>("text");
    // A well-formed entry line. Each row below breaks one rule of the header or of the lines.
    const QByteArray line = A + " " + B + " 5000 300 bin/app\n";
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("another format") << "corvane-patches 2\nversion 7\ntype client_linux_x86\n" + line;
    QTest::newRow("another version") << "corvane-patches 1\nversion 8\ntype client_linux_x86\n" + line;
    QTest::newRow("another type") << "corvane-patches 1\nversion 7\ntype client_win\n" + line;
    // chopped(1) removes only the final newline.
    QTest::newRow("no final newline") << Head + line.chopped(1);
    QTest::newRow("field missing") << Head + A + " " + B + " 5000 bin/app\n";
    QTest::newRow("md5 not hex") << Head + "0123456789abcdef0123456789abcdeg " + B + " 5000 300 bin/app\n";
    QTest::newRow("upper-case md5") << Head + A.toUpper() + " " + B + " 5000 300 bin/app\n";
    QTest::newRow("negative size") << Head + A + " " + B + " -5 300 bin/app\n";
    QTest::newRow("huge size") << Head + A + " " + B + " 99999999999999999999 300 bin/app\n";
    // Percent-encoded dots are refused as well.
    QTest::newRow("leaves the installation") << Head + A + " " + B + " 5000 300 %2E%2E/etc/passwd\n";
    QTest::newRow("absolute") << Head + A + " " + B + " 5000 300 /etc/passwd\n";
    // An entry whose base MD5 equals its result MD5 is refused.
    QTest::newRow("base is the result") << Head + A + " " + A + " 5000 300 bin/app\n";
    QTest::newRow("repeated") << Head + line + line;
    QTest::newRow("blank line") << Head + "\n" + line;
}

void TestPatchIndex::refused()
{
    QFETCH(QByteArray, text);
    PatchIndex index;
    QString problem;
    QVERIFY(!index.parse(text, 7, Type, &problem));
    // Every refusal must give a reason and leave no entries behind.
    QVERIFY(!problem.isEmpty());
    QVERIFY(index.entries().isEmpty());
}

QTEST_GUILESS_MAIN(TestPatchIndex)
#include "tst_patchindex.moc"
