// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/faketasks.h"
#include "testlib/replacefixture.h"
#include "testlib/signalrecorder.h"

#include "fileops/fileinstaller.h"
#include "fileops/filereplacelisttaskspecification.h"
#include "fileops/filereplacetaskspecification.h"

#include <QTest>

#include <sys/stat.h>

// Each replace test builds its install and download trees through ReplaceFixture and then drives a
// FileReplaceTaskSpecification, or in permissions() a FileReplaceListTaskSpecification, to its
// end.
class TestFileReplace : public QObject
{
    Q_OBJECT
private slots:
    void replace_data();
    void replace();
    void permissions_data();
    void permissions();
    void targetAlwaysWhole_data();
    void targetAlwaysWhole();
    void runsAgainAfterAFailedRun();
};

// installed / stale: whether the installed file and a backup from an earlier
// run exist before. failure: "" none, "md5" wrong sum of the decompressed
// file, "download" the downloaded file is missing, "stale" the old backup
// cannot be deleted (a non-empty directory of that name), "killed" a partly
// written "_new_" file of a killed run is in the way (not a failure),
// "dangling" the old backup is a link to nothing (not a failure either).
void TestFileReplace::replace_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("stale");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("subtasks");
    QTest::addColumn<QStringList>("contentsAfter");
    QTest::addColumn<QStringList>("deleteList");

    // Each expected subtask is its class name followed by its parentProgressRange. In every row
    // the ranges add up to 1: 1; 0.8+0.2; 0.1+0.9; 0.1+0.7+0.2.
    const QString copy = "FileCopyTaskSpecification ";
    const QString unzip = "FileUnzipTaskSpecification ";
    const QString check = "Md5CheckTaskSpecification 0.2";
    const QString rename = "FileRenameTaskSpecification 0.1";
    const QString del = "FileDeleteTaskSpecification 0.1";

    QTest::newRow("new file") << "dir/f" << false << false << false << "" << QStringList { copy + "1" }
                              << QStringList { "dir/", "dir/f=new" } << QStringList();
    QTest::newRow("new compressed file") << "dir/f" << false << false << true << ""
                                         << QStringList { unzip + "0.8", check }
                                         << QStringList { "dir/", "dir/f=new" } << QStringList();
    // Without an installed file, a stale backup gets no delete subtask and is left with its
    // content.
    QTest::newRow("new file, stale backup ignored")
        << "dir/f" << false << true << false << "" << QStringList { copy + "1" }
        << QStringList { "dir/", "dir/_old_f=stale", "dir/f=new" } << QStringList();
    // The installed file becomes _old_f, and that backup name goes onto the delete list.
    QTest::newRow("replace") << "dir/f" << true << false << false << "" << QStringList { copy + "1" }
                             << QStringList { "dir/", "dir/_old_f=old", "dir/f=new" }
                             << QStringList { "dir/_old_f" };
    QTest::newRow("replace compressed") << "f" << true << false << true << ""
                                        << QStringList { unzip + "0.8", check }
                                        << QStringList { "_old_f=old", "f=new" } << QStringList { "_old_f" };
    // A stale backup adds a 0.1 delete ahead of the copy, which shrinks to 0.9 so the total stays
    // 1.
    QTest::newRow("replace, stale backup")
        << "f" << true << true << false << "" << QStringList { del, copy + "0.9" }
        << QStringList { "_old_f=old", "f=new" } << QStringList { "_old_f" };
    QTest::newRow("replace compressed, stale backup")
        << "f" << true << true << true << "" << QStringList { del, unzip + "0.7", check }
        << QStringList { "_old_f=old", "f=new" } << QStringList { "_old_f" };
    // For the name "update" a backup is made, but it is kept off the delete list.
    QTest::newRow("special file keeps its backup out of the list")
        << "update" << true << false << false << "" << QStringList { copy + "1" }
        << QStringList { "_old_update=old", "update=new" } << QStringList();
    // After a failed check the target is back to "old" and no backup remains.
    QTest::newRow("wrong sum after decompression")
        << "f" << true << false << true << "md5" << QStringList { unzip + "0.8", check }
        << QStringList { "f=old" } << QStringList();
    QTest::newRow("download missing") << "f" << true << false << false << "download"
                                      << QStringList { copy + "1" } << QStringList { "f=old" }
                                      << QStringList();
    // The non-empty directory resists deletion, so the run stops before the copy and leaves the
    // old file in place.
    QTest::newRow("stale backup cannot be deleted")
        << "f" << true << true << false << "stale" << QStringList { del, copy + "0.9" }
        << QStringList { "_old_f/", "_old_f/x=stale", "f=old" } << QStringList();
    // A dangling link is deleted like a stale file, so the run finishes as a plain replace with a
    // stale backup.
    QTest::newRow("replace, dangling link as the stale backup")
        << "f" << true << true << false << "dangling" << QStringList { del, copy + "0.9" }
        << QStringList { "_old_f=old", "f=new" } << QStringList { "_old_f" };
    QTest::newRow("new content left by a killed run is replaced")
        << "f" << true << false << false << "killed" << QStringList { copy + "1" }
        << QStringList { "_old_f=old", "f=new" } << QStringList { "_old_f" };
}

void TestFileReplace::replace()
{
    QFETCH(QString, name);
    QFETCH(bool, installed);
    QFETCH(bool, stale);
    QFETCH(bool, compressed);
    QFETCH(QString, failure);
    QFETCH(QStringList, subtasks);
    QFETCH(QStringList, contentsAfter);
    QFETCH(QStringList, deleteList);

    ReplaceFixture fx;
    FileReplaceSpecification e
        = fx.entry(name, "new", compressed, failure == "md5" ? "00000000000000000000000000000000" : QString());
    QVERIFY(fx.prepare(e, installed, stale, failure));

    // Both lists start with an entry from outside the task, so the test can see that the task
    // appends and keeps what was already there.
    QList<QString> toDelete { "earlier" };
    RollbackDataList listJournal;
    listJournal.add(RollbackData(RollbackData::CreateDir, fx.install() + "/earlier"));
    FileReplaceTaskSpecification task(e, &toDelete, &listJournal, fx.context, nullptr, 1.0);
    SignalRecorder log;
    log.watch(&task, "t");
    // runTask must return true. The last test ties a false result to a run that never ended.
    QVERIFY(runTask(&task));

    QStringList kinds;
    for (TaskSpecification* sub : task.subTasks())
        kinds << QString("%1 %2").arg(sub->metaObject()->className()).arg(sub->parentProgressRange());
    QCOMPARE(kinds, subtasks);
    // The first message names the download's fileName whatever the outcome.
    QCOMPARE(log.messages().value(0), "add/replace " + e.fileName);
    QCOMPARE(fx.contents(), contentsAfter);

    const QString target = fx.install() + "/" + name;
    const QString staged = fx.install() + "/" + e.destFileName("_new_");
    if (failure.isEmpty() || failure == "killed" || failure == "dangling") {
        QCOMPARE(task.state(), TaskState::Finished);
        QCOMPARE(toDelete, QList<QString> { "earlier" } + deleteList);
        // The list journal keeps its own entries and gains this task's.
        QStringList expectedJournal { "CreateDir earlier" };
        // The rename to the backup is journaled before the file creation, and only when a file was
        // installed.
        if (installed)
            expectedJournal << "Rename " + name + " -> " + e.oldDestFileName();
        expectedJournal << "CreateFile " + name;
        QCOMPARE(journalText(listJournal, fx.install()), expectedJournal);
        // Handed over: a reset of the replacement must not undo what the list owns.
        QVERIFY(task.journal.entries.isEmpty());
    } else {
        // On failure nothing reaches the delete list or the list journal beyond the "earlier"
        // entries, and the task's own journal is left empty.
        QCOMPARE(task.state(), TaskState::ErrorCanceled);
        QCOMPARE(toDelete, QList<QString> { "earlier" });
        QCOMPARE(listJournal.entries.size(), 1);
        QVERIFY(task.journal.entries.isEmpty());
        QVERIFY2(readFile(target) == "old", qPrintable(target + " not restored"));
        // The new content is checked beside the target, before it is installed.
        const QString expectedText = failure == "md5"   ? "Signature check failed for " + staged
                                     : failure == "stale" ? "Could not delete '" + fx.install() + "/" + e.oldDestFileName() + "': Is a directory"
                                                          : "Could not copy '" + fx.downloads() + "/" + e.fileName + "' to '" + staged + "': No such file or directory";
        QVERIFY2(log.messages().contains(expectedText), qPrintable(log.messages().join(" | ")));
        QCOMPARE(log.withoutProgress().last(), QString("t canceled"));
    }
    // The reset must change neither the files nor the list journal. Expected sizes are "earlier"
    // plus rename plus create (3), without rename (2), or "earlier" alone (1) on failure.
    task.reset();
    QCOMPARE(fx.contents(), contentsAfter);
    QCOMPARE(listJournal.entries.size(),
             failure.isEmpty() || failure == "killed" || failure == "dangling" ? (installed ? 3 : 2) : 1);
}

// installedMode: the mode of the file replaced, -1 for a new file. Run under
// umask 000 with a download of mode 0600: neither may show in the result.
void TestFileReplace::permissions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<int>("installedMode");
    QTest::addColumn<int>("modeAfter");
    QTest::addColumn<bool>("backupListed");

    const QByteArray elf = QByteArray("\x7f" "ELF\x02\x01\x01", 7) + QByteArray(100, '\0');
    const QByteArray script("#!/bin/sh\nexit 0\n");
    const QByteArray data("plain data\n");

    // A replaced file keeps its mode, except that group and other write and the setuid, setgid and
    // sticky bits are cleared. A new file gets 0755 or 0644 from its content or name.
    QTest::newRow("replaced 0755 stays 0755") << "bin/helper" << data << false << 0755 << 0755 << true;
    QTest::newRow("replaced 0644 stays 0644") << "readme.txt" << data << false << 0644 << 0644 << true;
    QTest::newRow("replaced 0755 library with a version") << "lib/libcvxcore.so.1" << elf << false << 0755 << 0755
                                                          << true;
    QTest::newRow("replaced 0644 ELF stays 0644") << "lib/libcvxcore.so.1" << elf << false << 0644 << 0644 << true;
    QTest::newRow("replaced 0700 stays 0700") << "private.bin" << data << false << 0700 << 0700 << true;
    QTest::newRow("group and other write cleared") << "shared.txt" << data << false << 0666 << 0644 << true;
    QTest::newRow("group write cleared, executable") << "bin/tool" << elf << false << 0775 << 0755 << true;
    QTest::newRow("setuid dropped") << "bin/suid" << elf << false << 04755 << 0755 << true;
    QTest::newRow("setgid and sticky dropped") << "bin/sgid" << elf << false << 03755 << 0755 << true;
    QTest::newRow("new ELF") << "bin/newtool" << elf << false << -1 << 0755 << false;
    QTest::newRow("new script") << "tools/run.sh" << script << false << -1 << 0755 << false;
    QTest::newRow("new data file") << "data/map.dat" << data << false << -1 << 0644 << false;
    QTest::newRow("new data file starting with #") << "data/notes.txt" << QByteArray("# notes\n") << false << -1
                                                   << 0644 << false;
    QTest::newRow("new empty file") << "empty.txt" << QByteArray("") << false << -1 << 0644 << false;
    QTest::newRow("compressed new ELF") << "lib/libbig.so.2" << elf << true << -1 << 0755 << false;
    QTest::newRow("compressed new data file") << "data/world.dat" << data << true << -1 << 0644 << false;
    QTest::newRow("compressed replaced 0755") << "bin/packed" << data << true << 0755 << 0755 << true;
    QTest::newRow("compressed replaced 0664") << "data/packed.dat" << data << true << 0664 << 0644 << true;
    // The client's programs and libraries are always 0755, as they always were.
    QTest::newRow("client program replaced 0644") << "cvxclient_linux_x86" << data << false << 0644 << 0755 << true;
    QTest::newRow("client program replaced 0600") << "cvxclient_linux_x86" << data << false << 0600 << 0755 << true;
    QTest::newRow("start script, new") << "cvxclient_runscript.sh" << data << false << -1 << 0755 << false;
    // This name is made 0755 although it was installed 0644, and its backup is kept off the delete
    // list.
    QTest::newRow("special library") << "libQtCore.so.4" << data << false << 0644 << 0755 << false;
    QTest::newRow("library, new") << "plugins/libfoo.so" << data << false << -1 << 0755 << false;
    // With a two-part version after ".so" the name is not handled as a library here, so the old
    // mode 0640 is kept.
    QTest::newRow("longer library version") << "libfoo.so.4.8" << data << false << 0640 << 0640 << true;
    // "update.sh" is not the special "update", so it keeps 0640 and its backup is listed.
    QTest::newRow("name only similar") << "update.sh" << data << false << 0640 << 0640 << true;
}

void TestFileReplace::permissions()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, compressed);
    QFETCH(int, installedMode);
    QFETCH(int, modeAfter);
    QFETCH(bool, backupListed);

    // A file installed as stored is staged by the list's job of copies, a
    // compressed one by its own replacement: both give the same modes.
    for (const bool throughList : { false, true }) {
        // A compressed entry is only run through its own replacement, as the comment above
        // explains.
        if (throughList && compressed)
            continue;
        // umask is cleared so that neither a restrictive umask nor the 0600 download can hide a
        // mode the install should set. It is process-wide, so it is restored right after the run.
        const mode_t umaskBefore = ::umask(0);
        ReplaceFixture fx;
        FileReplaceSpecification e = fx.entry(name, content, compressed);
        // The download is 0600, so a mode copied from the download would show up as a wrong
        // result.
        QVERIFY(::chmod(QFile::encodeName(fx.downloads() + "/" + e.fileName).constData(), 0600) == 0);
        QVERIFY(QDir().mkpath(QFileInfo(fx.install() + "/" + name).path()));
        const QString target = fx.install() + "/" + name;
        if (installedMode >= 0) {
            QVERIFY(fx.installed(name, "old"));
            QVERIFY(::chmod(QFile::encodeName(target).constData(), mode_t(installedMode)) == 0);
        }

        QList<QString> toDelete;
        RollbackDataList listJournal;
        QList<FileReplaceSpecification> entries { e };
        FileReplaceTaskSpecification task(e, &toDelete, &listJournal, fx.context, nullptr, 1.0);
        FileReplaceListTaskSpecification list(&entries, &toDelete, fx.context, nullptr, 1.0);
        // Both specifications are built on every pass, but only the one chosen here is run.
        TaskSpecification* run = throughList ? static_cast<TaskSpecification*>(&list) : &task;
        const bool ran = runTask(run);
        ::umask(umaskBefore);
        QVERIFY(ran);
        QCOMPARE(run->state(), TaskState::Finished);
        QVERIFY2(readFile(target) == content, qPrintable(target));
        // The modes are compared as octal strings, so a mismatch prints readable modes such as
        // 644.
        QCOMPARE(QString::number(ReplaceFixture::mode(target), 8), QString::number(modeAfter, 8));
        // The delete list holds just the backup name, or nothing for new files and names kept off
        // the list.
        QCOMPARE(toDelete, backupListed ? QList<QString> { e.oldDestFileName() } : QList<QString>());
    }
}

void TestFileReplace::targetAlwaysWhole_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<bool>("executable");

    QTest::newRow("replace") << "d/f" << true << false << false;
    QTest::newRow("replace compressed") << "f" << true << true << false;
    QTest::newRow("new file") << "f" << false << false << false;
    QTest::newRow("new compressed file") << "d/f" << false << true << false;
    QTest::newRow("the updater itself") << "update" << true << true << true;
    QTest::newRow("library") << "libx.so" << true << false << true;
}

// Looks at the target between every two steps and while the pool works: it
// holds the whole old content (or nothing, for a new file) or the whole new
// content, never a part; an executable is marked before it gets the name.
void TestFileReplace::targetAlwaysWhole()
{
    QFETCH(QString, name);
    QFETCH(bool, installed);
    QFETCH(bool, compressed);
    QFETCH(bool, executable);

    ReplaceFixture fx;
    // The two contents differ in size, so a target holding a mix of the two matches neither of
    // them.
    const QByteArray oldContent = noise(200000, 7);
    const QByteArray newContent = noise(300000, 8);
    FileReplaceSpecification e = fx.entry(name, newContent, compressed);
    QVERIFY(QDir().mkpath(QFileInfo(fx.install() + "/" + name).path()));
    if (installed) {
        QVERIFY(fx.installed(name, oldContent));
        // The old file is owner read/write only, so a 0755 result for an executable cannot come
        // from the file it replaces.
        QVERIFY(QFile::setPermissions(fx.install() + "/" + name, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    const QString target = fx.install() + "/" + name;
    QStringList violations;
    int looks = 0;
    auto look = [&](const QString& when) {
        ++looks;
        const bool present = QFileInfo::exists(target);
        const QByteArray now = readFile(target);
        // A missing target is a violation only when a file was installed before. A new file may be
        // absent until it is placed.
        if (!present && installed)
            violations << when + ": " + target + " missing";
        else if (present && now != newContent && now != oldContent)
            violations << QString("%1: %2 holds %3 bytes of neither version").arg(when, target).arg(now.size());
        else if (present && now == newContent && executable && ReplaceFixture::mode(target) != 0755)
            violations << when + ": " + target + " in place before it was marked executable";
    };
    // FileInstaller::stepHook is called at each installer step. It is cleared after the run so
    // that later tests do not call this lambda with its captured locals gone.
    FileInstaller::stepHook = [&](const QString& step, const QString&) { look("installer step " + step); };

    QList<QString> toDelete;
    RollbackDataList listJournal;
    FileReplaceTaskSpecification task(e, &toDelete, &listJournal, fx.context, nullptr, 1.0);
    task.execute();
    // The finished connections are made after execute(), and each records a look named after the
    // subtask's class.
    for (TaskSpecification* sub : task.subTasks()) {
        const QString subName = sub->metaObject()->className();
        connect(sub, &TaskSpecification::finished, this, [&, subName]() { look("after " + subName); });
    }
    // qWait(1) lets the event loop run the task while the target is checked about once per
    // millisecond until ended() reports the end.
    while (!ended(&task)) {
        look("during the run");
        QTest::qWait(1);
    }
    FileInstaller::stepHook = nullptr;
    look("after the run");

    QCOMPARE(task.state(), TaskState::Finished);
    QVERIFY2(violations.isEmpty(), qPrintable(violations.join("\n")));
    QVERIFY2(readFile(target) == newContent, qPrintable(target));
    // A finished run leaves no "_new_" staging file beside the target.
    QVERIFY2(!QFileInfo::exists(fx.install() + "/" + e.destFileName("_new_")), qPrintable(target));
    // More than three looks show that the target was checked while the run was going, not only
    // once after it.
    QVERIFY(looks > 3);
}

// A reset after a failure starts a clean run: a failed run's cancel must not
// carry over and leave the next run waiting for an end that never comes.
void TestFileReplace::runsAgainAfterAFailedRun()
{
    ReplaceFixture fx;
    QVERIFY(fx.installed("f", "old"));
    FileReplaceSpecification e = fx.entry("f", "new", false);
    const QString download = fx.downloads() + "/" + e.fileName;
    // Moving the download aside makes the first run fail at the copy. It is moved back only after
    // the reset.
    QVERIFY(QFile::rename(download, download + ".later"));
    QList<QString> toDelete;
    RollbackDataList listJournal;
    FileReplaceTaskSpecification task(e, &toDelete, &listJournal, fx.context, nullptr, 1.0);
    QVERIFY(runTask(&task));
    QCOMPARE(task.state(), TaskState::ErrorCanceled);
    QCOMPARE(fx.contents(), QStringList { "f=old" });

    task.reset();
    QVERIFY(QFile::rename(download + ".later", download));
    // The second run must end and finish with the normal backup and new content, as a first run
    // would.
    QVERIFY2(runTask(&task), "the second run never ended");
    QCOMPARE(task.state(), TaskState::Finished);
    QCOMPARE(fx.contents(), QStringList({ "_old_f=old", "f=new" }));
}

// The .moc include is needed because this Q_OBJECT class is declared in the .cpp file.
QTEST_GUILESS_MAIN(TestFileReplace)
#include "tst_filereplace.moc"
