// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/journalfile.h"
#include "testlib/faketasks.h"
#include "testlib/signalrecorder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// Gives an empty array both when the file cannot be opened and when it is empty, so a comparison
// with QByteArray() treats a missing journal and an empty one alike.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncate lets a shorter slice replace the whole earlier file; the result is true only when every
// byte got written.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Prints an entry in the script's own short form, so a list of entries can be compared with a list
// of script steps. A Rename built from "R a>b" by play comes back as "R a>b".
QString text(const RollbackData& e)
{
    switch (e.operation) {
    case RollbackData::Rename:
        return "R " + e.oldPath + ">" + e.path;
    case RollbackData::CreateFile:
        return "F " + e.path;
    case RollbackData::CreateDir:
        return "D " + e.path;
    }
    // Reached only for an operation value outside the three cases; the empty string then shows up
    // as a mismatch in the comparison.
    return QString();
}

QStringList texts(const QList<RollbackData>& entries)
{
    QStringList out;
    for (const RollbackData& e : entries)
        out << text(e);
    return out;
}

// One script step for the writer: "R a>b", "F a", "D a", "X a" (a deletion),
// "commit", "undone", "batch".
void play(JournalFile& journal, const QString& step)
{
    // mid(2) drops a two-character prefix such as "R "; for the word steps it is computed but
    // unused.
    const QString arg = step.mid(2);
    if (step == "commit")
        journal.addMark(JournalFile::Committed);
    else if (step == "undone")
        journal.addMark(JournalFile::Undone);
    else if (step == "batch")
        journal.addMark(JournalFile::BatchEnd);
    else if (step.startsWith("R "))
        journal.add(RollbackData(RollbackData::Rename, arg.section('>', 0, 0), arg.section('>', 1)));
    else if (step.startsWith("F "))
        journal.add(RollbackData(RollbackData::CreateFile, arg));
    else if (step.startsWith("D "))
        journal.add(RollbackData(RollbackData::CreateDir, arg));
    else if (step.startsWith("X "))
        journal.addDeletion(arg);
    else
        QFAIL(qPrintable("unknown step " + step));
}

// Each run ("begin", or "begin N" for one of version N) opens the file
// afresh, as a new process would.
void playRuns(const QString& path, const QStringList& steps)
{
    // Each "begin" syncs the previous run and then destroys it without adding a mark. That is how
    // a killed process is modelled: its lines are on disk, but it never committed or undid.
    std::unique_ptr<JournalFile> journal;
    for (const QString& step : steps) {
        if (step.startsWith("begin")) {
            if (journal)
                QVERIFY(journal->sync());
            journal.reset(new JournalFile(path));
            // For "begin 2", mid(6) is "2". For a plain "begin" it is empty and toInt gives 0, the
            // version that versionAndDeletions expects from a run that names none.
            QVERIFY(journal->open(nullptr, step.mid(6).toInt()));
        } else {
            play(*journal, step);
        }
    }
    // The last run also has to reach the disk before the test reads the file back.
    QVERIFY(journal->sync());
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data feeds its rows to the slot of
// the same name without that suffix.
class TestJournalFile : public QObject
{
    Q_OBJECT
private slots:
    void segments_data();
    void segments();
    void nothingReachesTheFileBeforeFlush();
    void tornLastLineIsIgnored();
    void openCutsATornTail_data();
    void openCutsATornTail();
    void versionAndDeletions_data();
    void versionAndDeletions();
    void unreadable_data();
    void unreadable();
    void missingFileIsNoJournal();
    void undoSkipsWhatNeverHappened_data();
    void undoSkipsWhatNeverHappened();
};

// steps is a playRuns script. open lists the entries still to be undone and settled lists those
// covered by a commit, both in the form that text() prints.
void TestJournalFile::segments_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("open");
    QTest::addColumn<QStringList>("settled");

    QTest::newRow("nothing written") << QStringList{"begin"} << QStringList{} << QStringList{};
    // Tab, newline and percent must survive the round trip, so the line format has to escape them.
    // The "batch" mark shows up in neither list.
    QTest::newRow("open run, names with tab, newline and percent")
        << QStringList{"begin", "D /i/d", "R /i/a\tb>/i/_old_a\tb", "F /i/a\tb", "F /i/n\nl%41", "batch"}
        << QStringList{"D /i/d", "R /i/a\tb>/i/_old_a\tb", "F /i/a\tb", "F /i/n\nl%41"} << QStringList{};
    QTest::newRow("undone run leaves nothing to undo")
        << QStringList{"begin", "R /i/a>/i/_old_a", "F /i/a", "undone"} << QStringList{} << QStringList{};
    // The second run's "undone" takes back only that run's own entry, so the killed run's "F /i/k"
    // stays open.
    QTest::newRow("killed run adopted, then the adopting run undone")
        << QStringList{"begin", "F /i/k", "begin", "F /i/a", "undone"} << QStringList{"F /i/k"} << QStringList{};
    QTest::newRow("a commit settles every run before it")
        << QStringList{"begin", "R /i/k>/i/_old_k", "F /i/k", "begin", "F /i/a", "commit"} << QStringList{}
        << QStringList{"R /i/k>/i/_old_k", "F /i/k", "F /i/a"};
    QTest::newRow("a run after a commit is open")
        << QStringList{"begin", "F /i/a", "commit", "begin", "F /i/b"} << QStringList{"F /i/b"}
        << QStringList{"F /i/a"};
}

void TestJournalFile::segments()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, open);
    QFETCH(QStringList, settled);

    QTemporaryDir dir;
    // The journal's location inside the directory comes from pathIn, not from a name chosen by the
    // test.
    const QString path = JournalFile::pathIn(dir.path());
    playRuns(path, steps);
    JournalFile::Contents contents;
    QString error;
    QVERIFY2(JournalFile::read(path, &contents, &error), qPrintable(error));
    QVERIFY(contents.exists);
    QCOMPARE(texts(contents.open), open);
    QCOMPARE(texts(contents.settled), settled);
    // Only the header and one line per entry and mark: nothing else.
    QCOMPARE(readAll(path).count('\n'), qsizetype(steps.size() + 1));
}

void TestJournalFile::nothingReachesTheFileBeforeFlush()
{
    QTemporaryDir dir;
    const QString path = JournalFile::pathIn(dir.path());
    // add only buffers. The journal becomes readable after flush, and sync writes whatever was
    // added since.
    JournalFile journal(path);
    QVERIFY(journal.open(nullptr));
    journal.add(RollbackData(RollbackData::CreateFile, "/i/a"));
    // Not even a header is on disk yet: open and add alone write nothing.
    QCOMPARE(readAll(path), QByteArray());
    QVERIFY(journal.flush());
    JournalFile::Contents contents;
    QVERIFY(JournalFile::read(path, &contents, nullptr));
    QCOMPARE(texts(contents.open), QStringList{"F /i/a"});
    journal.add(RollbackData(RollbackData::CreateFile, "/i/b"));
    // The second sync appends to the file rather than rewriting it, so both entries come back in
    // order.
    QVERIFY(journal.sync());
    QVERIFY(JournalFile::read(path, &contents, nullptr));
    QCOMPARE(texts(contents.open), (QStringList{"F /i/a", "F /i/b"}));
}

// A kill can stop the process in the middle of writing a line: every cut
// inside the last line reads as the journal without that line.
void TestJournalFile::tornLastLineIsIgnored()
{
    QTemporaryDir dir;
    const QString path = JournalFile::pathIn(dir.path());
    {
        JournalFile journal(path);
        QVERIFY(journal.open(nullptr));
        journal.add(RollbackData(RollbackData::Rename, "/i/a", "/i/_old_a"));
        journal.add(RollbackData(RollbackData::CreateFile, "/i/a"));
        QVERIFY(journal.sync());
    }
    const QByteArray whole = readAll(path);
    // Searching back from size() - 2 skips the final newline and finds the one that ends the line
    // before. One past it is where the last line starts.
    const int lastLineStart = whole.lastIndexOf('\n', whole.size() - 2) + 1;
    // Every cut keeps at least one byte of the last line and drops at least its final newline. A
    // cut at lastLineStart itself would leave a clean file.
    for (int cut = lastLineStart + 1; cut < whole.size(); ++cut) {
        QVERIFY(writeFile(path, whole.left(cut)));
        JournalFile::Contents contents;
        QString error;
        QVERIFY2(JournalFile::read(path, &contents, &error), qPrintable(QString("cut at %1: %2").arg(cut).arg(error)));
        // The Rename line survives every cut, and read still succeeds; only the torn CreateFile
        // line is lost.
        QCOMPARE(texts(contents.open), QStringList{"R /i/a>/i/_old_a"});
    }
    // A header cut short: a run killed before its first line got out.
    QVERIFY(writeFile(path, whole.left(5)));
    JournalFile::Contents contents;
    // A header cut to 5 bytes reads as an empty journal, not as a damaged one.
    QVERIFY(JournalFile::read(path, &contents, nullptr));
    QVERIFY(contents.open.isEmpty());
}

// A run killed inside a write, then a run that appends: what the first one
// got out whole is still read, and so is everything appended after it.
void TestJournalFile::openCutsATornTail_data()
{
    QTest::addColumn<bool>("inHeader");
    QTest::addColumn<QStringList>("open");

    QTest::newRow("torn last line") << false << QStringList{"R /i/a>/i/_old_a", "F /i/n"};
    QTest::newRow("torn header") << true << QStringList{"F /i/n"};
}

void TestJournalFile::openCutsATornTail()
{
    QFETCH(bool, inHeader);
    QFETCH(QStringList, open);

    QTemporaryDir dir;
    // The "state" subdirectory is not made by the test itself, yet open at version 2 must succeed
    // in it.
    const QString path = JournalFile::pathIn(dir.path() + "/state");
    {
        JournalFile journal(path);
        QVERIFY(journal.open(nullptr, 2));
        journal.add(RollbackData(RollbackData::Rename, "/i/a", "/i/_old_a"));
        journal.add(RollbackData(RollbackData::CreateFile, "/i/a"));
        QVERIFY(journal.sync());
    }
    const QByteArray whole = readAll(path);
    // For the header case, the cuts run from 1 byte up to the header without its newline. For the
    // last line, they run from lastLineStart, where the file is still whole, up to one byte short
    // of the end.
    const int from = inHeader ? 1 : whole.lastIndexOf('\n', whole.size() - 2) + 1;
    const int to = inHeader ? whole.indexOf('\n') + 1 : whole.size();
    for (int cut = from; cut < to; ++cut) {
        QVERIFY(writeFile(path, whole.left(cut)));
        {
            // This run reopens and appends to a torn file. Its line must not be glued onto the
            // partial one, or read would report damage instead of listing "F /i/n".
            JournalFile journal(path);
            QVERIFY(journal.open(nullptr, 2));
            journal.add(RollbackData(RollbackData::CreateFile, "/i/n"));
            QVERIFY(journal.sync());
        }
        JournalFile::Contents contents;
        QString error;
        QVERIFY2(JournalFile::read(path, &contents, &error), qPrintable(QString("cut at %1: %2").arg(cut).arg(error)));
        // With a torn header, nothing from the first run survives. The version still reads as 2,
        // from the run that appended.
        QCOMPARE(texts(contents.open), open);
        QCOMPARE(contents.version, 2);
    }
}

// "begin N" starts a run of version N; "X p" names a pending deletion.
void TestJournalFile::versionAndDeletions_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("version");
    QTest::addColumn<QStringList>("deletions");

    // Deletions come back in the order they were written, and only once a commit follows them.
    QTest::newRow("a committed run's deletions are pending")
        << QStringList{"begin 2", "F /i/a", "X /i/gone", "X /i/_old_b", "commit"} << 2
        << QStringList{"/i/gone", "/i/_old_b"};
    QTest::newRow("killed before the commit: nothing to delete")
        << QStringList{"begin 2", "F /i/a", "X /i/gone"} << 2 << QStringList{};
    QTest::newRow("an undone run deletes nothing") << QStringList{"begin 2", "X /i/gone", "undone"} << 2
                                                   << QStringList{};
    // With two runs of different versions, the later run's version is the one reported.
    QTest::newRow("the last run names the version") << QStringList{"begin 2", "F /i/k", "begin 3", "F /i/a"} << 3
                                                    << QStringList{};
    QTest::newRow("a journal of an earlier updater names none") << QStringList{"begin", "F /i/a"} << 0
                                                                << QStringList{};
}

void TestJournalFile::versionAndDeletions()
{
    QFETCH(QStringList, steps);
    QFETCH(int, version);
    QFETCH(QStringList, deletions);

    QTemporaryDir dir;
    const QString path = JournalFile::pathIn(dir.path());
    playRuns(path, steps);
    JournalFile::Contents contents;
    QString error;
    QVERIFY2(JournalFile::read(path, &contents, &error), qPrintable(error));
    QCOMPARE(contents.version, version);
    QCOMPARE(contents.deletions, deletions);
}

void TestJournalFile::unreadable_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason");

    QTest::newRow("a byte changed in a middle line") << "flip" << "line 3 is damaged";
    QTest::newRow("another file format") << "header" << "line 1 is damaged";
    QTest::newRow("a line of an unknown kind") << "kind" << "line 5 is damaged";
    // An empty reason always matches contains(""), so only the common parts of the message are
    // checked here.
    QTest::newRow("a directory in its place") << "dir" << "";
}

void TestJournalFile::unreadable()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString path = JournalFile::pathIn(dir.path());
    if (damage == "dir") {
        QVERIFY(QDir().mkdir(path));
    } else {
        {
            JournalFile journal(path);
            QVERIFY(journal.open(nullptr));
            journal.add(RollbackData(RollbackData::CreateFile, "/i/a"));
            journal.add(RollbackData(RollbackData::CreateFile, "/i/b"));
            QVERIFY(journal.sync());
        }
        QByteArray data = readAll(path);
        if (damage == "flip")
            data[data.indexOf("/i/a") + 3] = 'x';
        else if (damage == "header")
            data.replace("corvane", "corvanf");
        else
            data += "Z\t00000000\n";
        QVERIFY(writeFile(path, data));
    }
    JournalFile::Contents contents;
    QString error;
    // A damaged journal fails read, yet still reports exists with nothing open. The caller
    // therefore undoes nothing and shows the message instead.
    QVERIFY(!JournalFile::read(path, &contents, &error));
    QVERIFY(contents.exists);
    QVERIFY(contents.open.isEmpty());
    QVERIFY2(error.startsWith("The rollback journal " + path + " cannot be read ("), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY2(error.contains("reinstall the client"), qPrintable(error));
}

void TestJournalFile::missingFileIsNoJournal()
{
    QTemporaryDir dir;
    JournalFile::Contents contents;
    // Stale content is put in first to show that read clears it. A missing file still returns
    // true, with exists false.
    contents.open << RollbackData(RollbackData::CreateFile, "x");
    QVERIFY(JournalFile::read(JournalFile::pathIn(dir.path()), &contents, nullptr));
    QVERIFY(!contents.exists);
    QVERIFY(contents.open.isEmpty());
}

// The state a kill can leave for the entries "R F>_old_F" and "F F" (and a
// new file N) and what undoing them gives. Lines are written before their
// changes, so an entry may describe something that never happened.
void TestJournalFile::undoSkipsWhatNeverHappened_data()
{
    QTest::addColumn<QStringList>("filesBefore");
    QTest::addColumn<QStringList>("filesAfter");

    // Each item is "name=content", or "name=@target" for a hard link to target. D appears in no
    // row, so the CreateDir entry is always undone for a directory that was never made.
    QTest::newRow("killed before the backup") << QStringList{"F=old"} << QStringList{"F=old"};
    // The backup is a second link to F and holds the same data. Undo must drop _old_F and leave F
    // alone, not rename it back.
    QTest::newRow("killed after the backup link") << QStringList{"F=old", "_old_F=@F"} << QStringList{"F=old"};
    // Here F has been replaced, so undo renames _old_F back over it.
    QTest::newRow("killed after the rename") << QStringList{"F=new", "_old_F=old"} << QStringList{"F=old"};
    QTest::newRow("new file in place") << QStringList{"F=old", "N=new"} << QStringList{"F=old"};
}

void TestJournalFile::undoSkipsWhatNeverHappened()
{
    QFETCH(QStringList, filesBefore);
    QFETCH(QStringList, filesAfter);

    QTemporaryDir dir;
    const QString root = dir.path();
    for (const QString& f : filesBefore) {
        const QString name = f.section('=', 0, 0);
        const QString content = f.section('=', 1);
        // POSIX link() gives a second name to the same file, which is the state left when a kill
        // falls between backing up by link and the rename.
        if (content.startsWith("@"))
            QVERIFY(::link(QFile::encodeName(root + "/" + content.mid(1)).constData(),
                           QFile::encodeName(root + "/" + name).constData()) == 0);
        else
            QVERIFY(writeFile(root + "/" + name, content.toLatin1()));
    }
    // Paths are absolute under root, so undo touches only the temporary directory.
    QList<RollbackData> entries{RollbackData(RollbackData::CreateDir, root + "/D"),
                                RollbackData(RollbackData::Rename, root + "/F", root + "/_old_F"),
                                RollbackData(RollbackData::CreateFile, root + "/F"),
                                RollbackData(RollbackData::CreateFile, root + "/N")};
    FakeTask reporter(nullptr, 1.0);
    SignalRecorder recorder;
    recorder.watch(&reporter, "r");
    QVERIFY(JournalFile::undo(entries, &reporter));
    // Skipping steps that never happened must emit nothing on the watched signal of the reporter.
    QCOMPARE(recorder.log, QStringList());

    QStringList after;
    // Hidden is included so that a leftover name starting with a dot would still show. A leftover
    // D would appear too, since directories are listed.
    for (const QString& name : QDir(root).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
        after << name + "=" + QString::fromLatin1(readAll(root + "/" + name));
    QCOMPARE(after, filesAfter);
}

// QTEST_GUILESS_MAIN builds a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestJournalFile)
#include "tst_journalfile.moc"
