// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "app/singleinstancechecker.h"
#include "testlib/otheruser.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// The server name already is a full filesystem path (socket directory plus name), so it serves
// unchanged as the socket file's path.
QString socketPath(const QString& name)
{
    return name;
}

// Leaves a socket entry behind the way an updater that was killed does: bound,
// never unlinked, nobody listening any more.
bool leaveStaleEntry(const QString& path)
{
    // Binding creates the socket file; closing the descriptor without unlinking leaves that file
    // with no listener, so later connects to it are refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // The zero-filled address ends in a NUL only if the path is shorter than sun_path, so a path
    // that would fill it completely is rejected.
    if (bytes.size() >= int(sizeof(address.sun_path))) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, bytes.constData(), bytes.size());
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::listen(fd, 1) == 0;
    ::close(fd);
    return bound;
}

// Sends raw bytes as one connection and closes it.
void sendRaw(const QByteArray& bytes)
{
    // QVERIFY returns from this helper on failure, so a refused connection skips the write and
    // fails the calling test.
    QLocalSocket socket;
    socket.connectToServer(SingleInstanceChecker::getLocalServerName());
    QVERIFY(socket.waitForConnected(1000));
    if (!bytes.isEmpty()) {
        socket.write(bytes);
        QVERIFY(socket.waitForBytesWritten(1000));
    }
    socket.disconnectFromServer();
}

// Sets or removes an environment variable for one scope.
class ScopedEnv
{
public:
    // Records whether the variable existed, and its old value, before changing it, so the
    // destructor restores exactly that state, including unset.
    ScopedEnv(const char* name, const QByteArray& value, bool set = true)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// lstat makes a symbolic link report its own mode rather than its target's; the mask keeps the
// permission, setuid, setgid and sticky bits, and -1 means the path could not be stat'ed.
int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

class TestSingleInstanceChecker : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void checksumIsTheX25Crc();
    void serverName_data();
    void serverName();
    void noInstanceMeansNoDelivery();
    void deliversMessage_data();
    void deliversMessage();
    void emptyConnectionIsHeldWithoutSignal();
    void staleEntryIsTakenOver();
    void liveHolderIsLeftAlone();
    void socketDirectory_data();
    void socketDirectory();
    void otherUsersAreNotPeers_data();
    void otherUsersAreNotPeers();
};

// Removes any socket entry left by an earlier test, so each test starts without a listening or
// stale instance.
void TestSingleInstanceChecker::init()
{
    QLocalServer::removeServer(SingleInstanceChecker::getLocalServerName());
}

void TestSingleInstanceChecker::cleanup()
{
    QLocalServer::removeServer(SingleInstanceChecker::getLocalServerName());
}

void TestSingleInstanceChecker::checksumIsTheX25Crc()
{
    // 0x906e is the standard CRC-16/X-25 check value for the input 123456789.
    QCOMPARE(qChecksum(QByteArrayView("123456789")), quint16(0x906e));
}

void TestSingleInstanceChecker::serverName_data()
{
    QTest::addColumn<QString>("exe");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("otherExe");
    QTest::addColumn<QString>("otherHome");
    QTest::addColumn<bool>("same");

    // These rows expect the executable path to be compared case-insensitively while the home path
    // stays case-sensitive, and slashes and colons to be dropped, so /opt:App//update matches
    // /opt/App/update.
    QTest::newRow("exe path case ignored") << "/opt/App/update" << "/home/User"
                                           << "/OPT/app/UPDATE" << "/home/User" << true;
    QTest::newRow("home case matters") << "/opt/App/update" << "/home/User"
                                       << "/opt/App/update" << "/home/user" << false;
    QTest::newRow("other installation") << "/opt/App/update" << "/home/User"
                                        << "/opt/App2/update" << "/home/User" << false;
    QTest::newRow("other user") << "/opt/App/update" << "/home/User"
                                << "/opt/App/update" << "/home/Other" << false;
    QTest::newRow("slashes and colons dropped") << "/opt/App/update" << "/home/User"
                                                << "/opt:App//update" << "/home/:User" << true;
}

void TestSingleInstanceChecker::serverName()
{
    QFETCH(QString, exe);
    QFETCH(QString, home);
    QFETCH(QString, otherExe);
    QFETCH(QString, otherHome);
    QFETCH(bool, same);
    // The fixed expected name for one pair catches any change in how the name is derived from the
    // two paths.
    QCOMPARE(SingleInstanceChecker::serverNameFor("/opt/App/update", "/home/User"),
             QString("CVXClientUpdate2a77"));
    QCOMPARE(SingleInstanceChecker::serverNameFor(exe, home) == SingleInstanceChecker::serverNameFor(otherExe, otherHome),
             same);
    // Lower-case hex without leading zeros.
    QVERIFY(QRegularExpression("^CVXClientUpdate[1-9a-f][0-9a-f]{0,3}$")
                .match(SingleInstanceChecker::serverNameFor(otherExe, otherHome)).hasMatch());
    // The name in use is the socket directory joined with the name derived from this process's
    // executable path and home directory.
    QCOMPARE(SingleInstanceChecker::getLocalServerName(),
             SingleInstanceChecker::socketDirectory() + "/"
                 + SingleInstanceChecker::serverNameFor(QCoreApplication::applicationFilePath(), QDir::homePath()));
}

void TestSingleInstanceChecker::noInstanceMeansNoDelivery()
{
    // With no socket entry there is nobody to hand the message to, so the call reports no existing
    // instance.
    QVERIFY(!QFileInfo::exists(socketPath(SingleInstanceChecker::getLocalServerName())));
    QVERIFY(!SingleInstanceChecker::checkExistingInstance("#"));
}

void TestSingleInstanceChecker::deliversMessage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    QTest::newRow("activation") << QByteArray("#") << "#";
    // The explicit length 10 keeps the bytes after the NUL (1 + 1 + 8 characters); the checker
    // must still deliver only "#".
    QTest::newRow("cut at NUL") << QByteArray("#\0trailing", 10) << "#";
    QTest::newRow("other text passed on") << QByteArray("hello") << "hello";
    // Byte 0xE9 must arrive as the Latin-1 character, not be dropped or replaced.
    QTest::newRow("8-bit") << QByteArray("caf\xe9") << QString::fromLatin1("caf\xe9");
}

void TestSingleInstanceChecker::deliversMessage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    SingleInstanceChecker checker(nullptr);
    QVERIFY(checker.isListening());
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    // The activation row goes through the real sender; the other rows write raw bytes, so content
    // the sender never produces can be tested.
    if (bytes == "#")
        QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
    else
        sendRaw(bytes);
    QVERIFY(spy.wait(2000));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), message);

    // The next connection is served as well.
    QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toString(), QString("#"));
}

void TestSingleInstanceChecker::emptyConnectionIsHeldWithoutSignal()
{
    SingleInstanceChecker checker(nullptr);
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    // A connection that sends nothing and closes must not produce a signal; 200 ms gives the
    // checker time to react if it did.
    sendRaw(QByteArray());
    QTest::qWait(200);
    QCOMPARE(spy.count(), 0);
    // A later sender replaces the silent connection and gets through.
    QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
    QVERIFY(spy.wait(2000));
    QCOMPARE(spy.at(0).at(0).toString(), QString("#"));
}

void TestSingleInstanceChecker::staleEntryIsTakenOver()
{
    const QString name = SingleInstanceChecker::getLocalServerName();
    const QString path = socketPath(name);
    QVERIFY2(leaveStaleEntry(path), qPrintable(path));
    QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    // Connecting to the stale entry fails, so the sender sees no running instance.
    QVERIFY(!SingleInstanceChecker::checkExistingInstance("#"));

    // The constructor must replace the stale entry and listen, and messages then reach it.
    SingleInstanceChecker checker(nullptr);
    QVERIFY2(checker.isListening(), "the stale entry switched the guard off");
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
    QVERIFY(spy.wait(2000));
    QCOMPARE(spy.at(0).at(0).toString(), QString("#"));
}

void TestSingleInstanceChecker::liveHolderIsLeftAlone()
{
    // Another listener already holds the name; the checker must neither take it nor remove its
    // entry.
    QLocalServer holder;
    QVERIFY(holder.listen(SingleInstanceChecker::getLocalServerName()));
    {
        SingleInstanceChecker checker(nullptr);
        QVERIFY(!checker.isListening());
    }
    // The running instance still owns the name and still receives messages.
    QVERIFY(holder.isListening());
    QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
    QByteArray received;
    QTRY_VERIFY(holder.hasPendingConnections() || !received.isEmpty());
    // First pending one is the checker's probe (silent), the last carries "#".
    QLocalSocket* last = nullptr;
    // Drains all pending connections and keeps the last, which belongs to checkExistingInstance
    // because it connected after the checker's.
    while (QLocalSocket* next = holder.nextPendingConnection())
        last = next;
    QVERIFY(last);
    // The bytes may not have been read in yet, so this waits in 100 ms steps until some are
    // available.
    QTRY_VERIFY(last->bytesAvailable() > 0 || last->waitForReadyRead(100));
    QCOMPARE(last->readAll(), QByteArray("#"));
}

// runtime: what $XDG_RUNTIME_DIR names. fallback: what is at the
// fallback's name before. expected: "runtime", "fallback" or "" (no guard).
void TestSingleInstanceChecker::socketDirectory_data()
{
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QString>("expected");

    // Only an absolute, private runtime directory owned by the user is used as given; every other
    // runtime value falls back to the per-user directory under TMPDIR.
    QTest::newRow("runtime directory") << "private" << "" << "runtime";
    QTest::newRow("unset: own directory made") << "unset" << "" << "fallback";
    QTest::newRow("empty") << "empty" << "" << "fallback";
    QTest::newRow("relative") << "relative" << "" << "fallback";
    QTest::newRow("runtime directory open to others") << "open" << "" << "fallback";
    QTest::newRow("runtime directory of another user") << "foreign" << "" << "fallback";
    QTest::newRow("own directory kept") << "unset" << "private" << "fallback";
    // When the fallback name holds something unusable (open mode, another owner, a link), no
    // directory is picked and the guard stays off.
    QTest::newRow("own directory open to others") << "unset" << "open" << "";
    QTest::newRow("own directory's name taken by another user") << "unset" << "foreign" << "";
    QTest::newRow("own directory's name a link") << "unset" << "link" << "";
}

void TestSingleInstanceChecker::socketDirectory()
{
    QFETCH(QString, runtime);
    QFETCH(QString, fallback);
    QFETCH(QString, expected);
    // Only root can chown a directory to another user, so the foreign rows are skipped otherwise.
    if ((runtime == "foreign" || fallback == "foreign") && ::geteuid() != 0)
        QSKIP("changing a directory's owner needs root");

    QTemporaryDir tmp;
    const QString runtimeDir = tmp.path() + "/run";
    // The fallback name carries the effective user id, and TMPDIR is pointed at tmp below, so the
    // fallback lands here.
    const QString fallbackDir = tmp.path() + "/corvane-update-" + QString::number(::geteuid());
    const auto make = [](const QString& path, const QString& kind) {
        if (kind == "link")
            return QFile::link(QDir::rootPath(), path);
        // mkdir's mode is reduced by the umask, so chmod follows to set exactly 0755 or 0700.
        const mode_t mode = kind == "open" ? 0755 : 0700;
        return ::mkdir(QFile::encodeName(path).constData(), mode) == 0
            && ::chmod(QFile::encodeName(path).constData(), mode) == 0
            && (kind != "foreign" || ::chown(QFile::encodeName(path).constData(), OtherUser::Id, OtherUser::Id) == 0);
    };
    if (runtime != "unset" && runtime != "empty" && runtime != "relative")
        QVERIFY(make(runtimeDir, runtime));
    if (!fallback.isEmpty())
        QVERIFY(make(fallbackDir, fallback));

    QByteArray runtimeValue = QFile::encodeName(runtimeDir);
    // "empty" sets the variable to an empty value and "relative" sets it to "run"; only "unset"
    // removes it.
    if (runtime == "empty")
        runtimeValue.clear();
    else if (runtime == "relative")
        runtimeValue = "run";
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtimeValue, runtime != "unset");
    ScopedEnv tmpdir("TMPDIR", QFile::encodeName(tmp.path()));
    const QString directory = SingleInstanceChecker::socketDirectory();
    QCOMPARE(directory, expected == "runtime" ? runtimeDir : expected == "fallback" ? fallbackDir : QString());
    // A fallback the checker uses must end up with mode 0700, whether it was made or found.
    if (expected == "fallback")
        QCOMPARE(modeOf(fallbackDir), 0700);
    // An open fallback that was found is left at 0755, not tightened.
    if (fallback == "open")
        QCOMPARE(modeOf(fallbackDir), 0755);
    if (expected.isEmpty()) {
        // No directory means no guard: the checker does not listen, and the sender finds nobody.
        SingleInstanceChecker checker(nullptr);
        QVERIFY(!checker.isListening());
        QVERIFY(!SingleInstanceChecker::checkExistingInstance("#"));
    }
}

// A process of another user at either end of the socket: its message is
// not taken, and an updater never hands over to it.
void TestSingleInstanceChecker::otherUsersAreNotPeers_data()
{
    QTest::addColumn<bool>("otherUserListens");
    QTest::newRow("another user sends") << false;
    QTest::newRow("another user listens") << true;
}

void TestSingleInstanceChecker::otherUsersAreNotPeers()
{
    QFETCH(bool, otherUserListens);
    if (::geteuid() != 0)
        QSKIP("acting as another user needs root");
    QTemporaryDir tmp;
    const QString runtimeDir = tmp.path() + "/run";
    // A private runtime directory, so the server name lands in it, as the next check confirms.
    QVERIFY(::mkdir(QFile::encodeName(runtimeDir).constData(), 0700) == 0);
    ScopedEnv xdg("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir));
    const QString name = SingleInstanceChecker::getLocalServerName();
    QCOMPARE(QFileInfo(name).path(), runtimeDir);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(name);
    // The socket path plus its terminating NUL must fit in sun_path; the zeroed address supplies
    // the NUL.
    QVERIFY(path.size() < int(sizeof(address.sun_path)));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // Only a mistake of the user's (modes opened up for a moment) lets
    // another user reach the socket at all; the check of the peer must hold
    // then too.
    const auto openUp = [&](bool open) {
        // 0755 on tmp lets the other user traverse it, and 0777 on the runtime directory lets it
        // create a socket there; false restores 0700 on both.
        return ::chmod(QFile::encodeName(tmp.path()).constData(), open ? 0755 : 0700) == 0
            && ::chmod(QFile::encodeName(runtimeDir).constData(), open ? 0777 : 0700) == 0;
    };

    OtherUser other;
    if (otherUserListens) {
        QVERIFY(openUp(true));
        // The callback binds and listens on the updater's socket path for the other user.
        QVERIFY(other.start([&]() {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
                && ::listen(fd, 4) == 0;
        }));
        // Closing the modes again leaves the other user's socket in place; the sender must still
        // refuse to treat its listener as an updater.
        QVERIFY(openUp(false));
        QVERIFY(QFileInfo::exists(name));
        QVERIFY(!SingleInstanceChecker::checkExistingInstance("#"));
        return;
    }
    SingleInstanceChecker checker(nullptr);
    QVERIFY(checker.isListening());
    QVERIFY(openUp(true));
    // The socket file itself is opened up too, so the other user's connect is not stopped by
    // permissions and only the peer check can refuse it.
    QVERIFY2(::chmod(path.constData(), 0777) == 0, qPrintable(name));
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(other.start([&]() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
            && ::write(fd, "#", 1) == 1;
    }));
    // 300 ms lets a wrongly accepted message arrive before the test asserts that none did.
    QTest::qWait(300);
    QCOMPARE(spy.count(), 0);
    QVERIFY(openUp(false));
    // The user's own updater still gets through.
    QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
    QVERIFY(spy.wait(2000));
    QCOMPARE(spy.at(0).at(0).toString(), QString("#"));
}

QTEST_GUILESS_MAIN(TestSingleInstanceChecker)
#include "tst_singleinstancechecker.moc"
