// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/configuration.h"
#include "network/updatechecker.h"
#include "testlib/versionserviceprocess.h"
#include "testlib/testfiles.h"

#include <QApplication>
#include <QtTest>

#include <functional>

#include <unistd.h>

namespace {

// Exercises Configuration with Qt Test against a temporary application root: each case writes
// update.ini there, builds a Configuration and checks the fields and signals it leaves behind.
// init points the app root at a fresh QTemporaryDir and cleanup resets it, so every case sees only
// the files it writes. Command-line and query cases start a VersionServiceProcess on a loopback
// address and route the version query through ScriptedConfiguration, which counts how often the
// user would be asked to retry. Temp-directory cases set TMPDIR around the call under test and
// restore it before asserting, then check names, permissions and that existing entries were left
// alone.
const char ServiceAddress[] = "127.0.2.21";
// Three comma-separated entries, read by the rows below as stable, beta and alpha in that order:
// each is a number with an optional '#' and version text, so stable gives 100 and "3.0.1", beta
// 101 and "3.0.2-beta", alpha 102 with no text.
const QString ThreeChannels = "100#3.0.1,101#3.0.2-beta,102";

// Queries the real service; `answer` stands in for the user at the
// Retry/Abort box.
class ScriptedConfiguration : public Configuration
{
public:
    // Replaces the version query with UpdateChecker::query on the given host, passing a callback
    // that is called when the query fails and must decide whether to try again.
    ScriptedConfiguration()
    {
        setVersionQuery([this](const QString& host, QList<QPair<QString, QString> >* versions, QString* news) {
            return UpdateChecker::query(
                host,
                [this](const QString&) {
                    // Counted before answering, so a case can check how many times the question
                    // came up whatever the answer was.
                    ++asked;
                    // With no answer set the callback gives up, like pressing Abort.
                    return answer ? answer() : false;
                },
                versions, news);
        });
    }
    // Set by a case to stand in for the user; returning true means Retry.
    std::function<bool()> answer;
    // The command-line cases expect 0: their service is reachable, so a working query never asks.
    int asked = 0;
};

// A fresh session directory in tmp: an unpredictable name, never an old one.
bool isFreshSessionDir(const QString& path, const QString& tmp)
{
    // The escaped absolute tmp path is anchored at the start, then the session prefix and exactly
    // six letters or digits: a suffix "a1B2z9" matches, a numbered suffix "7" does not.
    const QRegularExpression name("^" + QRegularExpression::escape(QDir(tmp).absolutePath())
                                  + "/corvane_temp_[A-Za-z0-9]{6}$");
    // The name alone is not enough: isSessionDirectory must also accept the path, which the
    // foreign-directory case shows it does not for a symbolic link with a matching name.
    return name.match(path).hasMatch() && Configuration::isSessionDirectory(path);
}

} // namespace

// Each slot ending in _data fills the table that its partner slot reads with QFETCH, once per row;
// init and cleanup run around every row.
class TestConfiguration : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void staticFacts();
    void specialFileName_data();
    void specialFileName();
    void channel_data();
    void channel();
    void proxyAndStreams_data();
    void proxyAndStreams();
    void serverHost_data();
    void serverHost();
    void commandLine_data();
    void commandLine();
    void olderThanInstalledRefused_data();
    void olderThanInstalledRefused();
    void queryRetryAndAbort_data();
    void queryRetryAndAbort();
    void createTempDir_data();
    void createTempDir();
    void tempDirFailures_data();
    void tempDirFailures();
    void initalizeStartAdoptsPreviousDir_data();
    void initalizeStartAdoptsPreviousDir();
    void initalizeStartRefusesForeignDir_data();
    void initalizeStartRefusesForeignDir();
    void sessionDirectoryIsPrivate();

private:
    // The update.ini that Configuration reads, since init overrides the app root with m_root.
    QString iniPath() const { return m_root->path() + "/update.ini"; }

    // Owned by the fixture: created in init and deleted in cleanup for each case.
    QTemporaryDir* m_root = nullptr;
};

void TestConfiguration::init()
{
    m_root = new QTemporaryDir;
    QVERIFY(m_root->isValid());
    // From here on every Configuration lookup of the app root returns this directory.
    Configuration::overrideAppRootPathForTesting(m_root->path());
}

void TestConfiguration::cleanup()
{
    // The override is cleared before the directory is deleted, so no later case resolves paths
    // into a removed directory.
    Configuration::overrideAppRootPathForTesting(QString());
    // Deleting the QTemporaryDir removes it together with any update.ini the case wrote.
    delete m_root;
    m_root = nullptr;
}

void TestConfiguration::staticFacts()
{
    QCOMPARE(Configuration::getAppRootPath(), m_root->path());
    // An empty override falls back to the application's own directory.
    Configuration::overrideAppRootPathForTesting(QString());
    QCOMPARE(Configuration::getAppRootPath(), QCoreApplication::applicationDirPath());

    QCOMPARE(Configuration::getUpdateType(), QString("client_linux_x86"));
    QCOMPARE(Configuration::getClientBinaryName(), QString("cvxclient_runscript.sh"));
    QCOMPARE(Configuration::getSpecialFileNames(),
             QStringList() << "update" << "libQtCore.so.4" << "libQtGui.so.4" << "libQtNetwork.so.4"
                           << "libqgif.so" << "libqjpeg.so" << "libqtaccessiblewidgets.so");
    QCOMPARE(Configuration::getSpecialFileRenamePrefix(), QString("_old_"));
    // The same address on two calls shows the prefix is returned by reference to one shared
    // string.
    QCOMPARE(&Configuration::getSpecialFileRenamePrefix(), &Configuration::getSpecialFileRenamePrefix());

    // A caller changing its copy does not change the next one.
    QStringList names = Configuration::getSpecialFileNames();
    names.clear();
    QCOMPARE(Configuration::getSpecialFileNames().size(), 7);

    // A default-built object starts at zero, the stable channel and empty strings, and has no
    // parent.
    Configuration fresh;
    QCOMPARE(fresh.m_unattended, 0);
    QCOMPARE(int(fresh.m_updateChannel), int(StableChannel));
    QCOMPARE(fresh.m_clientVersion, 0);
    QCOMPARE(fresh.m_downloadStreams, 0);
    QVERIFY(fresh.m_clientType.isEmpty() && fresh.m_tempDir.isEmpty() && fresh.m_proxy.isEmpty());
    QVERIFY(fresh.parent() == nullptr);
}

void TestConfiguration::specialFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("special");
    // Every listed name becomes its own row, named after the file, expected to be special.
    for (const QString& name : Configuration::getSpecialFileNames())
        QTest::newRow(qPrintable(name)) << name << true;
    // Matching is exact and case-sensitive on the whole name: a capital letter, a further version
    // suffix, the "_old_" backup name, a path with a directory and the empty string all fail.
    QTest::newRow("other case") << "Update" << false;
    QTest::newRow("further version suffix") << "libQtCore.so.4.8" << false;
    QTest::newRow("backup name") << "_old_update" << false;
    QTest::newRow("in a directory") << "imageformats/libqjpeg.so" << false;
    QTest::newRow("empty") << "" << false;
}

void TestConfiguration::specialFileName()
{
    QFETCH(QString, name);
    QFETCH(bool, special);
    Configuration configuration;
    QCOMPARE(configuration.isSpecialFileName(name), special);
}

void TestConfiguration::channel_data()
{
    // Rows show how [Channel] picks the channel: a non-empty alpha key wins over beta, alphaRevno
    // counts only under alpha and reads as 0 when not a number, and beta is read as a boolean in
    // which "FALSE", "0" and empty mean stable.
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("version");

    QTest::newRow("no file") << QByteArray() << int(StableChannel) << 0;
    QTest::newRow("empty section") << QByteArray("[Channel]\n") << int(StableChannel) << 0;
    QTest::newRow("beta 1") << QByteArray("[Channel]\nbeta=1\n") << int(BetaChannel) << 0;
    QTest::newRow("beta yes") << QByteArray("[Channel]\nbeta=yes\n") << int(BetaChannel) << 0;
    QTest::newRow("beta true") << QByteArray("[Channel]\nbeta=true\n") << int(BetaChannel) << 0;
    QTest::newRow("beta FALSE") << QByteArray("[Channel]\nbeta=FALSE\n") << int(StableChannel) << 0;
    QTest::newRow("beta 0") << QByteArray("[Channel]\nbeta=0\n") << int(StableChannel) << 0;
    QTest::newRow("beta empty") << QByteArray("[Channel]\nbeta=\n") << int(StableChannel) << 0;
    // Written unquoted, "0,0" still selects the beta channel.
    QTest::newRow("beta with comma") << QByteArray("[Channel]\nbeta=0,0\n") << int(BetaChannel) << 0;
    QTest::newRow("beta in another section") << QByteArray("[update]\nbeta=1\n") << int(StableChannel) << 0;
    // Keys are case-sensitive: "Beta" is not read.
    QTest::newRow("key case matters") << QByteArray("[Channel]\nBeta=1\n") << int(StableChannel) << 0;
    QTest::newRow("alpha wins over beta")
        << QByteArray("[Channel]\nalpha=http://alpha.example/tree\nbeta=true\n") << int(AlphaChannel) << 0;
    QTest::newRow("alpha pinned")
        << QByteArray("[Channel]\nalpha=http://alpha.example/tree\nalphaRevno=4711\n") << int(AlphaChannel) << 4711;
    QTest::newRow("alpha revno not a number")
        << QByteArray("[Channel]\nalpha=http://alpha.example/tree\nalphaRevno=abc\n") << int(AlphaChannel) << 0;
    // The quotes keep the comma inside one value, so the URL is read whole and the revision 9 is
    // still taken.
    QTest::newRow("alpha url with comma")
        << QByteArray("[Channel]\nalpha=\"http://a.example/x,y\"\nalphaRevno=9\n") << int(AlphaChannel) << 9;
    QTest::newRow("revno without alpha ignored")
        << QByteArray("[Channel]\nalphaRevno=4711\nbeta=1\n") << int(BetaChannel) << 0;
    // An empty alpha URL counts as no alpha, and its revision is dropped with it.
    QTest::newRow("alpha empty") << QByteArray("[Channel]\nalpha=\nalphaRevno=5\n") << int(StableChannel) << 0;
}

void TestConfiguration::channel()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, channel);
    QFETCH(int, version);
    // A null array means no update.ini at all, unlike the row with only an empty section.
    if (!ini.isNull())
        QVERIFY(writeFile(iniPath(), ini));
    Configuration configuration;
    configuration.m_clientVersion = 99; // a stale value must be replaced
    // Called for its effect on m_updateChannel and m_clientVersion; the revision is written even
    // when it is 0.
    configuration.getUpdateChannel();
    QCOMPARE(int(configuration.m_updateChannel), channel);
    QCOMPARE(configuration.m_clientVersion, version);
}

// Only the [update] section counts; a streams value below 1 or not a number reads as 0, and proxy
// is kept as written, comma included.
void TestConfiguration::proxyAndStreams_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("proxy");
    // 0: no cap of update.ini's own, the mirrors' connections decide.
    QTest::addColumn<int>("streams");

    QTest::newRow("no file") << QByteArray() << "" << 0;
    QTest::newRow("streams 0") << QByteArray("[update]\nstreams=0\n") << "" << 0;
    QTest::newRow("streams -3") << QByteArray("[update]\nstreams=-3\n") << "" << 0;
    QTest::newRow("streams word") << QByteArray("[update]\nstreams=many\n") << "" << 0;
    QTest::newRow("streams 1") << QByteArray("[update]\nstreams=1\n") << "" << 1;
    QTest::newRow("streams 20") << QByteArray("[update]\nstreams=20\n") << "" << 20;
    QTest::newRow("proxy") << QByteArray("[update]\nproxy=http://proxy.example:8080\n")
                           << "http://proxy.example:8080" << 0;
    QTest::newRow("proxy with comma") << QByteArray("[update]\nproxy=a,b\n") << "a,b" << 0;
    QTest::newRow("other section") << QByteArray("[Channel]\nproxy=x\nstreams=3\n") << "" << 0;
}

void TestConfiguration::proxyAndStreams()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, proxy);
    QFETCH(int, streams);
    if (!ini.isNull())
        QVERIFY(writeFile(iniPath(), ini));
    Configuration configuration;
    // Fills m_proxy and m_downloadStreams from update.ini; the return value is not checked here.
    configuration.getProxyAndDownloadConcurrency();
    QCOMPARE(configuration.m_proxy, proxy);
    QCOMPARE(configuration.m_downloadStreams, streams);
}

void TestConfiguration::serverHost_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("host");
    // The built-in host is expected when there is no file, the value is empty or the key sits in
    // another section.
    const QString fallback = Configuration::getDefaultUpdateServerHost();
    QTest::newRow("no file") << QByteArray() << fallback;
    QTest::newRow("empty") << QByteArray("[update]\nserver=\n") << fallback;
    QTest::newRow("address") << QByteArray("[update]\nserver=127.0.0.5\n") << "127.0.0.5";
    QTest::newRow("name") << QByteArray("[update]\nserver=updates.corvane.example\n") << "updates.corvane.example";
    QTest::newRow("other section") << QByteArray("[Channel]\nserver=127.0.0.5\n") << fallback;
}

void TestConfiguration::serverHost()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, host);
    QVERIFY(Configuration::getDefaultUpdateServerHost().endsWith(".example"));
    if (!ini.isNull())
        QVERIFY(writeFile(iniPath(), ini));
    // A static lookup: it reads update.ini from the overridden root without any Configuration
    // object.
    QCOMPARE(Configuration::getUpdateServerHost(), host);
}

void TestConfiguration::commandLine_data()
{
    // args begins with the program name; reply is the version list the service sends; queried says
    // whether the service must receive requests; fatal is the expected fatalError text, with %INI%
    // for the path of update.ini.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("channelIni");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("versionText");
    QTest::addColumn<QString>("news");
    QTest::addColumn<int>("unattended");
    QTest::addColumn<bool>("queried");
    QTest::addColumn<QString>("fatal");

    const QString p = "update";
    const QString t = "client_linux_x86";
    const QString news = "Fresh <b>news</b>";
    const QByteArray stable;
    // With no arguments the service is queried and the stable entry gives 100, "3.0.1" and the
    // news.
    QTest::newRow("no arguments") << QStringList{p} << stable << ThreeChannels
        << true << t << 100 << "3.0.1" << news << 0 << true << "";
    // A type and a version are taken as given and the service is not asked, so version text and
    // news stay empty.
    QTest::newRow("type and version") << QStringList{p, "client_linux_x86", "1234"} << stable << ThreeChannels
        << true << t << 1234 << "" << "" << 0 << false << "";
    QTest::newRow("own type") << QStringList{p, "client_other", "77"} << stable << ThreeChannels
        << true << "client_other" << 77 << "" << "" << 0 << false << "";
    // "#" stands for no version text, which lets the sixth argument still carry the news.
    QTest::newRow("nouser full with placeholder") << QStringList{p, "--nouser", t, "1234", "#", "Some news"}
        << stable << ThreeChannels << true << t << 1234 << "" << "Some news" << 1 << false << "";
    QTest::newRow("nouser with version text") << QStringList{p, "--nouser", t, "1234", "3.5"}
        << stable << ThreeChannels << true << t << 1234 << "3.5" << "" << 1 << false << "";
    QTest::newRow("nouser alone") << QStringList{p, "--nouser"} << stable << ThreeChannels
        << true << t << 100 << "3.0.1" << news << 1 << true << "";
    // A lone argument after --nouser is ignored like any unhandled count, so the default type is
    // kept and the service is queried.
    QTest::newRow("nouser and one ignored") << QStringList{p, "--nouser", "client_other"} << stable << ThreeChannels
        << true << t << 100 << "3.0.1" << news << 1 << true << "";
    // Only the first six entries are read; "extra" and "more" change nothing.
    QTest::newRow("arguments after the sixth ignored")
        << QStringList{p, "--nouser", t, "55", "v", "n", "extra", "more"} << stable << ThreeChannels
        << true << t << 55 << "v" << "n" << 1 << false << "";
    QTest::newRow("one argument") << QStringList{p, "client_other"} << stable << ThreeChannels
        << true << t << 100 << "3.0.1" << news << 0 << true << "";
    QTest::newRow("three arguments") << QStringList{p, "client_other", "5", "x"} << stable << ThreeChannels
        << true << t << 100 << "3.0.1" << news << 0 << true << "";
    // --nouser counts only as the first argument; here it is read as the version and rejected,
    // while the type before it has already been stored.
    QTest::newRow("nouser not first") << QStringList{p, "client_other", "--nouser"} << stable << ThreeChannels
        << false << "client_other" << 0 << "" << "" << 0 << false << "Invalid version nr (--nouser)";
    QTest::newRow("invalid version") << QStringList{p, t, "12a"} << stable << ThreeChannels
        << false << t << 0 << "" << "" << 0 << false << "Invalid version nr (12a)";
    QTest::newRow("nouser invalid version") << QStringList{p, "--nouser", t, "x1", "#", "n"} << stable << ThreeChannels
        << false << t << 0 << "" << "" << 0 << false << "Invalid version nr (x1)";
    QTest::newRow("beta channel") << QStringList{p} << QByteArray("[Channel]\nbeta=yes\n") << ThreeChannels
        << true << t << 101 << "3.0.2-beta" << news << 0 << true << "";
    // The alpha entry has no '#', so the version is 102 with empty text.
    QTest::newRow("alpha channel queried") << QStringList{p} << QByteArray("[Channel]\nalpha=http://a.example\n")
        << ThreeChannels << true << t << 102 << "" << news << 0 << true << "";
    // A pinned alpha revision replaces the version argument, even one that does not parse, and the
    // service is not asked.
    QTest::newRow("alpha pinned ignores version argument") << QStringList{p, t, "abc"}
        << QByteArray("[Channel]\nalpha=http://a.example\nalphaRevno=4711\n") << ThreeChannels
        << true << t << 4711 << "" << "" << 0 << false << "";
    QTest::newRow("alpha pinned no query") << QStringList{p, "--nouser"}
        << QByteArray("[Channel]\nalpha=http://a.example\nalphaRevno=4711\n") << ThreeChannels
        << true << t << 4711 << "" << "" << 1 << false << "";
    // The version list is refused when its chosen entry does not parse, yet the news from the same
    // reply is still stored.
    QTest::newRow("server version invalid") << QStringList{p} << stable << "1x2#a,101"
        << false << t << 0 << "" << news << 0 << true << "Update server returned invalid version nr (1x2)";
    // The beta channel is asked for but the reply has only a stable entry, so the run fails with a
    // message naming the server and the ini path.
    QTest::newRow("no entry for channel") << QStringList{p, "--nouser"} << QByteArray("[Channel]\nbeta=1\n")
        << "100#3.0.1" << false << t << 0 << "" << news << 0 << true
        << QString("The version list of update server %1 has no entry for the beta channel.\n"
                   "Ask the publisher to announce a release on it, or change the channel in [Channel] of %INI%.")
               .arg(ServiceAddress);
    // The two leading commas leave the stable slot empty, which counts as no entry.
    QTest::newRow("empty entry for channel") << QStringList{p} << stable << ",,102#x"
        << false << t << 0 << "" << news << 0 << true
        << QString("The version list of update server %1 has no entry for the stable channel.\n"
                   "Ask the publisher to announce a release on it, or change the channel in [Channel] of %INI%.")
               .arg(ServiceAddress);
}

void TestConfiguration::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, channelIni);
    QFETCH(QString, reply);
    QFETCH(bool, ok);
    QFETCH(QString, type);
    QFETCH(int, version);
    QFETCH(QString, versionText);
    QFETCH(QString, news);
    QFETCH(int, unattended);
    QFETCH(bool, queried);
    QFETCH(QString, fatal);

    // Started for every row, including those that must not query it, so the request count below
    // proves no query was sent.
    VersionServiceProcess service(ServiceAddress);
    QVERIFY2(service.start(QStringList() << "--versions" << reply << "--news" << "Fresh <b>news</b>"),
             "versionservice did not start");
    // The server key sends Configuration to the local service; any channel section is appended
    // after it.
    QVERIFY(writeFile(iniPath(), "[update]\nserver=" + QByteArray(ServiceAddress) + "\n" + channelIni));

    ScriptedConfiguration configuration;
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    QCOMPARE(configuration.parseCommandLineOptions(args), ok);
    QCOMPARE(configuration.m_clientType, type);
    QCOMPARE(configuration.m_clientVersion, version);
    QCOMPARE(configuration.m_versionText, versionText);
    QCOMPARE(configuration.m_newsText, news);
    QCOMPARE(configuration.m_unattended, unattended);
    // The service answers in every row, so the retry question never comes up.
    QCOMPARE(configuration.asked, 0);
    if (fatal.isEmpty()) {
        QCOMPARE(fatalSpy.count(), 0);
    } else {
        QCOMPARE(fatalSpy.count(), 1);
        // The placeholder is replaced with the actual path, since the message names the file the
        // user would edit.
        QCOMPARE(fatalSpy.at(0).at(0).toString(), QString(fatal).replace("%INI%", iniPath()));
    }
    // A queried row expects exactly these two requests in this order; any other row expects none.
    const QStringList requests = queried ? QStringList{"17384 3300", "17384 2a00"} : QStringList();
    QCOMPARE(service.settledDatagrams(), requests);
}

// A target below the installed release is refused unless the channel changed
// since it was installed. The targets come from the command line here; the
// version service's reply takes the same path (the end-to-end tests).
void TestConfiguration::olderThanInstalledRefused_data()
{
    QTest::addColumn<QByteArray>("updateIni");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ok");

    const QString t = "client_linux_x86";
    // The installed record holds version 2 on the stable channel; its channel text is compared
    // with the current [Channel] setting.
    const QByteArray stable2 = "[installed]\nversion=2\nchannel=stable\n";
    QTest::newRow("nothing recorded") << QByteArray() << QStringList{"update", t, "1"} << true;
    QTest::newRow("older") << stable2 << QStringList{"update", t, "1"} << false;
    QTest::newRow("older, unattended") << stable2 << QStringList{"update", "--nouser", t, "1"} << false;
    QTest::newRow("the same") << stable2 << QStringList{"update", t, "2"} << true;
    QTest::newRow("newer") << stable2 << QStringList{"update", t, "3"} << true;
    // The channel differs from the recorded one, so going back to 1 is allowed.
    QTest::newRow("channel changed to beta") << stable2 + "[Channel]\nbeta=1\n" << QStringList{"update", t, "1"}
                                             << true;
    // "TRUE" and the recorded "beta" are the same setting, so the channel did not change and
    // version 1 is refused.
    QTest::newRow("beta spelled otherwise")
        << QByteArray("[installed]\nversion=2\nchannel=beta\n[Channel]\nbeta=TRUE\n") << QStringList{"update", t, "1"}
        << false;
    QTest::newRow("beta left for stable")
        << QByteArray("[installed]\nversion=2\nchannel=beta\n[Channel]\nbeta=0\n") << QStringList{"update", t, "1"}
        << true;
    // A pin of 39 gives another channel text than the recorded one ending in 40, so the lower
    // version is allowed.
    QTest::newRow("alpha pin lowered") << QByteArray("[installed]\nversion=40\nchannel=alpha http://a.example 40\n"
                                                     "[Channel]\nalpha=http://a.example\nalphaRevno=39\n")
                                       << QStringList{"update"} << true;
    // The pin 40 replaces the argument 3 and equals the installed version, so nothing older is
    // asked for.
    QTest::newRow("alpha pin kept, older argument ignored")
        << QByteArray("[installed]\nversion=40\nchannel=alpha http://a.example 40\n"
                      "[Channel]\nalpha=http://a.example\nalphaRevno=40\n") << QStringList{"update", t, "3"} << true;
    // A version that does not parse makes the record unusable, and then nothing is refused.
    QTest::newRow("record unreadable") << QByteArray("[installed]\nversion=two\nchannel=stable\n")
                                       << QStringList{"update", t, "1"} << true;
}

void TestConfiguration::olderThanInstalledRefused()
{
    QFETCH(QByteArray, updateIni);
    QFETCH(QStringList, args);
    QFETCH(bool, ok);
    if (!updateIni.isNull())
        QVERIFY(writeFile(iniPath(), updateIni));
    // Taken before parsing: accepting or refusing must leave update.ini byte for byte unchanged,
    // checked at the end.
    const QByteArray before = readFile(iniPath());

    ScriptedConfiguration configuration;
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    QSignalSpy messageSpy(&configuration, &Configuration::message);
    QCOMPARE(configuration.parseCommandLineOptions(args), ok);
    QCOMPARE(configuration.asked, 0);
    // A refusal fires exactly one fatalError and returns false; an accepted row fires none.
    QCOMPARE(fatalSpy.count(), ok ? 0 : 1);
    if (!ok) {
        const QString text = fatalSpy.at(0).at(0).toString();
        QCOMPARE(text, QString("Refusing to install version 1: version 2 is installed, and a release is never "
                               "replaced by an older one. To go back on purpose, change the update channel in "
                               "update.ini."));
        // Also in the log, where an unattended run leaves its traces.
        QCOMPARE(messageSpy.count(), 1);
        QCOMPARE(messageSpy.at(0).at(0).toString(), text);
    }
    QCOMPARE(readFile(iniPath()), before);
}

// A failed attempt asks the user; Retry repeats the query, Abort gives up.
void TestConfiguration::queryRetryAndAbort_data()
{
    QTest::addColumn<bool>("retry");
    QTest::newRow("abort") << false;
    QTest::newRow("retry") << true;
}

void TestConfiguration::queryRetryAndAbort()
{
    QFETCH(bool, retry);
    // An address of its own, apart from ServiceAddress.
    VersionServiceProcess service("127.0.2.22");
    // Started without a version list, so the first query fails and the question is asked.
    QVERIFY(service.start(QStringList() << "--no-versions"));
    QVERIFY(writeFile(iniPath(), "[update]\nserver=127.0.2.22\n"));

    ScriptedConfiguration configuration;
    // Retry restarts the service with ThreeChannels; a failed restart makes the callback return
    // false, which gives up.
    configuration.answer = [&]() {
        if (!retry)
            return false;
        // The service comes back before the user presses Retry.
        return service.start(QStringList() << "--versions" << ThreeChannels << "--news" << "later");
    };
    QString news = "unchanged";
    // news is an in-out argument: it keeps "unchanged" unless a query succeeds.
    const QPair<QString, QString> result = configuration.getLatestClientVersion(BetaChannel, news);
    // Exactly one question either way: after Retry the second query succeeds and no further
    // question follows.
    QCOMPARE(configuration.asked, 1);
    if (retry) {
        // The beta entry of ThreeChannels: number 101 and text "3.0.2-beta".
        QCOMPARE(result, qMakePair(QString("101"), QString("3.0.2-beta")));
        QCOMPARE(news, QString("later"));
    } else {
        QVERIFY(result.first.isNull() && result.second.isNull());
        // Abort returns a pair of null strings and leaves news as it was.
        QCOMPARE(news, QString("unchanged"));
    }
}

void TestConfiguration::createTempDir_data()
{
    QTest::addColumn<QStringList>("existingDirs");
    QTest::addColumn<QStringList>("existingFiles");

    QStringList allOldNames;
    // The numbered names 0 to 999.
    for (int i = 0; i < 1000; ++i)
        allOldNames << QString("corvane_temp_%1").arg(i);
    QTest::newRow("empty") << QStringList() << QStringList();
    QTest::newRow("0 and 1 taken") << QStringList{"corvane_temp_0", "corvane_temp_1"} << QStringList();
    QTest::newRow("file is never reused") << QStringList() << QStringList{"corvane_temp_0"};
    // Once enough to stop every run.
    QTest::newRow("every old name taken") << allOldNames << QStringList();
}

void TestConfiguration::createTempDir()
{
    QFETCH(QStringList, existingDirs);
    QFETCH(QStringList, existingFiles);

    QTemporaryDir tmp;
    for (const QString& dir : existingDirs)
        QVERIFY(QDir(tmp.path()).mkdir(dir));
    for (const QString& file : existingFiles)
        QVERIFY(writeFile(tmp.path() + "/" + file, "x"));
    // QDir::tempPath reads TMPDIR on Unix, so setting it sends the new directory into tmp.
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    Configuration configuration;
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    const bool ok = configuration.createTempDir();
    const QString first = configuration.m_tempDir;
    // A second call on the same object must make another fresh directory, not reuse the first.
    const bool again = configuration.createTempDir();
    // Restored before any check, because a failing QVERIFY returns at once and would leave TMPDIR
    // changed for later cases.
    qputenv("TMPDIR", oldTmp);

    QVERIFY(ok && again);
    QCOMPARE(fatalSpy.count(), 0);
    QVERIFY2(isFreshSessionDir(first, tmp.path()), qPrintable(first));
    QVERIFY2(isFreshSessionDir(configuration.m_tempDir, tmp.path()), qPrintable(configuration.m_tempDir));
    QVERIFY(first != configuration.m_tempDir);
    // Creating the directory puts nothing in it.
    QVERIFY(QDir(first).isEmpty());
    // The existing directories stay empty: none of them was taken over for the session.
    for (const QString& dir : existingDirs)
        QVERIFY2(QDir(tmp.path() + "/" + dir).isEmpty(), qPrintable(dir));
    // A plain file with an old session name is left in place and never replaced by a directory.
    for (const QString& file : existingFiles)
        QVERIFY2(QFileInfo(tmp.path() + "/" + file).isFile(), qPrintable(file));
}

void TestConfiguration::tempDirFailures_data()
{
    QTest::addColumn<bool>("tmpIsFile");
    QTest::addColumn<QString>("fatal");
    // Every candidate below a plain file fails to be created.
    QTest::newRow("temporary path is a file") << true << "Unable to create temp directory.";
    // The class library reports a temporary path that does not exist as empty.
    QTest::newRow("temporary path missing") << false << "Unable to get temp directory.";
}

void TestConfiguration::tempDirFailures()
{
    QFETCH(bool, tmpIsFile);
    QFETCH(QString, fatal);
    QTemporaryDir tmp;
    // Two levels below tmp that do not exist, used unless the row asks for a plain file.
    QString tmpPath = tmp.path() + "/missing/dir";
    if (tmpIsFile) {
        tmpPath = tmp.path() + "/plainfile";
        QVERIFY(writeFile(tmpPath, "x"));
    }
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmpPath.toLocal8Bit());
    Configuration configuration;
    // A sentinel: a failed call must leave the earlier value in place.
    configuration.m_tempDir = "before";
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    const bool ok = configuration.createTempDir();
    qputenv("TMPDIR", oldTmp);

    QVERIFY(!ok);
    QCOMPARE(configuration.m_tempDir, QString("before"));
    QCOMPARE(fatalSpy.count(), 1);
    QCOMPARE(fatalSpy.at(0).at(0).toString(), fatal);
    QCOMPARE(QFileInfo(tmpPath).isFile(), tmpIsFile);
    // Nothing is created: the missing path stays missing, and only the plain file is in tmp.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             tmpIsFile ? QStringList{"plainfile"} : QStringList());
}

void TestConfiguration::initalizeStartAdoptsPreviousDir_data()
{
    QTest::addColumn<QString>("name");
    // An interrupted session of an installed updater still resumes.
    QTest::newRow("named by an earlier updater") << "corvane_temp_7";
    QTest::newRow("random name") << "corvane_temp_a1B2z9";
}

void TestConfiguration::initalizeStartAdoptsPreviousDir()
{
    QFETCH(QString, name);
    QTemporaryDir tmp;
    // The previous directory lives apart from TMPDIR, so adopting it does not depend on where new
    // ones are made.
    QTemporaryDir earlier;
    const QString previous = earlier.path() + "/" + name;
    QVERIFY(QDir().mkdir(previous));
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    Configuration configuration;
    QSignalSpy messageSpy(&configuration, &Configuration::message);
    // A path that passes the session check becomes m_tempDir as given.
    const bool adopted = configuration.initalizeStart(previous);
    const QString adoptedDir = configuration.m_tempDir;
    // An empty previous path makes a fresh directory in TMPDIR instead.
    const bool created = configuration.initalizeStart(QString());
    qputenv("TMPDIR", oldTmp);

    QVERIFY(adopted);
    QCOMPARE(adoptedDir, previous);
    QVERIFY(created);
    QVERIFY2(isFreshSessionDir(configuration.m_tempDir, tmp.path()), qPrintable(configuration.m_tempDir));
    // Neither call posts a message, unlike a refused directory.
    QCOMPARE(messageSpy.count(), 0);
}

// The previous directory comes from a file others can edit and is emptied and
// removed at the end of the session: only a session directory is adopted.
void TestConfiguration::initalizeStartRefusesForeignDir_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("home directory") << "home";
    QTest::newRow("symbolic link to a session directory") << "link";
    QTest::newRow("directory of another name") << "other";
    QTest::newRow("session name with a letter") << "letter";
    QTest::newRow("plain file with a session name") << "file";
    QTest::newRow("session directory of another user") << "foreign";
}

void TestConfiguration::initalizeStartRefusesForeignDir()
{
    QFETCH(QString, kind);
    QTemporaryDir tmp;
    QTemporaryDir earlier;
    const QString session = earlier.path() + "/corvane_temp_3";
    QVERIFY(QDir().mkdir(session));
    // A file in the real session directory shows that following the symbolic link to it removes
    // nothing.
    writeFile(session + "/keep", "k");
    QString previous;
    if (kind == "home") {
        previous = QDir::homePath();
    } else if (kind == "link") {
        previous = earlier.path() + "/corvane_temp_4";
        QVERIFY(QFile::link(session, previous));
    } else if (kind == "other") {
        previous = earlier.path() + "/other";
        QVERIFY(QDir().mkdir(previous));
    } else if (kind == "letter") {
        previous = earlier.path() + "/corvane_temp_4a";
        QVERIFY(QDir().mkdir(previous));
    } else if (kind == "file") {
        previous = earlier.path() + "/corvane_temp_5";
        writeFile(previous, "x");
    } else {
        // Only root can give the directory another owner, so the row is skipped otherwise.
        if (::geteuid() != 0)
            QSKIP("changing a directory's owner needs root");
        previous = earlier.path() + "/corvane_temp_6";
        QVERIFY(QDir().mkdir(previous));
        // Another user and group id, so the directory no longer belongs to the user running the
        // test.
        QVERIFY(::chown(QFile::encodeName(previous).constData(), 65534, 65534) == 0);
    }
    // Each prepared path must already fail the session check, or the row would test nothing.
    QVERIFY(!Configuration::isSessionDirectory(previous));
    // QDir::System makes special entries such as a symbolic link part of the snapshot, so any
    // removal or addition in the parent shows up.
    const QStringList before = QDir(earlier.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);

    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    Configuration configuration;
    QSignalSpy messageSpy(&configuration, &Configuration::message);
    // A refused previous directory does not fail the start: a fresh one is made in TMPDIR instead.
    const bool ok = configuration.initalizeStart(previous);
    qputenv("TMPDIR", oldTmp);

    QVERIFY(ok);
    QVERIFY2(isFreshSessionDir(configuration.m_tempDir, tmp.path()), qPrintable(configuration.m_tempDir));
    // Exactly one message, naming the refused path.
    QCOMPARE(messageSpy.count(), 1);
    QVERIFY2(messageSpy.at(0).at(0).toString().contains(previous), qPrintable(messageSpy.at(0).at(0).toString()));
    // The parent of the refused path is as before: nothing in it was created or removed.
    QCOMPARE(QDir(earlier.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), before);
    QVERIFY(QFileInfo::exists(session + "/keep"));
}

void TestConfiguration::sessionDirectoryIsPrivate()
{
    QTemporaryDir tmp;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    Configuration configuration;
    const bool ok = configuration.createTempDir();
    qputenv("TMPDIR", oldTmp);
    QVERIFY(ok);
    // Another user must not read the downloads or plant files in them.
    QCOMPARE(QFileInfo(configuration.m_tempDir).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser
                                                                  | QFileDevice::ExeUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A freshly created directory also passes the same check that decides adoption.
    QVERIFY(Configuration::isSessionDirectory(configuration.m_tempDir));
}

QTEST_MAIN(TestConfiguration)
#include "tst_configuration.moc"
