// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/rollback.h"
#include "testlib/faketasks.h"
#include "testlib/signalrecorder.h"
#include "testlib/testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <unistd.h>

namespace {

// Every entry below root as "path" for a directory and "path=content" for a
// file, sorted.

// Applies one setup step below root and journals it unless it is a plain one:
//   mkdir:D       create directory D, journal CreateDir
//   mkdir/:D      the same, journalled with a trailing "/"
//   write:F=text  write file F, journal CreateFile
//   rename:A>B    rename A to B, journal Rename(A, B)
//   plain:F=text  write file F, not journalled (the installation, strays)
//   journal-file:F  journal CreateFile for F without writing it
//   link:A>B      hard link A as B, journal Rename(A, B) (the backup kept by a link)
//   replace:F=text  write F beside itself and rename it over F, journal CreateFile
//   remove:F      delete F, not journalled
bool apply(const QString& root, const QString& step, RollbackDataList& journal)
{
    // The step splits at its first colon, so "write:D/E/f=x" gives the kind "write" and the
    // argument "D/E/f=x"; any later colons stay in the argument.
    const QString kind = step.section(':', 0, 0);
    const QString arg = step.section(':', 1);
    // Every journalled path is absolute (root, "/", relative path), which is why the expected
    // warnings in undo_data name paths as "%T/...".
    auto abs = [&](const QString& rel) { return root + "/" + rel; };
    if (kind == "mkdir" || kind == "mkdir/") {
        if (!QDir().mkdir(abs(arg)))
            return false;
        // "mkdir/:D" journals "%T/D/" with a trailing slash; its row expects the directory to be
        // gone all the same.
        journal.add(RollbackData(RollbackData::CreateDir, abs(arg) + (kind == "mkdir/" ? "/" : "")));
        return true;
    }
    if (kind == "write" || kind == "plain") {
        // The file name is the text before the first '=' and the content is the text after it,
        // written as Latin-1, so "F=old" writes "old" to F.
        if (!writeFile(abs(arg.section('=', 0, 0)), arg.section('=', 1).toLatin1()))
            return false;
        if (kind == "write")
            journal.add(RollbackData(RollbackData::CreateFile, abs(arg.section('=', 0, 0))));
        return true;
    }
    if (kind == "rename") {
        const QString from = abs(arg.section('>', 0, 0));
        const QString to = abs(arg.section('>', 1));
        // The entry is built as (Rename, from, to); appendListCopies shows that this stores "to"
        // as path and "from" as oldPath.
        if (!QFile::rename(from, to))
            return false;
        journal.add(RollbackData(RollbackData::Rename, from, to));
        return true;
    }
    if (kind == "link") {
        const QString from = abs(arg.section('>', 0, 0));
        const QString to = abs(arg.section('>', 1));
        // A POSIX hard link leaves F in place and adds _old_F as a second name for the same file,
        // unlike a rename that moves F away; it is still journalled as a Rename so that rollback
        // puts _old_F back at F.
        if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
            return false;
        journal.add(RollbackData(RollbackData::Rename, from, to));
        return true;
    }
    if (kind == "replace") {
        const QString target = abs(arg.section('=', 0, 0));
        // The content goes to "F.part" and POSIX rename then replaces F, so F gets new content
        // while a hard-linked _old_F keeps the old data.
        if (!writeFile(target + ".part", arg.section('=', 1).toLatin1())
            || ::rename(QFile::encodeName(target + ".part").constData(), QFile::encodeName(target).constData()) != 0)
            return false;
        journal.add(RollbackData(RollbackData::CreateFile, target));
        return true;
    }
    // Not journalled: it deletes a file, such as the backup, behind the journal's back so that
    // rollback finds it gone.
    if (kind == "remove")
        return QFile::remove(abs(arg));
    // Only the entry is added, so rollback meets a CreateFile whose file never existed.
    if (kind == "journal-file") {
        journal.add(RollbackData(RollbackData::CreateFile, abs(arg)));
        return true;
    }
    // An unknown kind fails, and the caller's QVERIFY2 message then names the step.
    return false;
}

} // namespace

class TestRollback : public QObject
{
    Q_OBJECT
private slots:
    void undo_data();
    void undo();
    void nullReporterUndoesSilently();
    void appendListCopies();
    void clearKeepsFiles();
    void warningTravelsUpTheTree();
};

void TestRollback::undo_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("expectedResult");
    QTest::addColumn<QStringList>("expectedWarnings"); // %T = the temporary directory
    QTest::addColumn<QStringList>("expectedListing");

    // An empty journal rolls back with true and reports nothing.
    QTest::newRow("empty journal") << QStringList{} << true << QStringList{} << QStringList{};
    // Entries are journalled parent first, so only undoing them newest first (f, then E, then D)
    // leaves every directory empty by the time it is removed.
    QTest::newRow("file in nested new directories: file, then child, then parent")
        << QStringList{"mkdir:D", "mkdir:D/E", "write:D/E/f=x"} << true << QStringList{} << QStringList{};
    // Rollback deletes the new F and then renames _old_F back to F.
    QTest::newRow("replaced installed file gets its name back")
        << QStringList{"plain:F=old", "rename:F>_old_F", "write:F=new"} << true << QStringList{}
        << QStringList{"F=old"};
    QTest::newRow("directory path with a trailing slash")
        << QStringList{"mkdir/:D"} << true << QStringList{} << QStringList{};
    // The stray file was never journalled, so E cannot be removed and so neither can D; both
    // warnings come, E first, while the earlier f is still deleted.
    QTest::newRow("non-empty directory: warned, earlier entries still undone")
        << QStringList{"mkdir:D", "write:D/f=x", "mkdir:D/E", "plain:D/E/stray=s"} << false
        << QStringList{"warning: rollback create dir %T/D/E failed", "warning: rollback create dir %T/D failed"}
        << QStringList{"D/", "D/E/", "D/E/stray=s"};
    // The unjournalled F blocks the rename back, so _old_F keeps the old content beside it and the
    // result is false.
    QTest::newRow("name to rename back to exists")
        << QStringList{"plain:F=old", "rename:F>_old_F", "plain:F=other"} << false
        << QStringList{"warning: rollback rename %T/F to %T/_old_F failed"} << QStringList{"F=other", "_old_F=old"};
    // Rollback deletes F, which holds "new", and renames the link _old_F, which holds "old", back
    // to F.
    QTest::newRow("backup kept as a hard link is put back over the new file")
        << QStringList{"plain:F=old", "link:F>_old_F", "replace:F=new"} << true << QStringList{}
        << QStringList{"F=old"};
    // With the backup deleted, only the rename warning is expected and F keeps "new", so the
    // CreateFile entry for F leaves the file in place.
    QTest::newRow("backup gone: the new file stays rather than leaving no file")
        << QStringList{"plain:F=old", "link:F>_old_F", "replace:F=new", "remove:_old_F"} << false
        << QStringList{"warning: rollback rename %T/F to %T/_old_F failed"} << QStringList{"F=new"};
    // The missing file gives one warning and a false result, yet a and b, on either side of it,
    // are both removed.
    QTest::newRow("file to delete is missing, the rest goes on")
        << QStringList{"write:a=1", "journal-file:gone", "write:b=2"} << false
        << QStringList{"warning: rollback create file %T/gone failed"} << QStringList{};
}

void TestRollback::undo()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, expectedResult);
    QFETCH(QStringList, expectedWarnings);
    QFETCH(QStringList, expectedListing);

    // Each row gets its own temporary directory, so rows cannot see each other's files.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RollbackDataList journal;
    for (const QString& step : steps)
        QVERIFY2(apply(dir.path(), step, journal), qPrintable(step + " in " + dir.path()));

    // The reporter has no parent; the recorder logs its signals with the prefix "r".
    FakeTask reporter(nullptr, 1.0);
    SignalRecorder recorder;
    recorder.watch(&reporter, "r");
    // The result is true only if no entry failed, as the rows with warnings show.
    QCOMPARE(journal.rollback(&reporter), expectedResult);

    QStringList expectedLog;
    for (const QString& w : expectedWarnings)
        expectedLog.append("r message " + QString(w).replace("%T", dir.path()));
    QCOMPARE(recorder.log, expectedLog);
    // The journal is emptied even when rollback reports failure.
    QVERIFY(journal.entries.isEmpty());
    QCOMPARE(contents(dir.path()), expectedListing);
}

void TestRollback::nullReporterUndoesSilently()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RollbackDataList journal;
    for (const QString& step : QStringList{"mkdir:D", "write:D/f=x", "journal-file:gone", "plain:F=old", "rename:F>B"})
        QVERIFY2(apply(dir.path(), step, journal), qPrintable(step));
    // Without a reporter the failing journal-file entry still makes the result false; the other
    // entries are undone silently, leaving only F restored.
    QCOMPARE(journal.rollback(nullptr), false);
    QVERIFY(journal.entries.isEmpty());
    QCOMPARE(contents(dir.path()), QStringList{"F=old"});
}

void TestRollback::appendListCopies()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RollbackDataList listJournal;
    RollbackDataList fileJournal;
    QVERIFY(apply(dir.path(), "mkdir:D", listJournal));
    QVERIFY(apply(dir.path(), "plain:D/F=old", fileJournal));
    QVERIFY(apply(dir.path(), "rename:D/F>D/_old_F", fileJournal));
    QVERIFY(apply(dir.path(), "write:D/F=new", fileJournal));

    // The appended entries are copies: fileJournal keeps its own two entries (the rename and the
    // new file), and listJournal holds 1 + 2 = 3.
    listJournal.appendList(fileJournal);
    QCOMPARE(fileJournal.entries.size(), 2);
    QCOMPARE(listJournal.entries.size(), 3);
    QCOMPARE(listJournal.entries.at(1).operation, RollbackData::Rename);
    QCOMPARE(listJournal.entries.at(2).operation, RollbackData::CreateFile);

    // The appended entries are undone first, newest first: the new file goes,
    // the old one gets its name back, and only then is D tried (not empty).
    FakeTask reporter(nullptr, 1.0);
    SignalRecorder recorder;
    recorder.watch(&reporter, "r");
    QCOMPARE(listJournal.rollback(&reporter), false);
    // F is back inside D, so D is not empty and its removal is the only warning.
    QCOMPARE(recorder.log, QStringList{"r message warning: rollback create dir " + dir.path() + "/D failed"});
    QCOMPARE(contents(dir.path()), (QStringList{"D/", "D/F=old"}));
    // Rolling back listJournal emptied only listJournal; fileJournal's entries are unchanged, with
    // path the backup name and oldPath the original one.
    QCOMPARE(fileJournal.entries.size(), 2);
    QCOMPARE(fileJournal.entries.at(0).path, dir.path() + "/D/_old_F");
    QCOMPARE(fileJournal.entries.at(0).oldPath, dir.path() + "/D/F");
}

void TestRollback::clearKeepsFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RollbackDataList journal;
    QVERIFY(apply(dir.path(), "mkdir:D", journal));
    QVERIFY(apply(dir.path(), "write:D/f=x", journal));
    // clear drops the entries without undoing them, so the later rollback has nothing to do,
    // returns true and both D and f stay.
    journal.clear();
    QVERIFY(journal.entries.isEmpty());
    QCOMPARE(journal.rollback(nullptr), true);
    QCOMPARE(contents(dir.path()), (QStringList{"D/", "D/f=x"}));
}

// The reporter's message signal is invoked by name, so a warning climbs the
// task tree like any other task message.
void TestRollback::warningTravelsUpTheTree()
{
    FakeComposite owner(1, 1.0, nullptr);
    FakeTask* leaf = owner.addFake(1.0);
    SignalRecorder recorder;
    // Only the owner is watched, so the leaf's warning can reach the log only by being passed up
    // to it.
    recorder.watch(&owner, "owner");
    RollbackDataList journal;
    // The file's directory does not exist, so deleting it must fail and produce a warning.
    journal.add(RollbackData(RollbackData::CreateFile, "/nonexistent-dir-for-rollback-test/x"));
    QCOMPARE(journal.rollback(leaf), false);
    QCOMPARE(recorder.log,
             QStringList{"owner message warning: rollback create file /nonexistent-dir-for-rollback-test/x failed"});
}

QTEST_GUILESS_MAIN(TestRollback)
#include "tst_rollback.moc"
