// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/taskcontext.h"
#include "download/checksignaturetaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/keepalivemanager.h"
#include "download/mirrors.h"
#include "download/tomcryptutil.h"
#include "engine/inidownloadtaskspecification.h"
#include "engine/enginetestutil.h"
#include "testlib/testhttpserver.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>

using namespace enginetest;

namespace {
// Release number handed to Mirrors::initDefault in init(); IniPath and SigPath begin with the same
// number, so a change here must be matched there.
const int Version = 7;
// Path the task asks the mirror for: the release number, then the client type set in init() with
// ".ini" appended; SigPath adds ".sig".
const QString IniPath = "/7/client_linux_x86.ini";
const QString SigPath = "/7/client_linux_x86.ini.sig";
}

// Drives IniDownloadTaskSpecification against a local TestHttpServer and a fresh session directory
// per test, checking which sub-tasks it builds, their progress weights, retries and how it ends.
class TestIniDownloadTask : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void subtasksFollowTheLocalCopies_data();
    void subtasksFollowTheLocalCopies();
    void corruptLocalCopyIsDownloadedAgain();
    void cancelDuringTheDownload_data();
    void cancelDuringTheDownload();
    void failedCheckEndsOnce_data();
    void failedCheckEndsOnce();

private:
    // Starts the task and waits up to 20 s for it to leave Running; returns false on timeout, so a
    // hung task fails the caller's QVERIFY.
    bool runToEnd(TaskSpecification* task);

    // Signed once in initTestCase and kept for every test; m_sig holds the matching signature
    // bytes.
    QByteArray m_ini;
    QByteArray m_sig;
    // Recreated in init() and dropped in cleanup(), so no local copy survives from one test to the
    // next.
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<TestHttpServer> m_server;
    TaskContext m_context;
    QScopedPointer<Mirrors> m_mirrors;
    // The only member not rebuilt per test; every task in the file shares this manager.
    KeepAliveAccessManager m_manager;
};

void TestIniDownloadTask::initTestCase()
{
    // Run once before any signature is checked by the tasks below.
    crypt_init();
    // Only a scratch place for signing; it is removed when initTestCase returns, but the bytes
    // stay in m_ini and m_sig.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    m_ini = "[linux]\nreadme.txt=0cc175b9c0f1b6a831c399e269772661::1\n";
    QVERIFY(writeFile(dir.filePath("p.ini"), m_ini));
    // signWithOpenssl leaves the signature beside the file as p.ini.sig, which the next line reads
    // back.
    QVERIFY(signWithOpenssl(dir.filePath("p.ini")));
    m_sig = readFile(dir.filePath("p.ini.sig"));
    QVERIFY(!m_sig.isEmpty());
}

void TestIniDownloadTask::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(m_dir->filePath("session")));
    m_server.reset(new TestHttpServer);
    QVERIFY(m_server->listen(QHostAddress("127.0.4.21")));
    // Only the ini and its signature are routed; a test that changes what the mirror serves
    // overrides these routes.
    m_server->setRoute(IniPath, TestHttpServer::Route::whole(m_ini));
    m_server->setRoute(SigPath, TestHttpServer::Route::whole(m_sig));

    // Starting from a default context keeps fields set by one test out of the next.
    m_context = TaskContext();
    m_context.clientType = "client_linux_x86";
    m_context.tempDir = m_dir->filePath("session");

    const QString mirrorsIniPath = m_dir->filePath("mirrors.ini");
    // One mirror, named "m", pointing at the server just started.
    QVERIFY(writeFile(mirrorsIniPath, mirrorsIni({ { "m", m_server->baseUrl() } }, 2)));
    m_mirrors.reset(new Mirrors(nullptr));
    QVERIFY(m_mirrors->initDefault(mirrorsIniPath, Version));
}

void TestIniDownloadTask::cleanup()
{
    m_mirrors.reset();
    m_server.reset();
    m_dir.reset();
}

// The steps of an attempt in order with their share of the whole task; the
// two downloads made at once count as one step of two.
static QList<QPair<TaskSpecification*, double>> steps(const ComposedTaskSpecification& task)
{
    QList<QPair<TaskSpecification*, double>> all;
    for (TaskSpecification* sub : task.subTasks()) {
        // A composed sub-task is the pair of parallel downloads; each download's share is the
        // pair's range times its own, e.g. a pair of 0.6666 with halves of 0.5 gives 0.3333 per
        // download.
        auto* both = qobject_cast<ComposedTaskSpecification*>(sub);
        if (!both) {
            all.append({ sub, sub->parentProgressRange() });
            continue;
        }
        for (TaskSpecification* download : both->subTasks())
            all.append({ download, sub->parentProgressRange() * download->parentProgressRange() });
    }
    return all;
}

bool TestIniDownloadTask::runToEnd(TaskSpecification* task)
{
    // Starts the run; completion is polled below rather than waited for through a signal.
    task->execute();
    return QTest::qWaitFor([task]() { return task->state() != TaskState::Running; }, 20000);
}

void TestIniDownloadTask::subtasksFollowTheLocalCopies_data()
{
    // Each row states which local copies exist beforehand, the file names expected to be
    // downloaded, and the expected share of each step in order.
    QTest::addColumn<bool>("iniPresent");
    QTest::addColumn<bool>("sigPresent");
    QTest::addColumn<QStringList>("downloads");
    QTest::addColumn<QList<double>>("weights");

    const QString ini = "client_linux_x86.ini";
    const QString sig = "client_linux_x86.ini.sig";
    QTest::newRow("nothing local") << false << false << QStringList{ini, sig}
                                   << QList<double>{0.3333, 0.3333, 0.3334};
    // One local copy: one download of 0.3333 and the check takes the remaining 0.6667.
    QTest::newRow("only the product ini local") << true << false << QStringList{sig}
                                                << QList<double>{0.3333, 0.6667};
    QTest::newRow("only the signature local") << false << true << QStringList{ini}
                                              << QList<double>{0.3333, 0.6667};
    // Nothing to fetch, so the check is the single step with the whole range.
    QTest::newRow("both local: the check carries all") << true << true << QStringList{} << QList<double>{1.0};
}

void TestIniDownloadTask::subtasksFollowTheLocalCopies()
{
    QFETCH(bool, iniPresent);
    QFETCH(bool, sigPresent);
    QFETCH(QStringList, downloads);
    QFETCH(QList<double>, weights);

    // The task looks for, and stores, its copies in the context's tempDir under the client type's
    // name.
    const QString local = m_context.tempDir + "/client_linux_x86.ini";
    if (iniPresent)
        QVERIFY(writeFile(local, m_ini));
    if (sigPresent)
        QVERIFY(writeFile(local + ".sig", m_sig));

    IniDownloadTaskSpecification task(&m_manager, m_mirrors.data(), m_context, nullptr, 1.0);
    QStringList messages;
    connect(&task, &TaskSpecification::message, this, [&messages](const QString& m) { messages << m; });
    // execute() has already built the sub-tasks when it returns; the inspection below runs while
    // the task is still going.
    task.execute();

    const QList<QPair<TaskSpecification*, double>> made = steps(task);
    QCOMPARE(made.size(), weights.size());
    QStringList madeDownloads;
    for (int i = 0; i < made.size(); ++i) {
        // Shares are compared with a tolerance; the failure text names the index of the step that
        // differs.
        QVERIFY2(qAbs(made.at(i).second - weights.at(i)) < 1e-9, qPrintable(QString::number(i)));
        if (auto* download = qobject_cast<DownloadTaskSpecification*>(made.at(i).first))
            madeDownloads << QFileInfo(download->localPath()).fileName();
        else
            QVERIFY2(i == made.size() - 1, "the check comes last");
    }
    QVERIFY(qobject_cast<CheckSignatureTaskSpecification*>(task.subTasks().last()));
    QCOMPARE(madeDownloads, downloads);

    QVERIFY(QTest::qWaitFor([&task]() { return task.state() != TaskState::Running; }, 20000));
    QCOMPARE(task.state(), TaskState::Finished);
    QCOMPARE(messages.value(0), QString("Download / check product ini"));
    // A file present locally is not asked for: a count of 0 for it, 1 otherwise.
    QCOMPARE(m_server->requestCount(IniPath), downloads.contains("client_linux_x86.ini") ? 1 : 0);
    QCOMPARE(m_server->requestCount(SigPath), downloads.contains("client_linux_x86.ini.sig") ? 1 : 0);
    QCOMPARE(readFile(local), m_ini);
    QCOMPARE(readFile(local + ".sig"), m_sig);
    // Valid local copies verify on the first attempt, so no retry is counted.
    QCOMPARE(task.retryCount(), 0);
    QVERIFY(qAbs(task.progress() - 1.0) < 1e-9);
}

void TestIniDownloadTask::corruptLocalCopyIsDownloadedAgain()
{
    const QString local = m_context.tempDir + "/client_linux_x86.ini";
    QByteArray corrupt = m_ini;
    // One byte changed keeps the size, so only the signature check can tell the copy is wrong.
    corrupt[3] = 'X';
    QVERIFY(writeFile(local, corrupt));
    QVERIFY(writeFile(local + ".sig", m_sig));

    IniDownloadTaskSpecification task(&m_manager, m_mirrors.data(), m_context, nullptr, 1.0);
    QStringList messages;
    connect(&task, &TaskSpecification::message, this, [&messages](const QString& m) { messages << m; });
    QVERIFY(runToEnd(&task));

    QCOMPARE(task.state(), TaskState::Finished);
    // Exactly one retry message and no abort: the second attempt, fetching from the mirror,
    // verifies.
    QCOMPARE(messages.count("Could not verify the product ini file. Retrying"), 1);
    QVERIFY(!messages.contains("Could not verify the product ini file. Aborting"));
    // Both are fetched again, though both existed locally.
    QCOMPARE(m_server->requestCount(IniPath), 1);
    QCOMPARE(m_server->requestCount(SigPath), 1);
    QCOMPARE(readFile(local), m_ini);
    QCOMPARE(task.retryCount(), 1);
    // The retry rebuilds the full attempt: both downloads and the check.
    QCOMPARE(steps(task).size(), 3);

    // reset() must clear the retry count, state, sub-tasks and progress together.
    task.reset();
    QCOMPARE(task.retryCount(), 0);
    QCOMPARE(task.state(), TaskState::Idle);
    QVERIFY(task.subTasks().isEmpty());
    QCOMPARE(task.progress(), 0.0);
}

// A failed check ends the step once, after the check itself has ended: giving
// up for a release signed with another key, and a user cancel that arrives
// while a failed check reports, which starting over must not lose.
void TestIniDownloadTask::failedCheckEndsOnce_data()
{
    // Whether the user cancels from inside the failing check's message, and how the run must end.
    QTest::addColumn<bool>("userCancelsAtTheFailure");
    QTest::addColumn<int>("expectedState");
    QTest::addColumn<int>("expectedRetries");
    QTest::addColumn<int>("expectedAttempts");

    // The local copies fail first, charged to no mirror; the mirror's own
    // copy fails twice and the mirror is left out.
    QTest::newRow("signed with another key: gives up") << false << int(TaskState::ErrorCanceled) << 2 << 3;
    // Canceled while the first check reports, the run ends as a user cancel without another
    // attempt.
    QTest::newRow("user cancel while the check fails") << true << int(TaskState::UserCanceled) << 1 << 1;
}

void TestIniDownloadTask::failedCheckEndsOnce()
{
    QFETCH(bool, userCancelsAtTheFailure);
    QFETCH(int, expectedState);
    QFETCH(int, expectedRetries);
    QFETCH(int, expectedAttempts);

    // A signature of the right size that does not verify, on the mirror too.
    QByteArray other = m_ini;
    other[3] = 'X';
    // The mirror serves the same altered bytes, so no attempt can verify against m_sig.
    m_server->setRoute(IniPath, TestHttpServer::Route::whole(other));
    const QString local = m_context.tempDir + "/client_linux_x86.ini";
    QVERIFY(writeFile(local, other));
    QVERIFY(writeFile(local + ".sig", m_sig));

    IniDownloadTaskSpecification task(&m_manager, m_mirrors.data(), m_context, nullptr, 1.0);
    QStringList ends;
    connect(&task, &TaskSpecification::finished, this, [&ends]() { ends << "finished"; });
    connect(&task, &TaskSpecification::canceled, this, [&ends]() { ends << "canceled"; });
    connect(&task, &TaskSpecification::message, this, [&](const QString& m) {
        // The cancel is issued from within the message slot, while the failing check is still
        // reporting.
        if (userCancelsAtTheFailure && m.startsWith("Signature check failed"))
            task.userCanceled();
    });
    QVERIFY(runToEnd(&task));
    // Whatever was still to come from the check has arrived by now.
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(100);

    QCOMPARE(int(task.state()), expectedState);
    // In both rows the task emits canceled once and never finished.
    QCOMPARE(ends, QStringList{"canceled"});
    QCOMPARE(task.retryCount(), expectedRetries);
    // attempt() counts from zero, hence the added one.
    QCOMPARE(task.attempt() + 1, expectedAttempts);
}

// Both downloads are in flight (asked for at once); a cancel ends both, and
// neither the check nor another attempt follows.
void TestIniDownloadTask::cancelDuringTheDownload_data()
{
    QTest::addColumn<bool>("sigStalls");
    QTest::newRow("both in flight") << true;
    QTest::newRow("the signature already here") << false;
}

void TestIniDownloadTask::cancelDuringTheDownload()
{
    QFETCH(bool, sigStalls);
    // Stalled routes keep the requests open so the cancel lands while the downloads are in flight.
    m_server->setRoute(IniPath, TestHttpServer::Route::stall(10, 1000));
    if (sigStalls)
        m_server->setRoute(SigPath, TestHttpServer::Route::stall(10, 1000));
    IniDownloadTaskSpecification task(&m_manager, m_mirrors.data(), m_context, nullptr, 1.0);
    QStringList messages;
    connect(&task, &TaskSpecification::message, this, [&messages](const QString& m) { messages << m; });
    task.execute();
    // Both requests must have reached the server before the cancel, proving they were asked for
    // together.
    QTRY_COMPARE(m_server->requestCount(IniPath), 1);
    QTRY_COMPARE(m_server->requestCount(SigPath), 1);
    // Without a stall the signature download completes; waiting for its message makes the cancel
    // hit only the ini download.
    if (!sigStalls)
        QTRY_VERIFY(messages.contains("Downloading client_linux_x86.ini.sig finished"));
    task.userCanceled();
    QVERIFY(QTest::qWaitFor([&task]() { return task.state() != TaskState::Running; }, 10000));
    QCOMPARE(task.state(), TaskState::UserCanceled);
    // The check, last among the sub-tasks, never started.
    QCOMPARE(task.subTasks().last()->state(), TaskState::Idle);
    // Still the first attempt: a cancel does not lead to a retry.
    QCOMPARE(task.attempt(), 0);
    QCOMPARE(m_server->requestCount(IniPath), 1);
    // No second request for either file after the cancel.
    QCOMPARE(m_server->requestCount(SigPath), 1);
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestIniDownloadTask)
#include "tst_inidownloadtask.moc"
