// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/configuration.h"
#include "config/updateinidata.h"
#include "testlib/testfiles.h"

#include <QtTest>

#include <unistd.h>

namespace {

} // namespace

// Tests UpdateIniData's static reads and writes of update.ini, which it finds under the app root
// that init points at a fresh temporary directory and cleanup resets. The [current] record holds
// version, dir and type of a session, and get accepts it only when all three are present and the
// dir passes the session-directory check, reporting a refused dir through an optional fourth
// output. modify writes that record and cleanup removes it, while the [installed] record written
// by setInstalled survives both, storing the text that channelSetting derives from [Channel].
// Every writing case also checks that the user's other sections are kept.
class TestUpdateIniData : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void filename();
    void get_data();
    void get();
    void nullOutputs();
    void modifyReplacesAndKeepsOtherSections();
    void cleanupRemovesOnlyTheRecord();
    void channelSetting_data();
    void channelSetting();
    void installedRecord_data();
    void installedRecord();
    void installedRecordOutlivesTheSession();

private:
    // The same file Configuration reads, because init points the app root at m_root.
    QString ini() const { return m_root->path() + "/update.ini"; }
    QTemporaryDir* m_root = nullptr;
};

void TestUpdateIniData::init()
{
    m_root = new QTemporaryDir;
    QVERIFY(m_root->isValid());
    Configuration::overrideAppRootPathForTesting(m_root->path());
}

void TestUpdateIniData::cleanup()
{
    Configuration::overrideAppRootPathForTesting(QString());
    delete m_root;
    m_root = nullptr;
}

void TestUpdateIniData::filename()
{
    QCOMPARE(UpdateIniData::filename(), m_root->path() + "/update.ini");
    // The path is absolute, so it does not depend on the working directory.
    QVERIFY(QFileInfo(UpdateIniData::filename()).isAbsolute());
}

// In a record, "@DIR" stands for a session directory (corvane_temp_31 of the
// user), "@FILE" for a plain file of that name, "@LINK" for a symbolic link to
// the session directory with a session directory's name, "@OTHER" for a
// directory of the user with another name, "@FOREIGN" for a session directory
// owned by another user, "@HOME" for the home directory and "@BASE" for the
// directory all of these are in. rejected is the
// path that get() reports as not a session directory ("" for none).
void TestUpdateIniData::get_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("rejected");

    // Without a file the record is invalid and no path is reported as rejected.
    QTest::newRow("no file") << QByteArray() << false << 0 << "" << "";
    QTest::newRow("valid") << QByteArray("[current]\nversion=1234\ndir=@DIR\ntype=client_linux_x86\n")
                           << true << 1234 << "client_linux_x86" << "";
    // A negative number is accepted: the version only has to parse.
    QTest::newRow("negative version") << QByteArray("[current]\nversion=-4\ndir=@DIR\ntype=t\n")
                                      << true << -4 << "t" << "";
    // A missing directory makes the record invalid without being reported as rejected.
    QTest::newRow("dir gone") << QByteArray("[current]\nversion=1234\ndir=@DIR/gone\ntype=t\n")
                              << false << 0 << "" << "";
    QTest::newRow("version abc") << QByteArray("[current]\nversion=abc\ndir=@DIR\ntype=t\n")
                                 << false << 0 << "" << "";
    QTest::newRow("version missing") << QByteArray("[current]\ndir=@DIR\ntype=t\n") << false << 0 << "" << "";
    QTest::newRow("version empty") << QByteArray("[current]\nversion=\ndir=@DIR\ntype=t\n") << false << 0 << ""
                                   << "";
    QTest::newRow("type empty") << QByteArray("[current]\nversion=1\ndir=@DIR\ntype=\n") << false << 0 << "" << "";
    QTest::newRow("type missing") << QByteArray("[current]\nversion=1\ndir=@DIR\n") << false << 0 << "" << "";
    QTest::newRow("dir empty") << QByteArray("[current]\nversion=1\ndir=\ntype=t\n") << false << 0 << "" << "";
    QTest::newRow("other section") << QByteArray("[update]\nversion=1\ndir=@DIR\ntype=t\n") << false << 0 << ""
                                   << "";
    // The section name is case-sensitive: "Current" is not read.
    QTest::newRow("section case matters") << QByteArray("[Current]\nversion=1\ndir=@DIR\ntype=t\n")
                                          << false << 0 << "" << "";
    // The engine empties and removes the record's directory: a record naming
    // anything the updater did not make must not be adopted.
    QTest::newRow("escape: dir is a plain file") << QByteArray("[current]\nversion=5\ndir=@FILE\ntype=t\n")
                                                 << false << 0 << "" << "@FILE";
    QTest::newRow("escape: home directory") << QByteArray("[current]\nversion=5\ndir=@HOME\ntype=t\n")
                                            << false << 0 << "" << "@HOME";
    QTest::newRow("escape: symbolic link to a session directory")
        << QByteArray("[current]\nversion=5\ndir=@LINK\ntype=t\n") << false << 0 << "" << "@LINK";
    QTest::newRow("escape: directory of another name") << QByteArray("[current]\nversion=5\ndir=@OTHER\ntype=t\n")
                                                       << false << 0 << "" << "@OTHER";
    // The part after the prefix must be digits only: a trailing letter is refused.
    QTest::newRow("escape: session name with a letter")
        << QByteArray("[current]\nversion=5\ndir=@BASE/corvane_temp_3x\ntype=t\n") << false << 0 << ""
        << "@BASE/corvane_temp_3x";
    // At least one digit is needed after the prefix.
    QTest::newRow("escape: session name without digits")
        << QByteArray("[current]\nversion=5\ndir=@BASE/corvane_temp_\ntype=t\n") << false << 0 << ""
        << "@BASE/corvane_temp_";
    QTest::newRow("escape: owned by another user") << QByteArray("[current]\nversion=5\ndir=@FOREIGN\ntype=t\n")
                                                   << false << 0 << "" << "@FOREIGN";
}

void TestUpdateIniData::get()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, valid);
    QFETCH(int, version);
    QFETCH(QString, type);
    QFETCH(QString, rejected);

    // One of each kind of place is built in base for every row, whether the row uses it or not.
    QTemporaryDir base;
    const QString session = base.path() + "/corvane_temp_31";
    QVERIFY(QDir().mkdir(session));
    const QString other = base.path() + "/other";
    QVERIFY(QDir().mkdir(other));
    QVERIFY(QDir().mkdir(base.path() + "/corvane_temp_3x"));
    QVERIFY(QDir().mkdir(base.path() + "/corvane_temp_"));
    QVERIFY(writeFile(base.path() + "/corvane_temp_40", "x"));
    // A link with a session name that leads to the real session directory.
    QVERIFY(QFile::link(session, base.path() + "/corvane_temp_41"));
    const QString foreign = base.path() + "/corvane_temp_42";
    QVERIFY(QDir().mkdir(foreign));
    // Only rows naming the foreign directory need root; the others run without it.
    if (content.contains("@FOREIGN")) {
        if (::geteuid() != 0)
            QSKIP("changing a directory's owner needs root");
        QVERIFY(::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0);
    }
    const QList<QPair<QByteArray, QString>> places = {
        {"@DIR", session},
        {"@FILE", base.path() + "/corvane_temp_40"},
        {"@LINK", base.path() + "/corvane_temp_41"},
        {"@OTHER", other},
        {"@FOREIGN", foreign},
        {"@HOME", QDir::homePath()},
        {"@BASE", base.path()},
    };
    // Each placeholder is replaced in both the file content and the expected rejected path, so
    // both refer to the same real place.
    for (const auto& place : places) {
        content.replace(place.first, place.second.toUtf8());
        rejected.replace(QString::fromLatin1(place.first), place.second);
    }
    // A null content means no file is written.
    if (!content.isNull())
        QVERIFY(writeFile(ini(), content));
    const QStringList before = QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);

    // Sentinels: an invalid record must leave every output as it was.
    int gotVersion = -99;
    QString gotType = "untouched";
    QString gotDir = "untouched";
    QString gotRejected;
    QCOMPARE(UpdateIniData::get(&gotVersion, &gotType, &gotDir, &gotRejected), valid);
    QCOMPARE(gotRejected, rejected);
    if (valid) {
        QCOMPARE(gotVersion, version);
        QCOMPARE(gotType, type);
        QCOMPARE(gotDir, session);
    } else {
        QCOMPARE(gotVersion, -99);
        QCOMPARE(gotType, QString("untouched"));
        QCOMPARE(gotDir, QString("untouched"));
    }
    // The same verdict without a caller that wants the rejected path.
    int ignored = 0;
    // With type and dir null and no rejected output, the verdict is still the same.
    QCOMPARE(UpdateIniData::get(&ignored, nullptr, nullptr), valid);
    // Reading never creates or changes the file, and touches no directory.
    QCOMPARE(readFile(ini()), content.isNull() ? QByteArray() : content);
    QCOMPARE(QFileInfo::exists(ini()), !content.isNull());
    // The base listing proves no record, even a refused one, led to removing or creating anything.
    QCOMPARE(QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), before);
    QVERIFY(QFileInfo(QDir::homePath()).isDir());
}

void TestUpdateIniData::nullOutputs()
{
    QTemporaryDir base;
    const QString session = base.path() + "/corvane_temp_8";
    QVERIFY(QDir().mkdir(session));
    // type is present but empty.
    QVERIFY(writeFile(ini(), "[current]\nversion=8\ndir=" + session.toUtf8() + "\ntype=\n"));
    int version = 0;
    QString dir;
    // The type is required even when the caller does not want it.
    QVERIFY(!UpdateIniData::get(&version, nullptr, &dir));

    QVERIFY(writeFile(ini(), "[current]\nversion=8\ndir=" + session.toUtf8() + "\ntype=t\n"));
    QVERIFY(UpdateIniData::get(&version, nullptr, &dir));
    QCOMPARE(version, 8);
    QCOMPARE(dir, session);
    // With all outputs null the record is still checked and reported valid.
    QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr));
}

void TestUpdateIniData::modifyReplacesAndKeepsOtherSections()
{
    QTemporaryDir base;
    const QString first = base.path() + "/corvane_temp_1";
    const QString second = base.path() + "/corvane_temp_2";
    QVERIFY(QDir().mkdir(first) && QDir().mkdir(second));
    QVERIFY(writeFile(ini(), "[update]\nproxy=http://proxy.example:3128\nstreams=3\n\n"
                             "[Channel]\nalpha=http://alpha.example/tree\nalphaRevno=12\n"));
    // The second call replaces the first record instead of adding to it.
    UpdateIniData::modify(100, first, "client_a");
    UpdateIniData::modify(200, second, "client_b");

    int version = 0;
    QString type, dir;
    QVERIFY2(UpdateIniData::get(&version, &type, &dir), qPrintable(readFile(ini())));
    QCOMPARE(version, 200);
    QCOMPARE(dir, second);
    QCOMPARE(type, QString("client_b"));

    QSettings settings(ini(), QSettings::IniFormat);
    QCOMPARE(settings.value("update/proxy").toString(), QString("http://proxy.example:3128"));
    QCOMPARE(settings.value("update/streams").toString(), QString("3"));
    QCOMPARE(settings.value("Channel/alpha").toString(), QString("http://alpha.example/tree"));
    QCOMPARE(settings.value("Channel/alphaRevno").toString(), QString("12"));
    settings.beginGroup("current");
    // Exactly version, dir and type in [current]: no key is left from the first record.
    QCOMPARE(settings.childKeys().size(), 3);
}

void TestUpdateIniData::cleanupRemovesOnlyTheRecord()
{
    QTemporaryDir session;
    QVERIFY(writeFile(ini(), "[update]\nstreams=3\n\n[Channel]\nbeta=true\n"));
    // modify accepts a directory of any name; only get applies the session check.
    UpdateIniData::modify(7, session.path(), "client_linux_x86");
    QVERIFY(readFile(ini()).contains("[current]"));
    UpdateIniData::cleanup();

    // After cleanup no record is found.
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
    const QByteArray text = readFile(ini());
    // The record's keys are gone from the text, not only from what get returns.
    QVERIFY2(!text.contains("current") && !text.contains("version"), text.constData());
    QSettings settings(ini(), QSettings::IniFormat);
    QCOMPARE(settings.childGroups(), QStringList() << "Channel" << "update");
    QCOMPARE(settings.value("update/streams").toString(), QString("3"));
    QCOMPARE(settings.value("Channel/beta").toString(), QString("true"));
    // The session directory itself is the engine's to remove.
    QVERIFY2(QFileInfo(session.path()).isDir(), qPrintable(session.path()));
    // Removing a record that is not there leaves the file as it is.
    UpdateIniData::cleanup();
    // Byte for byte the same as after the first cleanup.
    QCOMPARE(readFile(ini()), text);
}

// Every change a user makes to the channel gives another text; spellings of
// the same setting give the same one.
void TestUpdateIniData::channelSetting_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("channel");
    QTest::newRow("no file") << QByteArray() << "stable";
    QTest::newRow("no channel group") << QByteArray("[update]\nstreams=2\n") << "stable";
    QTest::newRow("beta false") << QByteArray("[Channel]\nbeta=FALSE\n") << "stable";
    QTest::newRow("beta 0") << QByteArray("[Channel]\nbeta=0\n") << "stable";
    QTest::newRow("beta 1") << QByteArray("[Channel]\nbeta=1\n") << "beta";
    QTest::newRow("beta yes") << QByteArray("[Channel]\nbeta=yes\n") << "beta";
    // alpha wins over beta, and the text carries its URL.
    QTest::newRow("alpha wins over beta") << QByteArray("[Channel]\nbeta=1\nalpha=http://a.example/t\n")
                                          << "alpha http://a.example/t";
    QTest::newRow("alpha pinned") << QByteArray("[Channel]\nalpha=http://a.example/t\nalphaRevno=12\n")
                                  << "alpha http://a.example/t 12";
    // A revision of 0 is left out, as if none were pinned.
    QTest::newRow("alpha pin 0 is no pin") << QByteArray("[Channel]\nalpha=http://a.example/t\nalphaRevno=0\n")
                                           << "alpha http://a.example/t";
    // The quotes are not part of the text and the comma is kept.
    QTest::newRow("alpha URL with a comma") << QByteArray("[Channel]\nalpha=\"http://a.example/x,y\"\n")
                                            << "alpha http://a.example/x,y";
}

void TestUpdateIniData::channelSetting()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, channel);
    if (!content.isNull())
        QVERIFY(writeFile(ini(), content));
    QCOMPARE(UpdateIniData::channelSetting(), channel);
}

void TestUpdateIniData::installedRecord_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("channel");
    QTest::newRow("none") << QByteArray("[update]\nstreams=2\n") << false << 0 << "";
    QTest::newRow("valid") << QByteArray("[installed]\nversion=12\nchannel=beta\n") << true << 12 << "beta";
    // Quoting keeps the comma inside one value.
    QTest::newRow("channel with a comma") << QByteArray("[installed]\nversion=3\nchannel=\"alpha http://a/x,y\"\n")
                                          << true << 3 << "alpha http://a/x,y";
    // A version that does not fully parse makes the record invalid.
    QTest::newRow("version not a number") << QByteArray("[installed]\nversion=12a\nchannel=beta\n") << false << 0 << "";
    QTest::newRow("no channel") << QByteArray("[installed]\nversion=12\n") << false << 0 << "";
}

void TestUpdateIniData::installedRecord()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, valid);
    QFETCH(int, version);
    QFETCH(QString, channel);
    QVERIFY(writeFile(ini(), content));
    // Sentinels: an invalid record must leave both outputs untouched.
    int gotVersion = -1;
    QString gotChannel = "untouched";
    QCOMPARE(UpdateIniData::getInstalled(&gotVersion, &gotChannel), valid);
    QCOMPARE(gotVersion, valid ? version : -1);
    QCOMPARE(gotChannel, valid ? channel : QString("untouched"));
}

// The record of the installed release is not part of a session: it stays
// when the session ends and keeps the user's settings.
void TestUpdateIniData::installedRecordOutlivesTheSession()
{
    QTemporaryDir session;
    QVERIFY(writeFile(ini(), "[update]\nstreams=3\n\n[Channel]\nalpha=http://a.example/x,y\n"));
    UpdateIniData::modify(7, session.path(), "client_linux_x86");
    // The second call replaces this one, so the record ends at 7.
    UpdateIniData::setInstalled(6, UpdateIniData::channelSetting());
    UpdateIniData::setInstalled(7, UpdateIniData::channelSetting());
    // cleanup removes only [current]; [installed] and the user's sections stay.
    UpdateIniData::cleanup();

    int version = 0;
    QString channel;
    QVERIFY2(UpdateIniData::getInstalled(&version, &channel), readFile(ini()).constData());
    QCOMPARE(version, 7);
    // The stored text equals what channelSetting gives now, so a later comparison with the setting
    // reports no change of channel.
    QCOMPARE(channel, UpdateIniData::channelSetting());
    QCOMPARE(channel, QString("alpha http://a.example/x,y"));
    QSettings settings(ini(), QSettings::IniFormat);
    // The file ends with exactly three sections: the two of the user and the installed record.
    QCOMPARE(settings.childGroups(), QStringList() << "Channel" << "installed" << "update");
    QCOMPARE(settings.value("update/streams").toString(), QString("3"));
}

QTEST_GUILESS_MAIN(TestUpdateIniData)
#include "tst_updateinidata.moc"
