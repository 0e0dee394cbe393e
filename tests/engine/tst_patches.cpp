// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/configuration.h"
#include "config/taskcontext.h"
#include "download/keepalivemanager.h"
#include "download/mirrors.h"
#include "download/tomcryptutil.h"
#include "engine/enginetestutil.h"
#include "engine/maintaskspecification.h"
#include "release/patchindex.h"
#include "testlib/nginxmirror.h"
#include "testlib/testca.h"
#include "testlib/testhttpserver.h"

#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

using namespace enginetest;

namespace {
const int Version = 2;
const QString Type = "client_linux_x86";
// Route of the patch index on the test server; its signature is served at the same route plus
// ".sig", and the faults remove or swap both.
const QString IndexPath = "/2/client_linux_x86.patches.ini";

// Returns a copy of data in which a block of blockSize bytes at every blockSize * stride offset is
// replaced with noise seeded by seed plus that offset. Example: 200 KiB with blocks of 512 and
// stride 100 steps by 51200 and changes four blocks, at 0, 51200, 102400 and 153600. Data shorter
// than one block comes back unchanged.
QByteArray changedBlocks(QByteArray data, int blockSize, int stride, quint32 seed)
{
    // The bound at + blockSize <= size keeps every replaced block wholly inside the data, so the
    // length never changes; 400 KiB with blocks of 4096 and stride 100 gets just the block at 0.
    for (qsizetype at = 0; at + blockSize <= data.size(); at += qsizetype(blockSize) * stride)
        data.replace(at, blockSize, noise(blockSize, seed + quint32(at)));
    return data;
}
}

// The updater's side of patches, against releases made by makerelease: what
// is fetched, what is installed, and that nothing about a patch can fail a run.
class TestPatches : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void patchesOrWholeFiles_data();
    void patchesOrWholeFiles();
    void patchesOverHttps();

private:
    // Runs the main task against the mirrors; its messages go to messages.
    TaskState runMainTask(Mirrors* mirrors, QStringList* messages);

    // Trees keyed by installed path: m_v1 is what is installed before each run, m_v2 what each run
    // must leave behind.
    QMap<QString, QByteArray> m_v1;
    QMap<QString, QByteArray> m_v2;
    // Made again in every init, so each row starts from an unused install, session and mirror.
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<TestHttpServer> m_server;
    TaskContext m_context;
    QScopedPointer<Mirrors> m_mirrors;
    // The one access manager all runs share; each MainTaskSpecification is only lent a pointer to
    // it.
    KeepAliveAccessManager m_manager;
    // The mirror directory for version 2, which makeRelease fills and the server serves under /2/.
    QString m_release;
};

void TestPatches::initTestCase()
{
    // Set up once, before any run checks a signature or reads the patch index.
    crypt_init();
    // The contents are made once and shared by every row, so all runs patch the same bytes; the
    // two binary files keep their size and differ only in the changed blocks.
    const QByteArray app = noise(200 * 1024, 1);
    const QByteArray map = noise(400 * 1024, 2);
    m_v1 = { { "bin/app", app }, { "data/map.dat", map }, { "doc/readme.txt", "read me\n" } };
    m_v2 = { { "bin/app", changedBlocks(app, 512, 100, 3) },
             { "data/map.dat", changedBlocks(map, 4096, 100, 4) },
             { "doc/readme.txt", "read me again\n" } };
}

void TestPatches::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(m_dir->filePath("session")));
    // The install and the v1 tree start out equal, so the patches built from v1 apply to the
    // installed files unless a row edits them.
    QVERIFY(ReleaseBuilder::writeTree(m_dir->filePath("install"), m_v1));
    QVERIFY(ReleaseBuilder::writeTree(m_dir->filePath("v1"), m_v1));
    QVERIFY(ReleaseBuilder::writeTree(m_dir->filePath("v2"), m_v2));
    QVERIFY(makeRelease(m_dir->filePath("v2"), m_dir->filePath("mirror"), Version,
                        { "--previous", m_dir->filePath("v1"), "--compress", "data/*" }));
    m_release = m_dir->filePath("mirror/2");
    // Points the configuration at this run's install; cleanup clears it before the directory is
    // deleted.
    Configuration::overrideAppRootPathForTesting(m_dir->filePath("install"));

    m_server.reset(new TestHttpServer);
    // The server must listen before baseUrl goes into mirrors.ini.
    QVERIFY(m_server->listen(QHostAddress("127.0.40.1")));
    QDirIterator it(m_release, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Every file of the release gets its own route, so any later removeRoute or setRoute in a
        // row changes just that one file.
        m_server->setRoute("/2/" + QDir(m_release).relativeFilePath(file), TestHttpServer::Route::whole(readFile(file)));
    }

    m_context = TaskContext();
    m_context.installDir = m_dir->filePath("install");
    m_context.clientType = Type;
    m_context.clientVersion = Version;
    m_context.tempDir = m_dir->filePath("session");
    // The journal sits in the state directory inside the install, not in the session.
    m_context.journalDir = m_context.installDir + "/" + Configuration::getStateDirectoryName();
    m_context.downloadStreams = 2;
    const QString mirrorsIniPath = m_dir->filePath("mirrors.ini");
    QVERIFY(writeFile(mirrorsIniPath, mirrorsIni({ { "m", m_server->baseUrl() } }, 0)));
    m_mirrors.reset(new Mirrors(nullptr));
    QVERIFY(m_mirrors->initDefault(mirrorsIniPath, Version));
}

// Mirrors and server go first, while the directory they refer to still exists; the directory is
// deleted last.
void TestPatches::cleanup()
{
    m_mirrors.reset();
    m_server.reset();
    Configuration::overrideAppRootPathForTesting(QString());
    m_dir.reset();
}

TaskState TestPatches::runMainTask(Mirrors* mirrors, QStringList* messages)
{
    // The task lives on this stack frame, so the wait below must finish before it is destroyed.
    MainTaskSpecification task(&m_manager, mirrors, m_context, nullptr, 1.0);
    // messages must outlive the task, which holds for the callers' local lists.
    connect(&task, &TaskSpecification::message, this, [messages](const QString& m) { messages->append(m); });
    task.execute();
    // Still Running when it did not end in time.
    return QTest::qWaitFor([&task]() { return task.state() != TaskState::Running; }, 60000) ? task.state()
                                                                                         : TaskState::Running;
}

void TestPatches::patchesOrWholeFiles_data()
{
    QTest::addColumn<QString>("fault");
    // Installed paths fetched whole; every other changed file comes as a patch.
    QTest::addColumn<QStringList>("whole");
    // Installed paths whose patch is asked for.
    QTest::addColumn<QStringList>("tried");
    QTest::addColumn<QString>("logLine");

    const QStringList none;
    const QStringList both{ "bin/app", "data/map.dat" };
    const QStringList app{ "bin/app" };
    const QStringList map{ "data/map.dat" };
    // The map patch is a patch of a compressed file, so this row covers both kinds.
    QTest::newRow("plain and compressed patched") << "" << none << both << "Patched data/map.dat";
    // The edited app no longer matches v1, so its patch is never asked for and the file comes
    // whole.
    QTest::newRow("installed file changed by the user") << "user-edit" << app << map << "Patched data/map.dat";
    QTest::newRow("corrupt patch") << "corrupt" << app << both
                                   << "The patch for bin/app is not used (it did not apply); downloading the whole file";
    QTest::newRow("patch missing on the mirror") << "missing" << app << both << "The patch for bin/app is not used (";
    QTest::newRow("no patch index") << "no-index" << both << none << "No patches used, whole files are downloaded (";
    QTest::newRow("no signature of the index") << "no-sig" << both << none
                                               << "No patches used, whole files are downloaded (";
    QTest::newRow("bad signature of the index")
        << "bad-sig" << both << none
        << "No patches used, whole files are downloaded (the patch index was refused: it failed the signature check)";
    // The session already holds the final map, so the map is neither patched nor fetched and only
    // the app patch is asked for.
    QTest::newRow("compressed result kept from an interrupted run") << "resumed" << none << app << "Patched bin/app";
}

void TestPatches::patchesOrWholeFiles()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, whole);
    QFETCH(QStringList, tried);
    QFETCH(QString, logLine);

    PatchIndex index;
    QString problem;
    // The index is read from the release directory, not over HTTP, just to learn the routes of the
    // two patches.
    QVERIFY2(index.read(m_release + "/" + PatchIndex::fileName(Type), Version, Type, &problem), qPrintable(problem));
    QCOMPARE(index.entries().size(), 2);
    QString appPatch, mapPatch;
    for (const PatchEntry& entry : index.entries())
        (entry.path == "bin/app" ? appPatch : mapPatch) = "/2/" + entry.mirrorPath(Type);

    if (fault == "user-edit") {
        QVERIFY(writeFile(m_dir->filePath("install/bin/app"), m_v1.value("bin/app") + "x"));
    } else if (fault == "corrupt") {
        // appPatch starts with "/2" and m_release ends in "/2"; mid(2) drops it, so "/2/x" becomes
        // m_release + "/x".
        QByteArray patch = readFile(m_release + appPatch.mid(2));
        // Flipping the lowest bit of the middle byte keeps the size and breaks only the content.
        patch[patch.size() / 2] = char(patch.at(patch.size() / 2) ^ 1);
        m_server->setRoute(appPatch, TestHttpServer::Route::whole(patch));
    } else if (fault == "missing") {
        m_server->removeRoute(appPatch);
    } else if (fault == "no-index") {
        m_server->removeRoute(IndexPath);
        m_server->removeRoute(IndexPath + ".sig");
    } else if (fault == "no-sig") {
        m_server->removeRoute(IndexPath + ".sig");
    } else if (fault == "bad-sig") {
        // A signature of the right size, of another file.
        m_server->setRoute(IndexPath + ".sig",
                           TestHttpServer::Route::whole(readFile(m_release + "/client_linux_x86.ini.sig")));
    } else if (fault == "resumed") {
        // Puts the final map into the session as if an earlier run had already made it.
        QVERIFY(ReleaseBuilder::writeTree(m_dir->filePath("session"), { { "data/map.dat", m_v2.value("data/map.dat") } }));
    }

    QStringList messages;
    // Every fault must still end in Finished, with all files at v2.
    QCOMPARE(runMainTask(m_mirrors.data(), &messages), TaskState::Finished);
    for (auto it = m_v2.cbegin(); it != m_v2.cend(); ++it)
        QVERIFY2(readFile(m_dir->filePath("install/" + it.key())) == it.value(), qPrintable(it.key()));
    bool logged = false;
    for (const QString& m : std::as_const(messages))
        logged = logged || m.startsWith(logLine);
    QVERIFY2(logged, qPrintable(messages.join('\n')));

    const QMap<QString, QString> stored{ { "bin/app", "/2/linux/bin/app" }, { "data/map.dat", "/2/linux/data/map.dat.gz" } };
    const QMap<QString, QString> patchOf{ { "bin/app", appPatch }, { "data/map.dat", mapPatch } };
    for (const QString& path : stored.keys()) {
        // Whole once at most, after the patch was tried once at most.
        QCOMPARE(m_server->requestCount(stored.value(path)), whole.contains(path) ? 1 : 0);
        QCOMPARE(m_server->requestCount(patchOf.value(path)), tried.contains(path) ? 1 : 0);
    }
    // No mirror pays for a patch.
    QCOMPARE(m_mirrors->mirrorList().size(), 1);
    // None of the faults adds to the mirror's error count.
    QCOMPARE(m_mirrors->mirrorList().first().errorCount, 0);
    // The patches are gone from the session once applied or dropped.
    QDirIterator left(m_dir->filePath("session/" + PatchIndex::directoryName(Type)), QDir::Files,
                      QDirIterator::Subdirectories);
    // The patch directory of the session must be empty or absent after the run.
    QVERIFY(!left.hasNext());
}

// An https mirror speaks HTTP/2 by ALPN: the patches come over it as over
// plain HTTP/1.1, and no changed file is fetched whole.
void TestPatches::patchesOverHttps()
{
    TestCa ca;
    // A second server on its own address, serving the release directory made by init over TLS.
    NginxMirror nginx("127.0.56.2");
    QVERIFY2(nginx.enableTls(ca, "mirror"), qPrintable(ca.errorString()));
    QVERIFY2(nginx.start(m_dir->filePath("mirror")), qPrintable(nginx.errorString()));
    const QString mirrorsIniPath = m_dir->filePath("https-mirrors.ini");
    // The cafile setting lets the updater trust the certificate that the test CA signed.
    QVERIFY(writeFile(mirrorsIniPath, mirrorsIniEntries({ { "m", nginx.baseUrl(),
                                                            ca.cafileSetting() } })));
    Mirrors mirrors(nullptr);
    QVERIFY(mirrors.initDefault(mirrorsIniPath, Version));

    QStringList messages;
    QCOMPARE(runMainTask(&mirrors, &messages), TaskState::Finished);
    for (auto it = m_v2.cbegin(); it != m_v2.cend(); ++it)
        QVERIFY2(readFile(m_dir->filePath("install/" + it.key())) == it.value(), qPrintable(it.key()));
    QVERIFY2(messages.contains("Patched bin/app") && messages.contains("Patched data/map.dat"),
             qPrintable(messages.join('\n')));
    // Zero requests for whole files means both changed files came as patches over this mirror.
    QCOMPARE(nginx.requestCount("/2/linux/bin/app"), 0);
    QCOMPARE(nginx.requestCount("/2/linux/data/map.dat.gz"), 0);
    // The first access log line ends in HTTP/2.0, which shows ALPN picked HTTP/2.
    QVERIFY2(nginx.accessLog().first().endsWith("HTTP/2.0"), qPrintable(nginx.accessLog().first()));
}

QTEST_GUILESS_MAIN(TestPatches)
#include "tst_patches.moc"
