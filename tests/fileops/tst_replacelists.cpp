// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/assertionchild.h"
#include "testlib/faketasks.h"
#include "testlib/replacefixture.h"
#include "testlib/signalrecorder.h"

#include "fileops/dircreatetaskspecification.h"
#include "fileops/fileinstaller.h"
#include "fileops/filedeletelisttaskspecification.h"
#include "fileops/filereplacebatchtaskspecification.h"
#include "fileops/filereplacelisttaskspecification.h"
#include "fileops/filereplacetaskspecification.h"

#include "tasks/journalfile.h"
#include "tasks/slowfileoptaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestReplaceLists : public QObject
{
    Q_OBJECT
private slots:
    void weights_data();
    void weights();
    void secondOfThreeFails();
    void userCancel_data();
    void userCancel();
    void copiesOfOneJob_data();
    void copiesOfOneJob();
    void cancelStopsBetweenTwoFilesOfAJob();
    void diskFull();
    void deleteListTakesBackups();
    void deleteListRemovesEmptiedDirectories();
    void killAtAnyInstallStepCanBeUndone_data();
    void killAtAnyInstallStepCanBeUndone();
    void resetKeepsWhatTheListDecided_data();
    void resetKeepsWhatTheListDecided();
    void resetWhileAReplacementRunsIsRefused_data();
    void resetWhileAReplacementRunsIsRefused();
};

namespace {

// Waits until a replacement of the list has its copy or decompression running
// on the pool (a replacement with its copy or unpacking subtask running, or a
// job of copies) and returns it.
TaskSpecification* replacementAtWork(FileReplaceListTaskSpecification& list)
{
    TaskSpecification* found = nullptr;
    (void)QTest::qWaitFor([&list, &found]() {
        // Each poll rescans the running subtasks. A job of copies counts as soon as it runs. A
        // single replacement counts only once one of its own running subtasks is a
        // SlowFileOpSpecification, that is, once its copy or unpacking is under way.
        for (TaskSpecification* t : list.runningTasks()) {
            if (qobject_cast<FileReplaceBatchTaskSpecification*>(t))
                found = t;
            if (auto* r = qobject_cast<FileReplaceTaskSpecification*>(t))
                for (TaskSpecification* s : r->runningTasks())
                    if (qobject_cast<SlowFileOpSpecification*>(s))
                        found = r;
        }
        // found stays null if nothing is at work within the 10 s wait, so callers get nullptr and
        // must check it.
        return found != nullptr;
    }, 10000);
    return found;
}

} // namespace

// Files installed as stored are copied in jobs of up to MaxBatchFiles or
// MaxBatchBytes (a larger file alone), in list order; a compressed file is a
// replacement of its own between them.
void TestReplaceLists::weights_data()
{
    // names lists the files in list order; compressed is the subset installed from a compressed
    // download; bytes 0 makes each file's content its own name, otherwise noise of that size;
    // subtasks is the expected text of each subtask: "D dir weight", "R file weight" or "B files
    // weight".
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("compressed");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QStringList>("subtasks");

    QTest::newRow("empty") << QStringList() << QStringList() << 0 << QStringList();
    // Three small stored files with no directory to create make one job holding the whole weight.
    QTest::newRow("no missing directory")
        << QStringList { "a", "b", "c" } << QStringList() << 0 << QStringList { "B a,b,c 1" };
    // When a directory has to be created, directory creation takes 0.1 of the range and the copies
    // take the remaining 0.9.
    QTest::newRow("one missing directory shared")
        << QStringList { "x/a", "x/b" } << QStringList() << 0 << QStringList { "D x 0.1", "B x/a,x/b 0.9" };
    // Two directories share the 0.1 as 0.05 each. They appear as x before y/z even though y/z/a
    // comes first in the list. One D covers the whole y/z path.
    QTest::newRow("two missing directories, sorted")
        << QStringList { "y/z/a", "b", "x/c" } << QStringList() << 0
        << QStringList { "D x 0.05", "D y/z 0.05", "B y/z/a,b,x/c 0.9" };
    // Each of the four files weighs 1/4. The compressed z splits the stored files into a job of a
    // (0.25) and a job of b,c (0.5), and z itself appears as z.gz.
    QTest::newRow("a compressed file between copies")
        << QStringList { "a", "z", "b", "c" } << QStringList { "z" } << 0
        << QStringList { "B a 0.25", "R z.gz 0.25", "B b,c 0.5" };
    QStringList many;
    // The loop runs to MaxBatchFiles inclusive, giving n = MaxBatchFiles + 1 files. The first job
    // holds n - 1 of them with weight (n - 1)/n, and the last file is a job of its own with weight
    // 1/n.
    for (int i = 0; i <= FileReplaceListTaskSpecification::MaxBatchFiles; ++i)
        many << QString("f%1").arg(i);
    const int n = int(many.size());
    QTest::newRow("more files than one job takes")
        << many << QStringList() << 0
        << QStringList { QString("B %1 %2").arg(many.mid(0, n - 1).join(',')).arg(double(n - 1) / n),
                         QString("B %1 %2").arg(many.last()).arg(1.0 / n) };
    // Each file is just over half of MaxBatchBytes, so no two fit together and each is a job
    // weighing 1/3. QString::arg(double) prints that with six significant digits as 0.333333.
    const int large = int(FileReplaceListTaskSpecification::MaxBatchBytes / 2 + 1);
    QTest::newRow("files of more than half the job's bytes") << QStringList { "a", "b", "c" } << QStringList()
                                                             << large
                                                             << QStringList { "B a 0.333333", "B b 0.333333",
                                                                              "B c 0.333333" };
}

void TestReplaceLists::weights()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, compressed);
    QFETCH(int, bytes);
    QFETCH(QStringList, subtasks);

    ReplaceFixture fx;
    QList<FileReplaceSpecification> entries;
    for (const QString& n : names)
        entries << fx.entry(n, bytes > 0 ? noise(bytes, 1) : n.toUtf8(), compressed.contains(n));
    QList<QString> toDelete;
    // The list works on the entries and toDelete through pointers and is given the whole progress
    // range 1.0.
    FileReplaceListTaskSpecification list(&entries, &toDelete, fx.context, nullptr, 1.0);
    SignalRecorder log;
    log.watch(&list, "l");
    QVERIFY(runTask(&list));

    QStringList kinds;
    // Subtasks are turned into text so that QCOMPARE shows which subtask, path or weight differs.
    // Directory paths are made relative to the installation directory.
    for (TaskSpecification* sub : list.subTasks()) {
        if (auto* d = qobject_cast<DirCreateTaskSpecification*>(sub)) {
            kinds << QString("D %1 %2").arg(QDir(fx.install()).relativeFilePath(d->path)).arg(sub->parentProgressRange());
        } else if (auto* r = qobject_cast<FileReplaceTaskSpecification*>(sub)) {
            kinds << QString("R %1 %2").arg(r->spec.fileName).arg(sub->parentProgressRange());
        } else if (auto* b = qobject_cast<FileReplaceBatchTaskSpecification*>(sub)) {
            QStringList files;
            for (const FileReplaceSpecification& e : std::as_const(b->entries))
                files << e.fileName;
            kinds << QString("B %1 %2").arg(files.join(',')).arg(sub->parentProgressRange());
        }
    }
    QCOMPARE(kinds, subtasks);
    QCOMPARE(list.state(), TaskState::Finished);
    QStringList expected;
    for (const QString& n : names)
        expected << n + "=" + (bytes > 0 ? QString::fromUtf8(noise(bytes, 1)) : n);
    // In contents() files appear as "path=content" and directories as "path/". The filter keeps
    // only the files, and both sides are sorted because the two orders differ.
    QStringList files = fx.contents().filter("=");
    files.sort();
    expected.sort();
    QCOMPARE(files, expected);
    // Every file is named in the log, in list order.
    QStringList named;
    for (const FileReplaceSpecification& e : std::as_const(entries))
        named << "add/replace " + e.fileName;
    QCOMPARE(log.messages().filter(QRegularExpression("^add/replace ")), named);
    // An empty list still reports its start and then finishes, with nothing else in between.
    if (names.isEmpty())
        QCOMPARE(log.withoutProgress(), QStringList({ "l message Starting file updates", "l finished" }));
}

void TestReplaceLists::secondOfThreeFails()
{
    ReplaceFixture fx;
    QVERIFY(fx.installed("a", "old a"));
    QVERIFY(fx.installed("c", "old c"));
    const QStringList before = fx.contents();
    // The first is small and quick; the second fails its check only after a
    // large decompression, so the first has handed over its changes by then.
    QList<FileReplaceSpecification> entries { fx.entry("a", "new a", false),
                                              fx.entry("new/sub/b", noise(1 << 20, 1), true,
                                                       "00000000000000000000000000000000"),
                                              fx.entry("c", "new c", false) };
    QList<QString> toDelete;
    FileReplaceListTaskSpecification list(&entries, &toDelete, fx.context, nullptr, 1.0);
    SignalRecorder log;
    log.watch(&list, "l");
    QVERIFY(runTask(&list));

    QCOMPARE(list.state(), TaskState::ErrorCanceled);
    // Everything is as before: a gets its old content back, and the files and directories of b are
    // gone.
    QCOMPARE(fx.contents(), before);
    QVERIFY2(log.messages().contains("rolling back file updates"), qPrintable(log.messages().join(" | ")));
    // The check runs on the staged name _new_b, in the directory created for it.
    QVERIFY(log.messages().contains("Signature check failed for " + fx.install() + "/new/sub/_new_b"));
    // After the rollback no journal entry is left open.
    QVERIFY(list.journal.entries.isEmpty());
    QCOMPARE(log.withoutProgress().last(), QString("l canceled"));
}

void TestReplaceLists::userCancel_data()
{
    QTest::addColumn<int>("entryCount");
    QTest::addColumn<bool>("cancelAtOnce");
    QTest::addColumn<int>("state");

    // The cancel comes straight after execute, before any subtask had a chance to run.
    QTest::newRow("before anything ran") << 3 << true << int(TaskState::UserCanceled);
    // More files than the two jobs at work take.
    QTest::newRow("while replacements are pending") << 12 << false << int(TaskState::UserCanceled);
    // With a single replacement, a cancel that arrives while its copy is at work does not stop it:
    // the list ends Finished with the new content and no rollback.
    QTest::newRow("during the last step of the only replacement") << 1 << false << int(TaskState::Finished);
}

void TestReplaceLists::userCancel()
{
    QFETCH(int, entryCount);
    QFETCH(bool, cancelAtOnce);
    QFETCH(int, state);

    ReplaceFixture fx;
    QVERIFY(fx.installed("f0", "old"));
    const QStringList before = fx.contents();
    QList<FileReplaceSpecification> entries;
    for (int i = 0; i < entryCount; ++i)
        entries << fx.entry(i == 0 ? QString("f0") : QString("d/f%1").arg(i), noise(1 << 18, i), false);
    QList<QString> toDelete;
    FileReplaceListTaskSpecification list(&entries, &toDelete, fx.context, nullptr, 1.0);
    SignalRecorder log;
    log.watch(&list, "l");
    // execute() returns at once; the work goes on in the pool, and the test waits for it through
    // qWaitFor.
    list.execute();
    if (!cancelAtOnce)
        QVERIFY(replacementAtWork(list));
    list.userCanceled();
    // Whatever state it ends in, the list must end within 10 s.
    QVERIFY(QTest::qWaitFor([&list]() { return ended(&list); }, 10000));

    QCOMPARE(int(list.state()), state);
    if (state == int(TaskState::Finished)) {
        QVERIFY2(readFile(fx.install() + "/f0") == noise(1 << 18, 0), "f0 not installed");
        QVERIFY(!log.messages().contains("rolling back file updates"));
    } else {
        QCOMPARE(fx.contents(), before);
        QVERIFY(log.messages().contains("rolling back file updates"));
    }
}

// What one job of copies finds at the middle of its three files. failure:
// "" none, "stale" an earlier backup that cannot be deleted (a non-empty
// directory), "download" the downloaded file is missing; "killed" a partly
// written "_new_" file of a killed run and "dangling" a link to nothing as
// the backup are no failures.
void TestReplaceLists::copiesOfOneJob_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("stale");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("deleteList");

    // A new file has no backup, so only the backups of a and c are queued for deletion, in list
    // order.
    QTest::newRow("new file") << "d/f" << false << false << "" << QStringList { "_old_a", "_old_c" };
    QTest::newRow("new file, stale backup ignored") << "d/f" << false << true << ""
                                                    << QStringList { "_old_a", "_old_c" };
    // A replaced d/f queues its backup d/_old_f in the directory of the file, between those of a
    // and c.
    QTest::newRow("replace") << "d/f" << true << false << "" << QStringList { "_old_a", "d/_old_f", "_old_c" };
    QTest::newRow("replace, stale backup") << "f" << true << true << ""
                                           << QStringList { "_old_a", "_old_f", "_old_c" };
    QTest::newRow("replace, dangling link as the stale backup")
        << "f" << true << true << "dangling" << QStringList { "_old_a", "_old_f", "_old_c" };
    QTest::newRow("new content left by a killed run") << "f" << true << false << "killed"
                                                      << QStringList { "_old_a", "_old_f", "_old_c" };
    // The file named update is replaced, but its backup is kept out of the delete list.
    QTest::newRow("special file keeps its backup out of the list")
        << "update" << true << false << "" << QStringList { "_old_a", "_old_c" };
    // In both failing rows nothing at all is queued: the list's rollback leaves toDelete empty.
    QTest::newRow("stale backup cannot be deleted") << "f" << true << true << "stale" << QStringList();
    QTest::newRow("download missing") << "f" << true << false << "download" << QStringList();
}

void TestReplaceLists::copiesOfOneJob()
{
    QFETCH(QString, name);
    QFETCH(bool, installed);
    QFETCH(bool, stale);
    QFETCH(QString, failure);
    QFETCH(QStringList, deleteList);

    ReplaceFixture fx;
    QVERIFY(fx.installed("a", "old a"));
    QVERIFY(fx.installed("c", "old c"));
    QList<FileReplaceSpecification> entries { fx.entry("a", "new a", false), fx.entry(name, "new", false),
                                              fx.entry("c", "new c", false) };
    // A reference into entries is kept; the list is not changed afterwards, so it stays valid.
    const FileReplaceSpecification& e = entries.at(1);
    // prepare sets up the middle file's state (installed copy, earlier backup, failure) before
    // before is taken, so the comparison after a rollback includes that setup.
    QVERIFY(fx.prepare(e, installed, stale, failure));
    const QStringList before = fx.contents();

    QList<QString> toDelete;
    FileReplaceListTaskSpecification list(&entries, &toDelete, fx.context, nullptr, 1.0);
    SignalRecorder log;
    log.watch(&list, "l");
    QVERIFY(runTask(&list));
    // All three files are stored and small, so they form one job of copies.
    QCOMPARE(list.subTasks().size(), 1);
    QCOMPARE(toDelete, deleteList);

    if (failure.isEmpty() || failure == "killed" || failure == "dangling") {
        QCOMPARE(list.state(), TaskState::Finished);
        QCOMPARE(readFile(fx.install() + "/" + name), QByteArray("new"));
        QCOMPARE(readFile(fx.install() + "/c"), QByteArray("new c"));
        // A replaced file leaves its old content as the backup. For a new file, a stale backup is
        // left exactly as it was.
        if (installed)
            QCOMPARE(readFile(fx.install() + "/" + e.oldDestFileName()), QByteArray("old"));
        else if (stale)
            QCOMPARE(readFile(fx.install() + "/" + e.oldDestFileName()), QByteArray("stale"));
        QVERIFY(!QFileInfo::exists(fx.install() + "/" + e.destFileName("_new_")));
    } else {
        QCOMPARE(list.state(), TaskState::ErrorCanceled);
        QCOMPARE(fx.contents(), before);
        const QString staged = fx.install() + "/" + e.destFileName("_new_");
        // A stale backup that is a directory fails its delete with the errno text "Is a
        // directory". A missing download fails the copy into the staged name with "No such file or
        // directory".
        const QString expectedText = failure == "stale"
            ? "Could not delete '" + fx.install() + "/" + e.oldDestFileName() + "': Is a directory"
            : "Could not copy '" + fx.downloads() + "/" + e.fileName + "' to '" + staged
                + "': No such file or directory";
        QVERIFY2(log.messages().contains(expectedText), qPrintable(log.messages().join(" | ")));
        QVERIFY(log.messages().contains("rolling back file updates"));
        QVERIFY(list.journal.entries.isEmpty());
    }
}

// A job of copies stops at the file it is at when the user cancels: the
// second file's download is a FIFO that holds the job in its copy until the
// test writes it, and the third's is missing, so trying it would fail the
// run. Progress shows the first file while the job waits.
void TestReplaceLists::cancelStopsBetweenTwoFilesOfAJob()
{
    ReplaceFixture fx;
    QVERIFY(fx.installed("a", "old a"));
    QVERIFY(fx.installed("b", "old b"));
    const QStringList before = fx.contents();
    QList<FileReplaceSpecification> entries { fx.entry("a", "new a", false), fx.entry("b", "new b", false),
                                              fx.entry("c", "new c", false) };
    const QString fifo = fx.downloads() + "/b";
    // The download of b is swapped for a FIFO of the same name.
    QVERIFY(QFile::remove(fifo));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    // Open for both: the copy's open does not wait, its read does.
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_RDWR);
    QVERIFY(writer >= 0);
    // Without a download for c, any attempt to copy it would fail and log "Could not".
    QVERIFY(QFile::remove(fx.downloads() + "/c"));
    QList<QString> toDelete;
    FileReplaceListTaskSpecification list(&entries, &toDelete, fx.context, nullptr, 1.0);
    SignalRecorder log;
    log.watch(&list, "l");
    list.execute();
    QCOMPARE(list.subTasks().size(), 1);
    // Once the staged _new_b exists, the job has finished a and is inside its copy of b.
    QTRY_VERIFY(QFileInfo::exists(fx.install() + "/_new_b"));
    // With a done and b waiting, progress shows about one of three equal files, between 0.3 and
    // 0.4.
    QTRY_VERIFY(list.progress() > 0.3);
    QVERIFY(list.progress() < 0.4);

    list.userCanceled();
    // The write lets the blocked copy of b finish. Closing the last writer then gives the reader
    // end of file.
    QCOMPARE(::write(writer, "new b", 5), ssize_t(5));
    ::close(writer);
    QVERIFY(QTest::qWaitFor([&list]() { return ended(&list); }, 10000));

    QCOMPARE(list.state(), TaskState::UserCanceled);
    QCOMPARE(fx.contents(), before);
    QVERIFY(log.messages().contains("rolling back file updates"));
    // No "Could not" message proves the job stopped after b and never tried the missing c.
    QVERIFY2(log.messages().filter("Could not").isEmpty(), qPrintable(log.messages().join(" | ")));
}

void TestReplaceLists::diskFull()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SmallFileSystem fs(dir.path() + "/install", 128);
    // Mounting can fail where the test lacks the rights, so the test is skipped rather than
    // failed.
    if (!fs.mounted())
        QSKIP(qPrintable("a small tmpfs cannot be mounted here (needs root and mount rights): " + fs.reason()));
    // The fixture's installation is rooted on the small file system, so unpacking there runs out
    // of room.
    ReplaceFixture fx(fs.path());
    QVERIFY(fx.installed("a", "old a"));
    QVERIFY(fx.installed("lib/libx.so", "old lib"));
    const QStringList before = fx.contents();
    // a is stored and lib/libx.so is compressed, and both fit. The 1 MiB compressed data/big is
    // the one whose unpacking fills the disk.
    QList<FileReplaceSpecification> entries { fx.entry("a", "new a", false),
                                              fx.entry("lib/libx.so", "new lib", true),
                                              fx.entry("data/big", noise(1 << 20, 9), true) };
    QList<QString> toDelete;
    FileReplaceListTaskSpecification list(&entries, &toDelete, fx.context, nullptr, 1.0);
    SignalRecorder log;
    log.watch(&list, "l");
    QVERIFY(runTask(&list));

    QCOMPARE(list.state(), TaskState::ErrorCanceled);
    QCOMPARE(fx.contents(), before);
    QVERIFY(log.messages().contains("Could not unzip '" + fx.downloads() + "/data/big.gz' to '" + fs.path() + "/data/_new_big': No space left on device"));
    QVERIFY(log.messages().contains("rolling back file updates"));
    // Backup names queued by replacements that were rolled back name nothing now.
    for (const QString& name : toDelete)
        QVERIFY2(!QFileInfo::exists(fs.path() + "/" + name), qPrintable(name));
}

void TestReplaceLists::deleteListTakesBackups()
{
    ReplaceFixture fx;
    QVERIFY(fx.installed("a", "old a"));
    QVERIFY(fx.installed("update", "old updater"));
    QVERIFY(fx.installed("obsolete", "gone"));
    QList<FileReplaceSpecification> entries { fx.entry("a", "new a", false), fx.entry("update", "new updater", false) };
    // toDelete starts out with names of its own, one of which names nothing on disk.
    QList<QString> toDelete { "obsolete", "never/there" };
    // The same toDelete is shared, so the deletions see the backups the replacements appended.
    // Each task gets half of the progress range.
    FileReplaceListTaskSpecification replace(&entries, &toDelete, fx.context, nullptr, 0.5);
    FileDeleteListTaskSpecification remove(&toDelete, fx.context, nullptr, 0.5);
    SignalRecorder log;
    log.watch(&replace, "r");
    log.watch(&remove, "d");
    QVERIFY(runTask(&replace));
    QCOMPARE(replace.state(), TaskState::Finished);
    // Only _old_a is appended, after the names already there; the backup of update is not.
    QCOMPARE(toDelete, QList<QString>({ "obsolete", "never/there", "_old_a" }));
    QVERIFY(runTask(&remove));
    QCOMPARE(remove.state(), TaskState::Finished);
    // One subtask per name, three in all. never/there names nothing on disk, yet the list still
    // finishes.
    QCOMPARE(remove.subTasks().size(), 3);
    // The updater's own backup stays for the clean-up at the next start.
    QCOMPARE(fx.contents(), QStringList({ "_old_update=old updater", "a=new a", "update=new updater" }));
    // The delete list reports only its start and its end; no error message for never/there appears
    // among them.
    QCOMPARE(log.withoutProgress().filter(QRegularExpression("^d ")),
             QStringList({ "d message Starting deleting files", "d finished" }));
}

// Directories the deletions emptied go, climbing as far as they are empty;
// the installation directory, a directory that still holds something and
// one reached through a link stay.
void TestReplaceLists::deleteListRemovesEmptiedDirectories()
{
    ReplaceFixture fx;
    QVERIFY(fx.installed("a/b/c/gone.txt", "x"));
    QVERIFY(fx.installed("a/keep/gone.txt", "x"));
    QVERIFY(fx.installed("a/keep/stays.txt", "y"));
    QVERIFY(fx.installed("top.txt", "z"));
    // empty/before was already empty, and no deletion touched it, so it stays.
    QVERIFY(QDir().mkpath(fx.install() + "/empty/before"));
    QVERIFY(fx.installed("real/linked/gone.txt", "x"));
    // link is a symbolic link to real/linked, and the file in real/linked is deleted through it.
    QVERIFY(QFile::link(fx.install() + "/real/linked", fx.install() + "/link"));
    QList<QString> toDelete{ "a/b/c/gone.txt", "a/keep/gone.txt", "top.txt", "link/gone.txt" };
    FileDeleteListTaskSpecification remove(&toDelete, fx.context, nullptr, 1.0);
    QVERIFY(runTask(&remove));
    QCOMPARE(remove.state(), TaskState::Finished);
    QStringList left;
    // Entries under link are left out of the comparison; the link itself is checked on its own
    // below.
    for (const QString& entry : fx.contents())
        if (!entry.startsWith("link"))
            left << entry;
    // a/b/c and a/b are gone. a and a/keep stay because a/keep/stays.txt is still there, and
    // real/linked stays although the deletion emptied it.
    QCOMPARE(left, QStringList({ "a/", "a/keep/", "a/keep/stays.txt=y", "empty/", "empty/before/", "real/",
                                  "real/linked/" }));
    QVERIFY(QFileInfo(fx.install() + "/link").isSymLink());
    QVERIFY(QFileInfo(fx.install()).isDir());

    // Everything gone: the installation directory itself stays.
    QList<QString> rest{ "a/keep/stays.txt" };
    FileDeleteListTaskSpecification again(&rest, fx.context, nullptr, 1.0);
    QVERIFY(runTask(&again));
    // Deleting the last file climbs up through a/keep and a, and stops at the installation
    // directory.
    QVERIFY(!QFileInfo::exists(fx.install() + "/a"));
    QVERIFY(QFileInfo(fx.install()).isDir());
}

void TestReplaceLists::killAtAnyInstallStepCanBeUndone_data()
{
    QTest::addColumn<bool>("failing");
    QTest::newRow("run that finishes") << false;
    QTest::newRow("run that fails its last check") << true;
}

// At every step of putting the files in place, the journal on disk already
// names the change being made: a copy of the installation taken at that
// moment (what a kill leaves) and undone from the journal copy on disk is the
// old installation again. The run itself leaves the journal committed, or
// undone when it fails.
void TestReplaceLists::killAtAnyInstallStepCanBeUndone()
{
    QFETCH(bool, failing);

    ReplaceFixture fx;
    QVERIFY(fx.installed("a", "old a"));
    QVERIFY(fx.installed("update", "old update"));
    QVERIFY(fx.installed("lib/libx.so", "old lib"));
    const QStringList before = fx.contents();
    // The mix covers a stored and a compressed replacement, a file needing new directories, and
    // the file named update.
    QList<FileReplaceSpecification> entries { fx.entry("a", "new a", false),
                                              fx.entry("update", "new update", true),
                                              fx.entry("new/sub/b", "new b", false),
                                              fx.entry("lib/libx.so", "new lib", true,
                                                       failing ? "00000000000000000000000000000000" : QString()) };
    const QString journalPath = JournalFile::pathIn(fx.context.tempDir);
    QTemporaryDir snapshots;
    QStringList violations;
    int kills = 0;
    // The hook runs at each install step with its name and target. It copies the installation with
    // cp -a into a numbered snapshot and reads the journal as it is on disk at that moment.
    FileInstaller::stepHook = [&](const QString& step, const QString& target) {
        const QString copy = snapshots.path() + QString("/%1").arg(++kills);
        QProcess cp;
        cp.start("cp", { "-a", fx.install(), copy });
        if (!cp.waitForFinished(10000) || cp.exitCode() != 0) {
            violations << "cannot copy " + fx.install();
            return;
        }
        JournalFile::Contents contents;
        QString error;
        // A journal that cannot be read is recorded as a violation, and this snapshot is skipped.
        if (!JournalFile::read(journalPath, &contents, &error)) {
            violations << error;
            return;
        }
        QList<RollbackData> undo;
        // Only the open entries are undone. Their paths are rewritten from the installation to the
        // snapshot, so the undo changes only the copy.
        for (RollbackData e : contents.open) {
            e.path.replace(fx.install(), copy);
            e.oldPath.replace(fx.install(), copy);
            undo << e;
        }
        // The staged files are journalled too: the undo alone removes them.
        JournalFile::undo(undo, nullptr);
        QStringList now;
        for (const QString& e : tree(copy))
            now << (e.endsWith("/") ? e : e + "=" + QString::fromUtf8(readFile(copy + "/" + e)));
        // Each snapshot, once undone, must equal the installation as it was before the run.
        if (now != before)
            violations << QString("killed at %1 of %2: %3").arg(step, target, now.join(", "));
    };
    QList<QString> toDelete;
    FileReplaceListTaskSpecification list(&entries, &toDelete, fx.context, nullptr, 1.0);
    const bool ran = runTask(&list);
    // The hook is cleared before QVERIFY, because a failing QVERIFY returns from the test and
    // would leave the hook set for later tests.
    FileInstaller::stepHook = nullptr;
    QVERIFY(ran);

    QCOMPARE(list.state(), failing ? TaskState::ErrorCanceled : TaskState::Finished);
    QVERIFY2(violations.isEmpty(), qPrintable(violations.join("\n")));
    // Staged files are not installed before every one is staged and checked.
    QCOMPARE(kills, failing ? 0 : 4 + 3 + 4 + 4);
    JournalFile::Contents contents;
    QVERIFY(JournalFile::read(journalPath, &contents, nullptr));
    // Either way no entry is left open. The settled entries stay only after a successful run.
    QVERIFY(contents.open.isEmpty());
    QCOMPARE(contents.settled.isEmpty(), failing);
    if (!failing) {
        QStringList settled = journalText(RollbackDataList { contents.settled }, fx.install());
        // The two directories come first, parent before child.
        QCOMPARE(settled.mid(0, 2), QStringList({ "CreateDir new", "CreateDir new/sub" }));
        // Every staged name before it is written, after the directories.
        QCOMPARE(settled.mid(2, 4), QStringList({ "CreateFile _new_a", "CreateFile _new_update",
                                                  "CreateFile new/sub/_new_b", "CreateFile lib/_new_libx.so" }));
        // 13 settled entries in all: 2 directories, 4 staged files, 3 × 2, and 1.
        QCOMPARE(settled.size(), 2 + 4 + 3 * 2 + 1);
    } else {
        QCOMPARE(fx.contents(), before);
    }
}

// A reset after the list decided (kept everything, or rolled everything back)
// changes nothing on disk: neither the list nor a replacement that handed its
// changes over undoes them a second time.
void TestReplaceLists::resetKeepsWhatTheListDecided_data()
{
    QTest::addColumn<bool>("failing");
    QTest::addColumn<QString>("reset");

    QTest::newRow("finished list keeps the new files") << false << "list";
    QTest::newRow("finished replacement keeps its new file") << false << "first replacement";
    QTest::newRow("replacement finished before the rollback keeps the restored original") << true << "first replacement";
    QTest::newRow("rolled back list stays rolled back") << true << "list";
}

void TestReplaceLists::resetKeepsWhatTheListDecided()
{
    QFETCH(bool, failing);
    QFETCH(QString, reset);

    ReplaceFixture fx;
    QVERIFY(fx.installed("a", "old a"));
    QVERIFY(fx.installed("c", "old c"));
    // As in secondOfThreeFails: "a" has handed over its changes before the
    // large decompression of b fails its check.
    QList<FileReplaceSpecification> entries { fx.entry("a", "new a", false),
                                              fx.entry("new/sub/b", noise(1 << 20, 1), true,
                                                       failing ? "00000000000000000000000000000000" : QString()),
                                              fx.entry("c", "new c", false) };
    QList<QString> toDelete;
    FileReplaceListTaskSpecification list(&entries, &toDelete, fx.context, nullptr, 1.0);
    QVERIFY(runTask(&list));
    QCOMPARE(list.state(), failing ? TaskState::ErrorCanceled : TaskState::Finished);
    // Index 0 is the directory creation for new/sub, so index 1 is the job holding a. value()
    // gives null when out of range, which the QVERIFY catches.
    auto* first = qobject_cast<FileReplaceBatchTaskSpecification*>(list.subTasks().value(1));
    QVERIFY(first);
    QCOMPARE(first->entries.size(), 1);
    QCOMPARE(first->entries.first().fileName, QString("a"));
    QCOMPARE(first->state(), TaskState::Finished);
    // decided is what the list left on disk: new files, or the rolled back original.
    const QStringList decided = fx.contents();

    SignalRecorder recorder;
    recorder.watch(&list, "l");
    recorder.watch(first, "a");
    if (reset == "list")
        list.reset();
    else
        first->reset();
    QCOMPARE(fx.contents(), decided);
    // The reset emits no signal other than progress.
    QCOMPARE(recorder.withoutProgress(), QStringList());
}

void TestReplaceLists::resetWhileAReplacementRunsIsRefused_data()
{
    QTest::addColumn<QString>("reset");
    QTest::newRow("the list") << "list";
    QTest::newRow("the replacement") << "replacement";
}

// A reset would abandon the copy at work: its file would never be journalled
// and the moved-aside original could not get its name back.
void TestReplaceLists::resetWhileAReplacementRunsIsRefused()
{
    QFETCH(QString, reset);
    // The reset below must hit an assertion with this text, in a child process.
    EXPECT_ASSERTION_IN_CHILD("a subtask is still running");

    ReplaceFixture fx;
    QVERIFY(fx.installed("f0", "old"));
    // The 4 MiB stored file keeps the copy at work while the reset is attempted.
    QList<FileReplaceSpecification> entries { fx.entry("f0", noise(1 << 22, 0), false) };
    QList<QString> toDelete;
    FileReplaceListTaskSpecification list(&entries, &toDelete, fx.context, nullptr, 1.0);
    list.execute();
    TaskSpecification* replacement = replacementAtWork(list);
    QVERIFY(replacement);
    if (reset == "list")
        list.reset();
    else
        replacement->reset();
}

QTEST_GUILESS_MAIN(TestReplaceLists)
#include "tst_replacelists.moc"
