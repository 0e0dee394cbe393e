// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
// The real `update` executable started twice on one installation: one runs,
// the other hands over to it or says why it cannot.
#include "app/singleinstancechecker.h"
#include "testlib/nginxmirror.h"
#include "testlib/otheruser.h"
#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"
#include "testlib/updaterinstallation.h"
#include "testlib/versionserviceprocess.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

#include <string>
#include <vector>

#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Never answers: a running updater waits in its version query, its guard
// listening, until the test ends it.
const char ServiceAddress[] = "127.0.32.1";
const int Trials = 20;
// The loser's hand-over window is 2 s; this leaves room for a loaded machine.
const int LoserExitMs = 6000;

// The process holding the installation's lock, 0 when none does.
qint64 lockHolder(const QString& root)
{
    const int fd = ::open(QFile::encodeName(root + "/update.lock").constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock lock;
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool asked = ::fcntl(fd, F_GETLK, &lock) == 0;
    ::close(fd);
    return asked && lock.l_type != F_UNLCK ? lock.l_pid : 0;
}

QStringList versionQueries(VersionServiceProcess& service)
{
    QStringList queries;
    for (const QString& datagram : service.datagrams())
        if (datagram.startsWith("17384 "))
            queries << datagram;
    return queries;
}

// The old hand-over socket name, bound and listening, as another user.
bool listenAt(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
        && ::listen(fd, 16) == 0 && ::chmod(address.sun_path, 0777) == 0;
}

void endProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), SIGCONT);
    process.kill();
    process.waitForFinished(5000);
}

} // namespace

class TestSingleUpdater : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void oneRuns_data();
    void oneRuns();
    void anotherUserCannotBlockTheUpdate();
    void userWhoMayNotChangeTheInstallationIsRefused();

private:
    void start(QProcess& process);
    // The loser ended as it should: handed over (0), or, when the holder could
    // not answer and that is allowed, refused with its message (2).
    void checkLoser(QProcess& loser, bool mayFindNoAnswer, const QString& trial);

    QScopedPointer<VersionServiceProcess> m_service;
    QScopedPointer<UpdaterInstallation> m_installation;
};

void TestSingleUpdater::initTestCase()
{
    m_service.reset(new VersionServiceProcess(ServiceAddress));
    QVERIFY(m_service->start({ "--no-versions", "--no-banner" }));
    m_installation.reset(new UpdaterInstallation);
    QVERIFY(m_installation->isValid());
    QVERIFY(m_installation->writeUpdateIni(QByteArray("[update]\nserver=") + ServiceAddress + "\n"));
}

void TestSingleUpdater::start(QProcess& process)
{
    process.setProcessEnvironment(m_installation->environment());
    process.setProgram(m_installation->exe());
    process.setArguments({ "--nouser" });
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    QVERIFY2(process.waitForStarted(10000), "the updater does not start");
}

void TestSingleUpdater::checkLoser(QProcess& loser, bool mayFindNoAnswer, const QString& trial)
{
    QCOMPARE(loser.exitStatus(), QProcess::NormalExit);
    const QByteArray err = loser.readAllStandardError();
    if (loser.exitCode() == 2 && mayFindNoAnswer) {
        QVERIFY2(err.contains("is updating the installation in") && err.contains("does not answer"),
                 qPrintable(trial + ": " + err));
        return;
    }
    QVERIFY2(loser.exitCode() == 0, qPrintable(QString("%1: exit %2, %3").arg(trial).arg(loser.exitCode())
                                                   .arg(QString::fromLocal8Bit(err))));
}

// stop: the first updater is stopped (SIGSTOP) at a random moment of its
// first second, and the second starts then.
void TestSingleUpdater::oneRuns_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("started together") << false;
    QTest::newRow("first stopped while the second starts") << true;
}

void TestSingleUpdater::oneRuns()
{
    QFETCH(bool, stop);
    const quint32 seed = qEnvironmentVariableIsSet("SINGLEUPDATER_SEED")
        ? quint32(qEnvironmentVariableIntValue("SINGLEUPDATER_SEED")) : 21;
    QRandomGenerator random(seed);
    const QString root = m_installation->root();
    QStringList outcomes;
    for (int trial = 0; trial < Trials; ++trial) {
        const int queriesBefore = versionQueries(*m_service).size();
        QProcess first;
        QProcess second;
        start(first);
        int stopAtMs = -1;
        if (stop) {
            stopAtMs = int(random.bounded(1000));
            QThread::msleep(stopAtMs);
            QVERIFY(::kill(pid_t(first.processId()), SIGSTOP) == 0);
        }
        start(second);
        const QString name = stop ? QString("trial %1, first stopped at %2 ms").arg(trial).arg(stopAtMs)
                                  : QString("trial %1").arg(trial);

        // Whoever ends first lost; whoever holds the lock runs.
        QProcess* loser = nullptr;
        QProcess* winner = nullptr;
        QElapsedTimer clock;
        clock.start();
        while (!loser && clock.elapsed() < LoserExitMs) {
            if (second.waitForFinished(10)) {
                loser = &second;
                winner = &first;
            } else if (first.waitForFinished(10)) {
                loser = &first;
                winner = &second;
            } else if (stop && lockHolder(root) == second.processId()) {
                // The first was stopped before it took the lock; resumed, it
                // must find the second running and hand over.
                QVERIFY(::kill(pid_t(first.processId()), SIGCONT) == 0);
                QVERIFY2(first.waitForFinished(LoserExitMs), qPrintable(name + ": the resumed first runs too"));
                loser = &first;
                winner = &second;
            }
        }
        if (!loser) {
            const QString state = QString(" holder %1, first %2 (%3), second %4 (%5).")
                                      .arg(lockHolder(root)).arg(first.processId())
                                      .arg(QString(readFile(QString("/proc/%1/wchan").arg(first.processId()))))
                                      .arg(second.processId())
                                      .arg(QString(readFile(QString("/proc/%1/wchan").arg(second.processId()))));
            qWarning("%s", qPrintable(state));
            endProcess(first);
            endProcess(second);
            QFAIL(qPrintable(name + ": neither ended, two runs. First: " + first.readAllStandardError()
                             + "\nSecond: " + second.readAllStandardError()));
        }
        ::kill(pid_t(winner->processId()), SIGCONT);
        checkLoser(*loser, stop, name);
        outcomes << QString("%1 %2").arg(loser == &first ? "first" : "second").arg(loser->exitCode());
        QVERIFY2(winner->state() == QProcess::Running, qPrintable(name + ": the winner ended too"));
        QTRY_COMPARE_WITH_TIMEOUT(lockHolder(root), winner->processId(), 5000);
        // The winner asks for the version; the loser never got that far.
        QTRY_COMPARE_WITH_TIMEOUT(versionQueries(*m_service).size(), queriesBefore + 1, 5000);
        endProcess(*winner);
    }
    qInfo("seed %u, loser and exit code per trial: %s", seed, qPrintable(outcomes.join(", ")));
}

void TestSingleUpdater::anotherUserCannotBlockTheUpdate()
{
    if (::geteuid() != 0)
        QSKIP("acting as another user needs root");
    QTemporaryDir work;
    ReleaseSpec spec;
    spec.version = 2;
    spec.files = { { "data/new.txt", "version 2\n" } };
    QString error;
    const QString tree = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!tree.isEmpty(), qPrintable(error));
    NginxMirror mirror("127.0.32.2");
    QVERIFY2(mirror.start(tree), qPrintable(mirror.errorString()));

    UpdaterInstallation victim;
    QVERIFY(victim.isValid());
    QVERIFY(victim.writeUpdateIni(QByteArray("[update]\nserver=") + ServiceAddress + "\n"));
    QVERIFY(victim.writeMirrorsIni({ { "m", mirror.baseUrl() } }));
    // Its temporary directory is shared like /tmp.
    QVERIFY(::chmod(QFile::encodeName(victim.top()).constData(), 0711) == 0);
    QVERIFY(::chmod(QFile::encodeName(victim.tempRoot()).constData(), 01777) == 0);
    const QString home = victim.environment().value("HOME");
    // Before this updater, every updater of the installation handed over to
    // whoever listened there and tried only these session directory names;
    // the directory for this user's socket is taken too.
    sockaddr_un oldSocket;
    std::memset(&oldSocket, 0, sizeof(oldSocket));
    oldSocket.sun_family = AF_UNIX;
    const QByteArray oldName = QFile::encodeName(victim.tempRoot() + "/"
                                                 + SingleInstanceChecker::serverNameFor(victim.exe(), home));
    QVERIFY(oldName.size() < int(sizeof(oldSocket.sun_path)));
    std::memcpy(oldSocket.sun_path, oldName.constData(), size_t(oldName.size()));
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i)
        names.push_back(QFile::encodeName(victim.tempRoot() + QString("/corvane_temp_%1").arg(i)).toStdString());
    const std::string socketDir = QFile::encodeName(victim.tempRoot() + "/corvane-update-0").toStdString();
    OtherUser squatter;
    QVERIFY(squatter.start([&]() {
        if (!listenAt(oldSocket) || ::mkdir(socketDir.c_str(), 0777) != 0 || ::chmod(socketDir.c_str(), 0777) != 0)
            return false;
        for (const std::string& name : names)
            if (::mkdir(name.c_str(), 0700) != 0)
                return false;
        return true;
    }));

    QProcess update;
    QProcessEnvironment env = victim.environment();
    // As in many services and su sessions.
    env.remove("XDG_RUNTIME_DIR");
    update.setProcessEnvironment(env);
    update.setProgram(victim.exe());
    update.setArguments({ "--nouser", "client_linux_x86", "2", "#" });
    update.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    update.start();
    QVERIFY(update.waitForStarted(10000));
    QVERIFY2(update.waitForFinished(60000), "the update did not end");
    QCOMPARE(update.exitStatus(), QProcess::NormalExit);
    QCOMPARE(update.exitCode(), 0);
    QCOMPARE(readFile(victim.root() + "/data/new.txt"), QByteArray("version 2\n"));
    QVERIFY2(victim.sessionDirs().size() == 1000, qPrintable(victim.sessionDirs().join(", ")));
}

// Such a user cannot hold the lock, so cannot keep the owner's updater out.
void TestSingleUpdater::userWhoMayNotChangeTheInstallationIsRefused()
{
    if (::geteuid() != 0)
        QSKIP("acting as another user needs root");
    UpdaterInstallation installation;
    QVERIFY(installation.isValid());
    QVERIFY(installation.writeUpdateIni(QByteArray("[update]\nserver=") + ServiceAddress + "\n"));
    QVERIFY(::chmod(QFile::encodeName(installation.top()).constData(), 0711) == 0);
    QVERIFY(::chmod(QFile::encodeName(installation.tempRoot()).constData(), 01777) == 0);

    QProcess update;
    update.setProcessEnvironment(installation.environment());
    update.setProgram("setpriv");
    update.setArguments({ "--reuid=65534", "--regid=65534", "--clear-groups", installation.exe(), "--nouser",
                          "client_linux_x86", "2", "#" });
    update.setProcessChannelMode(QProcess::SeparateChannels);
    update.start();
    QVERIFY(update.waitForStarted(10000));
    QVERIFY2(update.waitForFinished(20000), "the refused updater did not end");
    const QByteArray err = update.readAllStandardError();
    QCOMPARE(update.exitCode(), 2);
    QVERIFY2(err.contains("cannot be updated by this user") && err.contains("update.lock"), err.constData());
    QVERIFY(!QFileInfo::exists(installation.root() + "/update.lock"));
    QVERIFY(installation.sessionDirs().isEmpty());
}

QTEST_GUILESS_MAIN(TestSingleUpdater)
#include "tst_singleupdater.moc"
