// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/configuration.h"
#include "download/downloadfilelisttaskspecification.h"
#include "download/keepalivemanager.h"
#include "download/mirrors.h"
#include "download/tomcryptutil.h"
#include "engine/checkdisktaskspecification.h"
#include "engine/enginetestutil.h"
#include "engine/inidownloadtaskspecification.h"
#include "engine/maintaskspecification.h"
#include "engine/makedownloadreplacelisttaskspecification.h"
#include "engine/patchindextaskspecification.h"
#include "engine/patchlisttaskspecification.h"
#include "fileops/filedeletelisttaskspecification.h"
#include "fileops/filereplacelisttaskspecification.h"
#include "testlib/testhttpserver.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

using namespace enginetest;

namespace {
// Release number for Mirrors::initDefault; IniPath and the readme route both begin with "/9".
const int Version = 9;
const QString IniPath = "/9/client_linux_x86.ini";
}

// Runs MainTaskSpecification against a local server and a fresh install and session directory per
// test, checking its eight steps, their weights, cancels, the file lists and reset().
class TestMainTask : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void stepsInOrder();
    void cancelDuringTheProductIniStep();
    void runFillsTheListsAndResetEmptiesThem();
    void failingListStepStopsTheRun();

private:
    // Serves a product ini of the given lines, signed with openssl.
    void publishProductIni(const QByteArray& ini);

    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<TestHttpServer> m_server;
    TaskContext m_context;
    QScopedPointer<Mirrors> m_mirrors;
    // Shared by every test; only the directories, server, context and mirrors are rebuilt in
    // init().
    KeepAliveAccessManager m_manager;
};

void TestMainTask::initTestCase()
{
    // Run once before any signature is checked.
    crypt_init();
}

void TestMainTask::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(m_dir->filePath("session")));
    QVERIFY(QDir().mkpath(m_dir->filePath("install")));
    m_server.reset(new TestHttpServer);
    // Each test gets a new server with no routes; publishProductIni adds them.
    QVERIFY(m_server->listen(QHostAddress("127.0.4.22")));

    // Only the context names the installation: a step that read the
    // process-wide one would miss it.
    m_context = TaskContext();
    m_context.installDir = m_dir->filePath("install");
    m_context.clientType = "client_linux_x86";
    m_context.tempDir = m_dir->filePath("session");
    // The journal directory sits inside the installation, under the state directory name from
    // Configuration.
    m_context.journalDir = m_context.installDir + "/" + Configuration::getStateDirectoryName();
    m_context.downloadStreams = 2;

    const QString mirrorsIniPath = m_dir->filePath("mirrors.ini");
    // One mirror, named "m", pointing at this test's server.
    QVERIFY(writeFile(mirrorsIniPath, mirrorsIni({ { "m", m_server->baseUrl() } }, 2)));
    m_mirrors.reset(new Mirrors(nullptr));
    QVERIFY(m_mirrors->initDefault(mirrorsIniPath, Version));
}

void TestMainTask::cleanup()
{
    m_mirrors.reset();
    m_server.reset();
    m_dir.reset();
}

void TestMainTask::publishProductIni(const QByteArray& ini)
{
    // The file exists only to be signed; the server is given its bytes and the signature openssl
    // wrote next to it.
    const QString path = m_dir->filePath("published.ini");
    QVERIFY(writeFile(path, ini));
    QVERIFY(signWithOpenssl(path));
    m_server->setRoute(IniPath, TestHttpServer::Route::whole(ini));
    m_server->setRoute(IniPath + ".sig", TestHttpServer::Route::whole(readFile(path + ".sig")));
}

void TestMainTask::stepsInOrder()
{
    // The stalled ini keeps the first step running while the sub-tasks are inspected.
    m_server->setRoute(IniPath, TestHttpServer::Route::stall(0, 100));
    MainTaskSpecification task(&m_manager, m_mirrors.data(), m_context, nullptr, 1.0);
    // execute() has built all eight steps by the time it returns.
    task.execute();

    QCOMPARE(task.subTasks().size(), 8);
    QVERIFY(qobject_cast<IniDownloadTaskSpecification*>(task.subTasks().at(0)));
    QVERIFY(qobject_cast<MakeDownloadReplaceListTaskSpecification*>(task.subTasks().at(1)));
    // Patches only for what is to be downloaded.
    QVERIFY(qobject_cast<PatchIndexTaskSpecification*>(task.subTasks().at(2)));
    QVERIFY(qobject_cast<CheckDiskTaskSpecification*>(task.subTasks().at(3)));
    // Patches first: a failed one puts its file on the download list.
    QVERIFY(qobject_cast<PatchListTaskSpecification*>(task.subTasks().at(4)));
    QVERIFY(qobject_cast<DownloadFileListTaskSpecification*>(task.subTasks().at(5)));
    QVERIFY(qobject_cast<FileReplaceListTaskSpecification*>(task.subTasks().at(6)));
    QVERIFY(qobject_cast<FileDeleteListTaskSpecification*>(task.subTasks().at(7)));
    // The two lists of one task per file free each file's tasks once it is done.
    for (int i = 0; i < 8; ++i) {
        const auto* list = qobject_cast<ComposedTaskSpecification*>(task.subTasks().at(i));
        // Only the download and replace lists, indices 5 and 6, drop finished sub-tasks.
        QCOMPARE(list && list->dropsFinishedSubTasks(), i == 5 || i == 6);
    }
    // The shares add up to 1.0: 0.1+0.04+0.01+0.01+0.09+0.3+0.4+0.05.
    const QList<double> weights{0.1, 0.04, 0.01, 0.01, 0.09, 0.3, 0.4, 0.05};
    double sum = 0;
    for (int i = 0; i < 8; ++i) {
        QVERIFY(qAbs(task.subTasks().at(i)->parentProgressRange() - weights.at(i)) < 1e-12);
        // Each step is parented to the main task.
        QCOMPARE(task.subTasks().at(i)->parent(), &task);
        sum += task.subTasks().at(i)->parentProgressRange();
    }
    QVERIFY(qAbs(sum - 1.0) < 1e-12);
    // The steps run one at a time, in the order above.
    QCOMPARE(task.maxParallel(), 1);
    // Ends the stalled run before the task leaves scope.
    task.userCanceled();
    QVERIFY(QTest::qWaitFor([&task]() { return task.state() != TaskState::Running; }, 10000));
}

void TestMainTask::cancelDuringTheProductIniStep()
{
    m_server->setRoute(IniPath, TestHttpServer::Route::stall(10, 100));
    // Asked for at the same time as the product ini.
    m_server->setRoute(IniPath + ".sig", TestHttpServer::Route::stall(10, 100));
    MainTaskSpecification task(&m_manager, m_mirrors.data(), m_context, nullptr, 1.0);
    QStringList messages;
    connect(&task, &TaskSpecification::message, this, [&messages](const QString& m) { messages << m; });
    task.execute();
    // The ini request has reached the server, so the cancel lands inside the first step.
    QTRY_COMPARE(m_server->requestCount(IniPath), 1);
    task.userCanceled();
    QVERIFY(QTest::qWaitFor([&task]() { return task.state() != TaskState::Running; }, 10000));

    QCOMPARE(task.state(), TaskState::UserCanceled);
    // The main task's own message comes first, then the ini step's.
    QCOMPARE(messages.mid(0, 2), QStringList({"Starting update process", "Download / check product ini"}));
    QVERIFY(!messages.contains("Compiling download and replace list"));
    // None of the later steps started.
    for (int i = 1; i < 8; ++i)
        QCOMPARE(task.subTasks().at(i)->state(), TaskState::Idle);
    // The list step never ran, so all three lists stay empty.
    QVERIFY(task.fileSpecifications().downloadList.isEmpty());
    QVERIFY(task.fileSpecifications().replaceList.isEmpty());
    QVERIFY(task.fileSpecifications().deleteList.isEmpty());
}

void TestMainTask::runFillsTheListsAndResetEmptiesThem()
{
    const QByteArray content = "new readme\n";
    // Hex MD5 and the byte count make the ini line "md5::size" for the file served below.
    const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    // Installed beforehand so the delete section has something to remove.
    QVERIFY(writeFile(m_dir->filePath("install/obsolete.txt"), "old"));
    publishProductIni("[linux]\nreadme.txt=" + md5 + "::" + QByteArray::number(content.size())
                      + "\n[delete]\nobsolete.txt=\n");
    // Served under the release number, the section name and the key.
    m_server->setRoute("/9/linux/readme.txt", TestHttpServer::Route::whole(content));

    MainTaskSpecification task(&m_manager, m_mirrors.data(), m_context, nullptr, 1.0);
    QList<qreal> progress;
    connect(&task, &TaskSpecification::updateProgress, this, [&progress](qreal p) { progress << p; });
    task.execute();
    QVERIFY(QTest::qWaitFor([&task]() { return task.state() != TaskState::Running; }, 20000));

    QCOMPARE(task.state(), TaskState::Finished);
    QCOMPARE(readFile(m_dir->filePath("install/readme.txt")), content);
    QVERIFY(!QFile::exists(m_dir->filePath("install/obsolete.txt")));
    QCOMPARE(task.fileSpecifications().downloadList.size(), 1);
    QCOMPARE(task.fileSpecifications().replaceList.size(), 1);
    QCOMPARE(task.fileSpecifications().deleteList, QStringList{"obsolete.txt"});
    QVERIFY(!progress.isEmpty());
    // The last reported progress is exactly 1.0.
    QCOMPARE(progress.last(), 1.0);
    // The tolerance of 1e-9 allows rounding but no real step back.
    for (int i = 1; i < progress.size(); ++i)
        QVERIFY2(progress.at(i) + 1e-9 >= progress.at(i - 1), "progress never goes back during a run");

    // reset() must also empty the lists filled by the run.
    task.reset();
    QCOMPARE(task.state(), TaskState::Idle);
    QVERIFY(task.subTasks().isEmpty());
    QCOMPARE(task.progress(), 0.0);
    QVERIFY(task.fileSpecifications().downloadList.isEmpty());
    QVERIFY(task.fileSpecifications().replaceList.isEmpty());
    QVERIFY(task.fileSpecifications().deleteList.isEmpty());
}

void TestMainTask::failingListStepStopsTheRun()
{
    // Three fields is not a valid line, so the list step fails.
    publishProductIni("[linux]\nreadme.txt=a::b::c\n");
    m_server->setRoute("/9/linux/readme.txt", TestHttpServer::Route::whole("x"));
    MainTaskSpecification task(&m_manager, m_mirrors.data(), m_context, nullptr, 1.0);
    QStringList messages;
    connect(&task, &TaskSpecification::message, this, [&messages](const QString& m) { messages << m; });
    task.execute();
    QVERIFY(QTest::qWaitFor([&task]() { return task.state() != TaskState::Running; }, 20000));

    QCOMPARE(task.state(), TaskState::ErrorCanceled);
    QVERIFY(messages.contains("Warning: product ini contains invalid line in section linux"));
    // The file is never requested: the run stops before any download.
    QCOMPARE(m_server->requestCount("/9/linux/readme.txt"), 0);
    // Steps from the patch index on never start after the list step fails.
    for (int i = 2; i < 8; ++i)
        QCOMPARE(task.subTasks().at(i)->state(), TaskState::Idle);
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestMainTask)
#include "tst_maintask.moc"
