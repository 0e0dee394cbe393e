// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/faketasks.h"
#include "testlib/signalrecorder.h"
#include "testlib/testfiles.h"

#include "fileops/dircreatetaskspecification.h"
#include "fileops/filedeletetaskspecification.h"
#include "fileops/filerenametaskspecification.h"

#include <QTemporaryDir>
#include <QTest>

namespace {
// Fixture lines: "d:A" directory, "f:A" file with content "A", "l:A" dangling
// symbolic link.
void makeFixture(const QString& root, const QStringList& fixture)
{
    // Each fixture line picks its kind from the first two characters, and the rest is the path
    // under root. A line with any other prefix is skipped without a failure. For "f:" lines the
    // content written equals the relative path, so "f:A" writes "A" into root/A, which is what the
    // "G=F" style entries in later expectations rely on.
    for (const QString& line : fixture) {
        const QString path = root + "/" + line.mid(2);
        // QVERIFY2 in this void helper only returns from the helper, not from the calling test. A
        // fixture that cannot be built therefore also shows up as later comparison failures in the
        // same row.
        if (line.startsWith("d:"))
            QVERIFY2(QDir().mkpath(path), qPrintable(path));
        else if (line.startsWith("f:"))
            QVERIFY2(writeFile(path, line.mid(2).toUtf8()), qPrintable(path));
        else if (line.startsWith("l:"))
            QVERIFY2(QFile::link(root + "/no-such-target", path), qPrintable(path));
    }
}

// Takes the list by value, so the caller's expected list is left as it is. Every "%R" becomes the
// temporary root, letting expected messages name absolute paths that differ on each run.
QStringList substituted(QStringList lines, const QString& root)
{
    for (QString& line : lines)
        line.replace("%R", root);
    return lines;
}
}

// Each private slot is a Qt Test case. A slot named X_data supplies the rows that slot X reads
// back through QFETCH, in column order.
class TestFastFileOps : public QObject
{
    Q_OBJECT
private slots:
    void dirCreate_data();
    void dirCreate();
    void dirCreateRelativeWithoutAncestor();
    void dirCreateWithoutJournal();
    void fileDelete_data();
    void fileDelete();
    void fileRename_data();
    void fileRename();
};

// Directories in tree() output end in "/" ("A/"), while plain files and links do not ("A").
// Journal entries are written relative to the root.
void TestFastFileOps::dirCreate_data()
{
    QTest::addColumn<QStringList>("fixture");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("journal");
    QTest::addColumn<QStringList>("treeAfter");

    // An existing directory finishes with no journal entry, so the rollback in dirCreate has
    // nothing to undo and the tree stays as it was.
    QTest::newRow("already there") << QStringList { "d:A" } << "A" << int(TaskState::Finished) << QStringList { "t finished" }
                                   << QStringList() << QStringList { "A/" };
    QTest::newRow("one level") << QStringList { "d:A" } << "A/B" << int(TaskState::Finished) << QStringList { "t finished" }
                               << QStringList { "CreateDir A/B" } << QStringList { "A/", "A/B/" };
    // Each missing level gets its own entry, outermost first. Undoing newest first then removes
    // A/B/C before A/B, which has to be empty by then.
    QTest::newRow("two levels, outermost first")
        << QStringList { "d:A" } << "A/B/C" << int(TaskState::Finished) << QStringList { "t finished" }
        << QStringList { "CreateDir A/B", "CreateDir A/B/C" } << QStringList { "A/", "A/B/", "A/B/C/" };
    // A trailing slash gives the same single entry as "A/B" without it, so no empty last level is
    // journaled.
    QTest::newRow("trailing slash") << QStringList { "d:A" } << "A/B/" << int(TaskState::Finished)
                                    << QStringList { "t finished" } << QStringList { "CreateDir A/B" }
                                    << QStringList { "A/", "A/B/" };
    QTest::newRow("file in the way")
        << QStringList { "f:A" } << "A" << int(TaskState::ErrorCanceled)
        << QStringList { "t message Could not create dir '%R/A' because it already exists and is not a dir",
                         "t canceled" }
        << QStringList() << QStringList { "A" };
    // When a parent level is a file, the message takes a different form and names the first level
    // that failed (A/B), not the target A/B/C.
    QTest::newRow("file in the way of a parent")
        << QStringList { "f:A" } << "A/B/C" << int(TaskState::ErrorCanceled)
        << QStringList { "t message unable to create dir %R/A/B: Not a directory", "t canceled" } << QStringList()
        << QStringList { "A" };
    // A dangling link at A/B is not a directory, so creating that level fails with "File exists".
    // The link itself stays in the tree unchanged.
    QTest::newRow("a level cannot be created")
        << QStringList { "d:A", "l:A/B" } << "A/B/C" << int(TaskState::ErrorCanceled)
        << QStringList { "t message unable to create dir %R/A/B: File exists", "t canceled" } << QStringList()
        << QStringList { "A/", "A/B" };
}

void TestFastFileOps::dirCreate()
{
    QFETCH(QStringList, fixture);
    QFETCH(QString, target);
    QFETCH(int, state);
    QFETCH(QStringList, log);
    QFETCH(QStringList, journal);
    QFETCH(QStringList, treeAfter);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    makeFixture(root, fixture);
    // The tree before the run is kept so the final rollback check can demand an exact return to
    // it. This includes failing rows, where nothing may have been created.
    const QStringList before = tree(root);

    RollbackDataList rollback;
    DirCreateTaskSpecification task(root + "/" + target, &rollback, nullptr, 1.0);
    SignalRecorder signalLog;
    // Signals are recorded under the prefix "t", which is why every expected log entry starts with
    // "t ".
    signalLog.watch(&task, "t");
    // The state is read right after execute() with no event loop in between, so this test needs
    // the task to complete within execute().
    task.execute();

    QCOMPARE(int(task.state()), state);
    QCOMPARE(signalLog.withoutProgress(), substituted(log, root));
    QCOMPARE(journalText(rollback, root), journal);
    QCOMPARE(tree(root), treeAfter);

    // Undoing the journal (newest first) removes exactly what was created.
    QVERIFY2(rollback.rollback(nullptr), qPrintable(root));
    QCOMPARE(tree(root), before);
}

void TestFastFileOps::dirCreateRelativeWithoutAncestor()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString oldCurrent = QDir::currentPath();
    // The relative target "X/Y" resolves against the current directory, set here to an empty
    // temporary directory, so neither level exists.
    QVERIFY(QDir::setCurrent(dir.path()));

    RollbackDataList rollback;
    DirCreateTaskSpecification task("X/Y", &rollback, nullptr, 1.0);
    SignalRecorder signalLog;
    signalLog.watch(&task, "t");
    task.execute();
    // The working directory is restored before any comparison can return from the test. Otherwise
    // later tests would run inside a directory that QTemporaryDir is about to remove.
    QDir::setCurrent(oldCurrent);

    QCOMPARE(task.state(), TaskState::ErrorCanceled);
    // Names the directory asked for, not the level where the search stopped.
    QCOMPARE(signalLog.withoutProgress(), QStringList({ "t message Could not create dir X/Y", "t canceled" }));
    // A failed relative create journals nothing and leaves the directory empty.
    QVERIFY(rollback.entries.isEmpty());
    QCOMPARE(tree(dir.path()), QStringList());
}

void TestFastFileOps::dirCreateWithoutJournal()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A null journal pointer must not stop the task: both missing levels are still created and the
    // task finishes.
    DirCreateTaskSpecification task(dir.path() + "/A/B", nullptr, nullptr, 1.0);
    task.execute();
    QCOMPARE(task.state(), TaskState::Finished);
    QVERIFY2(QFileInfo(dir.path() + "/A/B").isDir(), qPrintable(dir.path() + "/A/B"));
}

void TestFastFileOps::fileDelete_data()
{
    QTest::addColumn<bool>("failIfNotDeleted");
    QTest::addColumn<QStringList>("fixture");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("treeAfter");

    // Each case is generated once per failIfNotDeleted value. The tag prefix keeps row names
    // unique.
    for (bool fail : { false, true }) {
        const QByteArray tag = fail ? "must delete, " : "may skip, ";
        QTest::newRow(tag + "file") << fail << QStringList { "f:T", "f:U" } << int(TaskState::Finished)
                                    << QStringList { "t finished" } << QStringList { "U" };
        // A missing target is an error only when deletion is required. Otherwise the task simply
        // finishes.
        QTest::newRow(tag + "missing")
            << fail << QStringList { "f:U" } << int(fail ? TaskState::ErrorCanceled : TaskState::Finished)
            << (fail ? QStringList { "t message Could not delete '%R/T': No such file or directory", "t canceled" }
                     : QStringList { "t finished" })
            << QStringList { "U" };
        // A directory named T is never removed by the file delete. Only the flag decides whether
        // that ends in ErrorCanceled or Finished.
        QTest::newRow(tag + "directory")
            << fail << QStringList { "d:T" } << int(fail ? TaskState::ErrorCanceled : TaskState::Finished)
            << (fail ? QStringList { "t message Could not delete '%R/T': Is a directory", "t canceled" }
                     : QStringList { "t finished" })
            << QStringList { "T/" };
    }
}

void TestFastFileOps::fileDelete()
{
    QFETCH(bool, failIfNotDeleted);
    QFETCH(QStringList, fixture);
    QFETCH(int, state);
    QFETCH(QStringList, log);
    QFETCH(QStringList, treeAfter);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    makeFixture(root, fixture);

    // The target is always root/T. A second file U in the first row checks that a neighbour
    // survives the delete.
    FileDeleteTaskSpecification task(failIfNotDeleted, root + "/T", nullptr, 1.0);
    // Built without a journal argument, the delete task's journal member must stay null.
    QVERIFY(task.journal == nullptr);
    SignalRecorder signalLog;
    signalLog.watch(&task, "t");
    task.execute();

    QCOMPARE(int(task.state()), state);
    QCOMPARE(signalLog.withoutProgress(), substituted(log, root));
    QCOMPARE(tree(root), treeAfter);
}

void TestFastFileOps::fileRename_data()
{
    QTest::addColumn<QStringList>("fixture");
    QTest::addColumn<bool>("withJournal");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("journal");
    // In contentsAfter, "name=content" entries show where each file's content ended up, so "G=F"
    // means G holds what was written for F.
    QTest::addColumn<QStringList>("contentsAfter");

    // Each with the reason as the system (or Qt's check before it) gives it.
    const QStringList failed { "t message Could not rename '%R/F' to '%R/G': Destination file exists", "t canceled" };
    const QStringList noSource { "t message Could not rename '%R/F' to '%R/G': Source file does not exist.",
                                 "t canceled" };
    // Only a successful rename with a journal records "Rename F -> G".
    QTest::newRow("free name") << QStringList { "f:F" } << true << int(TaskState::Finished) << QStringList { "t finished" }
                               << QStringList { "Rename F -> G" } << QStringList { "G=F" };
    QTest::newRow("free name, no journal") << QStringList { "f:F" } << false << int(TaskState::Finished)
                                           << QStringList { "t finished" } << QStringList()
                                           << QStringList { "G=F" };
    // An existing file or directory at the destination is not overwritten. Both get the same
    // message, and nothing is journaled.
    QTest::newRow("target exists") << QStringList { "f:F", "f:G" } << true << int(TaskState::ErrorCanceled) << failed
                                   << QStringList() << QStringList { "F=F", "G=G" };
    QTest::newRow("directory at target") << QStringList { "f:F", "d:G" } << true << int(TaskState::ErrorCanceled) << failed
                                         << QStringList() << QStringList { "F=F", "G/" };
    // With no fixture, the message is Qt's own check text, which ends with a full stop.
    QTest::newRow("source missing") << QStringList() << true << int(TaskState::ErrorCanceled) << noSource << QStringList()
                                    << QStringList();
}

void TestFastFileOps::fileRename()
{
    QFETCH(QStringList, fixture);
    QFETCH(bool, withJournal);
    QFETCH(int, state);
    QFETCH(QStringList, log);
    QFETCH(QStringList, journal);
    QFETCH(QStringList, contentsAfter);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    makeFixture(root, fixture);

    RollbackDataList rollback;
    // Without a journal the local RollbackDataList stays empty, so journalText returns an empty
    // list, matching the "no journal" row.
    FileRenameTaskSpecification task(root + "/F", root + "/G", withJournal ? &rollback : nullptr, nullptr, 1.0);
    // The constructor takes the source first, but stores the destination in path and the source in
    // from.
    QCOMPARE(task.path, root + "/G");
    QCOMPARE(task.from, root + "/F");
    SignalRecorder signalLog;
    signalLog.watch(&task, "t");
    task.execute();

    QCOMPARE(int(task.state()), state);
    QCOMPARE(signalLog.withoutProgress(), substituted(log, root));
    QCOMPARE(journalText(rollback, root), journal);
    QCOMPARE(contents(root), contentsAfter);
}

// The .moc include is needed because this Q_OBJECT class is declared in the .cpp file itself.
QTEST_GUILESS_MAIN(TestFastFileOps)
#include "tst_fastfileops.moc"
