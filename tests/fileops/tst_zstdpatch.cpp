// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/testfiles.h"

#include "fileops/zstdpatch.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// base with every stride-th block of blockSize bytes replaced by other bytes.
QByteArray withChangedBlocks(QByteArray data, int blockSize, int stride, quint32 seed)
{
    // Integer division drops a trailing partial block, which is never changed.
    const int blocks = int(data.size() / blockSize);
    // Changes blocks 0, stride, 2 × stride and so on, so block 0 is always changed, each with its
    // own seed.
    for (int b = 0; b < blocks; b += stride)
        data.replace(qsizetype(b) * blockSize, blockSize, noise(blockSize, seed + quint32(b)));
    return data;
}

} // namespace

class TestZstdPatch : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void roundTrip_data();
    void roundTrip();
    void noPatchWhereItIsNotWorthIt_data();
    void noPatchWhereItIsNotWorthIt();
    void sameInputSameBytes();
    void badPatchRefused_data();
    void badPatchRefused();
    void fullDiskIsAnError();
    void resultNameLinkedToTheBase();

private:
    bool makePatch(const QByteArray& base, const QByteArray& target, qint64 maxSize, QString* problem);
    // init() runs before each test function and each data row, so every test gets a fresh
    // directory.
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_base, m_target, m_patch, m_result;
};

void TestZstdPatch::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_base = m_dir->filePath("base");
    m_target = m_dir->filePath("target");
    m_patch = m_dir->filePath("patch.zst");
    m_result = m_dir->filePath("result");
}

bool TestZstdPatch::makePatch(const QByteArray& base, const QByteArray& target, qint64 maxSize, QString* problem)
{
    // Short-circuits: make is called only when both inputs were written.
    return writeFile(m_base, base) && writeFile(m_target, target)
        && ZstdPatch::make(m_base, m_target, m_patch, maxSize, problem);
}

void TestZstdPatch::roundTrip_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QByteArray>("target");
    // The patch may be at most this share of the target.
    QTest::addColumn<double>("share");

    const QByteArray code = noise(256 * 1024, 1);
    // 256 KiB is 512 blocks of 512 bytes; a stride of 400 changes only blocks 0 and 400.
    QTest::newRow("one function changed") << code << withChangedBlocks(code, 512, 400, 7) << 0.05;
    QTest::newRow("grown") << code << code + noise(2000, 9) << 0.05;
    QTest::newRow("shrunk") << code << code.left(100000) + code.mid(120000) << 0.05;
    const QByteArray data = noise(2 * 1024 * 1024, 2);
    // 2 MiB is 512 blocks of 4 KiB; a stride of 100 changes blocks 0, 100, …, 500, six of 512,
    // about 1 %.
    QTest::newRow("1 % of the blocks") << data << withChangedBlocks(data, 4096, 100, 3) << 0.05;
    // Above the slow levels' limit: matched across the whole file by
    // long-distance matching.
    const QByteArray large = noise(17 * 1024 * 1024, 4);
    // With a stride of 1 << 30 only block 0 is changed: a single 4 KiB edit in 17 MiB.
    QTest::newRow("17 MiB, 4 KiB edit") << large << withChangedBlocks(large, 4096, 1 << 30, 5) << 0.01;
}

void TestZstdPatch::roundTrip()
{
    QFETCH(QByteArray, base);
    QFETCH(QByteArray, target);
    QFETCH(double, share);
    QString problem;
    // maxSize is the share applied to the target's size in bytes, and the patch written must not
    // exceed it.
    QVERIFY2(makePatch(base, target, qint64(target.size() * share), &problem), qPrintable(problem));
    QVERIFY(QFileInfo(m_patch).size() <= qint64(target.size() * share));
    // apply is given the size the result must have.
    QVERIFY2(ZstdPatch::apply(m_base, m_patch, m_result, target.size(), &problem), qPrintable(problem));
    QVERIFY(readFile(m_result) == target);
}

void TestZstdPatch::noPatchWhereItIsNotWorthIt_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<qint64>("maxSize");

    QTest::newRow("unrelated files") << noise(100000, 1) << noise(100000, 2) << qint64(50000);
    // Inputs below MinFileSize, or patches over maxSize, make make() return false.
    QTest::newRow("target too small") << noise(100000, 1) << noise(ZstdPatch::MinFileSize - 1, 1) << qint64(1000);
    QTest::newRow("base too small") << noise(ZstdPatch::MinFileSize - 1, 1) << noise(100000, 1) << qint64(50000);
}

void TestZstdPatch::noPatchWhereItIsNotWorthIt()
{
    QFETCH(QByteArray, base);
    QFETCH(QByteArray, target);
    QFETCH(qint64, maxSize);
    QString problem;
    QVERIFY(!makePatch(base, target, maxSize, &problem));
    // Declining is not an error: problem stays empty and no patch file is left.
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(!QFile::exists(m_patch));
}

void TestZstdPatch::sameInputSameBytes()
{
    const QByteArray base = noise(300000, 11);
    const QByteArray target = withChangedBlocks(base, 1000, 50, 12);
    QString problem;
    QVERIFY2(makePatch(base, target, target.size(), &problem), qPrintable(problem));
    const QByteArray first = readFile(m_patch);
    QVERIFY(QFile::remove(m_patch));
    // A second make from the same files must produce byte for byte the same patch.
    QVERIFY2(ZstdPatch::make(m_base, m_target, m_patch, target.size(), &problem), qPrintable(problem));
    QVERIFY(readFile(m_patch) == first);
}

void TestZstdPatch::badPatchRefused_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("another base") << "base";
    QTest::newRow("flipped byte") << "flip";
    QTest::newRow("cut short") << "cut";
    QTest::newRow("other result size") << "size";
    QTest::newRow("not a patch") << "garbage";
    QTest::newRow("empty patch") << "empty";
}

void TestZstdPatch::badPatchRefused()
{
    QFETCH(QString, fault);
    const QByteArray base = noise(200000, 21);
    const QByteArray target = withChangedBlocks(base, 1000, 20, 22);
    QString problem;
    QVERIFY2(makePatch(base, target, target.size(), &problem), qPrintable(problem));
    QByteArray patch = readFile(m_patch);
    qint64 size = target.size();
    if (fault == "base")
        QVERIFY(writeFile(m_base, withChangedBlocks(base, 1000, 7, 23)));
    else if (fault == "flip")
        patch[patch.size() / 2] = char(patch.at(patch.size() / 2) ^ 0x55);
    else if (fault == "cut")
        patch.chop(patch.size() / 3);
    else if (fault == "size")
        size += 1;
    else if (fault == "garbage")
        patch = noise(patch.size(), 24);
    else if (fault == "empty")
        patch.clear();
    QVERIFY(writeFile(m_patch, patch));
    // A prior result file lets the test tell a refused apply from one that left partial output.
    QVERIFY(writeFile(m_result, "left from before"));
    QVERIFY(!ZstdPatch::apply(m_base, m_patch, m_result, size, &problem));
    QVERIFY(!problem.isEmpty());
    // Never a partial result that could pass for one.
    QVERIFY(!QFile::exists(m_result) || readFile(m_result) == "left from before");
}

void TestZstdPatch::fullDiskIsAnError()
{
    const QByteArray base = noise(3 * 1024 * 1024, 31);
    const QByteArray target = withChangedBlocks(base, 4096, 100, 32);
    QString problem;
    QVERIFY2(makePatch(base, target, target.size(), &problem), qPrintable(problem));
    // The result goes on a small file system that cannot hold the 3 MiB target.
    SmallFileSystem fs(m_dir->filePath("small"), 1024);
    if (!fs.mounted())
        QSKIP(qPrintable("a small tmpfs cannot be mounted here: " + fs.reason()));
    const QString result = fs.path() + "/result";
    // Without the room reserved first, writing through the mapping would end
    // the process with SIGBUS.
    QVERIFY(!ZstdPatch::apply(m_base, m_patch, result, target.size(), &problem));
    QVERIFY2(problem.contains("No space left on device"), qPrintable(problem));
    // A failed apply leaves no result file at all.
    QVERIFY(!QFile::exists(result));
}

// A session file left as a second name of the installed file it patches (a
// run killed between its installation and its clean-up): the installed file
// stays as it is, the result is a file of its own.
void TestZstdPatch::resultNameLinkedToTheBase()
{
    const QByteArray base = noise(300000, 13);
    const QByteArray target = withChangedBlocks(base, 1000, 50, 14);
    QString problem;
    QVERIFY2(makePatch(base, target, target.size(), &problem), qPrintable(problem));
    // m_result is made a hard link to m_base, a second name for the same file.
    QCOMPARE(::link(QFile::encodeName(m_base).constData(), QFile::encodeName(m_result).constData()), 0);
    QVERIFY2(ZstdPatch::apply(m_base, m_patch, m_result, target.size(), &problem), qPrintable(problem));
    QVERIFY(readFile(m_result) == target);
    // The base keeps its content, so apply did not write through the shared name.
    QVERIFY(readFile(m_base) == base);
}

QTEST_GUILESS_MAIN(TestZstdPatch)
#include "tst_zstdpatch.moc"
