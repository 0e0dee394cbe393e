// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/configuration.h"
#include "config/settingstext.h"
#include "config/taskcontext.h"
#include "download/checksignaturetaskspecification.h"
#include "download/tomcryptutil.h"
#include "engine/makedownloadreplacelisttaskspecification.h"
#include "fileops/zstdpatch.h"
#include "release/patchindex.h"
#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const QString IniName = QStringLiteral("client_linux_x86.ini");

// zlib's own gzip reader, independent of the tool's writer.
QByteArray gunzip(const QByteArray& data, bool* ok)
{
    z_stream stream{};
    *ok = inflateInit2(&stream, 16 + 15) == Z_OK;
    QByteArray out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    char buffer[65536];
    int rc = Z_OK;
    while (*ok && rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            *ok = false;
        out.append(buffer, int(sizeof buffer - stream.avail_out));
    }
    *ok = *ok && stream.avail_in == 0;
    inflateEnd(&stream);
    return out;
}

// Compressible but not trivial: words from a fixed generator.
QByteArray textData(int size, quint32 seed)
{
    static const char* const words[] = { "mirror ", "release ", "update ", "client ", "signed ", "product\n" };
    QByteArray data;
    data.reserve(size + 16);
    quint32 x = seed;
    while (data.size() < size) {
        x = x * 1664525u + 1013904223u;
        data += words[(x >> 16) % 6];
        if ((x & 0xff) == 7)
            data += QByteArray::number(x);
    }
    data.truncate(size);
    return data;
}

QMap<QString, QMap<QString, QString>> readIni(const QString& path)
{
    QMap<QString, QMap<QString, QString>> result;
    QSettings settings(path, QSettings::IniFormat);
    for (const QString& section : settings.childGroups()) {
        settings.beginGroup(section);
        for (const QString& key : settings.allKeys())
            result[section].insert(key, settingText(settings, key));
        settings.endGroup();
    }
    return result;
}

// Every file below dir, relative path -> content.
QMap<QString, QByteArray> treeOf(const QString& dir)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        tree.insert(it.filePath().mid(dir.size() + 1), readFile(it.filePath()));
    }
    return tree;
}

bool runCommand(const QString& program, const QStringList& args, QByteArray* err = nullptr)
{
    QProcess process;
    process.start(program, args);
    const bool ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    if (err)
        *err = process.readAllStandardError();
    if (!ok)
        qWarning("%s %s failed: %s", qPrintable(program), qPrintable(args.join(' ')),
                 process.readAllStandardError().constData());
    return ok;
}

bool verifyWithOpenssl(const QString& publicDer, const QString& ini, const QString& workDir)
{
    const QString pem = workDir + QStringLiteral("/verify-public.pem");
    return runCommand(QStringLiteral("openssl"), { "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", publicDer,
                                                   "-pubout", "-out", pem })
           && runCommand(QStringLiteral("openssl"), { "dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                                      "rsa_pss_saltlen:8", "-verify", pem, "-signature",
                                                      ini + ".sig", ini });
}

// Size of a PKCS#1 RSAPublicKey DER file's key, 0 when it is none.
int keyBits(const QString& publicDer)
{
    const QByteArray der = readFile(publicDer);
    Rsa_key key;
    try {
        load_key(&key, reinterpret_cast<const unsigned char*>(der.constData()), (unsigned long)der.size());
    } catch (const crypt_exception&) {
        return 0;
    }
    const int bits = rsa_get_size(&key) * 8;
    rsa_free(&key);
    return bits;
}

bool checkSignature(const QString& ini, const QString& publicDer)
{
    const QByteArray der = readFile(publicDer);
    return !der.isEmpty()
           && CheckSigFunc::checkFileSignature(ini, reinterpret_cast<const unsigned char*>(der.constData()),
                                               (unsigned long)der.size());
}

// The release every test starts from: plain, hidden, empty, nested,
// non-ASCII names; small and large (multi-block) compressed files.
QMap<QString, QByteArray> sampleFiles()
{
    return {
        { "cvxclient_runscript.sh", "#!/bin/sh\nexec ./client\n" },
        { "bin/client", textData(300000, 1) },
        { ".hidden/config", "x=1\n" },
        { "empty.dat", QByteArray() },
        { "share/doc/liesmich-übersicht.txt", "Grüße\n" },
        { "lib/libbig.so", textData(6 * 1024 * 1024 + 12345, 2) },
        { "lib/libsmall.so", textData(1000, 3) },
        { "lib/libempty.so", QByteArray() },
        { "data/file with spaces.bin", "spaces inside a name\n" },
    };
}

const QStringList SampleCompress = { "lib/*" };

} // namespace

class TestMakeRelease : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void releaseVerifiesAndDescribesItsFiles();
    void updaterListsWhatDiffers();
    void previousFindsRemovedFiles();
    void reproducible();
    void forceReplacesTheWholeRelease();
    void badInputRefused_data();
    void badInputRefused();
    void generatedKeySignsAcceptedRelease();
    void generatedKeySizes_data();
    void generatedKeySizes();
    void interruptLeavesNoTree();
    void allProblemsInOneRun();
    void deletionsReachUsersWhoSkipReleases();
    void forceNeverDeletesThroughALink();
    void patchesFromEveryPreviousTree();

private:
    QTemporaryDir m_keys;
};

void TestMakeRelease::initTestCase()
{
    crypt_init();
    QVERIFY(m_keys.isValid());
    const QString dir = m_keys.path();
    // Keys the tool must refuse, made by an independent implementation.
    QVERIFY(runCommand("openssl", { "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-aes-128-cbc",
                                    "-pass", "pass:secret", "-out", dir + "/encrypted-pkcs8.pem" }));
    QVERIFY(runCommand("openssl", { "rsa", "-in", ReleaseBuilder::demoPrivateKey(), "-traditional", "-aes128",
                                    "-passout", "pass:secret", "-out", dir + "/encrypted-pkcs1.pem" }));
    QVERIFY(runCommand("openssl", { "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                                    dir + "/ec-pkcs8.pem" }));
    QVERIFY(runCommand("openssl", { "ec", "-in", dir + "/ec-pkcs8.pem", "-out", dir + "/ec-traditional.pem" }));
    QVERIFY(runCommand("openssl", { "pkey", "-in", ReleaseBuilder::demoPrivateKey(), "-pubout", "-out",
                                    dir + "/public.pem" }));
    QVERIFY(runCommand("openssl", { "rsa", "-in", ReleaseBuilder::demoPrivateKey(), "-traditional", "-out",
                                    dir + "/demo-pkcs1.pem" }));
    QVERIFY(writeFile(dir + "/garbage.pem", "not a key at all\n"));
}

void TestMakeRelease::releaseVerifiesAndDescribesItsFiles()
{
    QTemporaryDir work;
    ReleaseSpec spec;
    spec.version = 102;
    spec.files = sampleFiles();
    spec.compress = SampleCompress;
    spec.deletes = { "old/plugin.so" };
    spec.changelog = "Version 102\n- faster\n";
    QString error;
    const QString mirror = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!mirror.isEmpty(), qPrintable(error));
    const QString versionDir = mirror + "/102";
    const QString ini = versionDir + "/" + IniName;

    QVERIFY(verifyWithOpenssl(ReleaseBuilder::demoPublicKeyDer(), ini, work.path()));
    // The updater's own check, with the key this test build compiles in.
    QVERIFY(CheckSigFunc(ini, QString()).run());
    QCOMPARE(readFile(versionDir + "/changelog_client.txt"), spec.changelog);

    const auto sections = readIni(ini);
    QCOMPARE(sections.keys(), QStringList({ "delete", "linux" }));
    // Before any section, where older updaters ignore them.
    QVERIFY(readFile(ini).startsWith("version=102\ntype=client_linux_x86\n\n["));
    QSettings top(ini, QSettings::IniFormat);
    QCOMPARE(top.childKeys(), QStringList({ "type", "version" }));
    QCOMPARE(settingText(top, "version"), QString("102"));
    QCOMPARE(settingText(top, "type"), QString("client_linux_x86"));
    QCOMPARE(sections.value("delete").keys(), QStringList({ "old/plugin.so" }));
    const QMap<QString, QString> entries = sections.value("linux");
    QCOMPARE(entries.size(), spec.files.size());
    for (auto it = spec.files.cbegin(); it != spec.files.cend(); ++it) {
        const QString& path = it.key();
        const bool compressed = path.startsWith("lib/");
        const QString key = compressed ? path + ".gz" : path;
        QVERIFY2(entries.contains(key), qPrintable(key));
        const QStringList fields = entries.value(key).split("::");
        const QByteArray stored = readFile(versionDir + "/linux/" + key);
        QCOMPARE(fields.value(0), md5Of(stored));
        QCOMPARE(fields.value(1), QString::number(stored.size()));
        if (!compressed) {
            QCOMPARE(fields.size(), 2);
            QCOMPARE(stored, it.value());
            continue;
        }
        QCOMPARE(fields.size(), 5);
        QCOMPARE(fields.value(2), md5Of(it.value()));
        QCOMPARE(fields.value(3), QString::number(it.value().size()));
        QCOMPARE(fields.value(4), path);
        bool ok = false;
        QVERIFY2(gunzip(stored, &ok) == it.value() && ok, qPrintable(key));
        if (it.value().size() > 1000)
            QVERIFY2(stored.size() < it.value().size() / 2, qPrintable(key));
    }
    // The gzip command agrees too (header, trailer, the multi-block stream).
    QVERIFY(runCommand("gzip", { "-t", versionDir + "/linux/lib/libbig.so.gz" }));
    // As readable as anything else the publisher makes, or no web server could serve it.
    QFile probe(work.path() + "/probe");
    QVERIFY(probe.open(QIODevice::WriteOnly));
    for (const QString& file : { ini, ini + ".sig", versionDir + "/changelog_client.txt",
                                 versionDir + "/linux/bin/client", versionDir + "/linux/lib/libbig.so.gz" })
        QCOMPARE(QFileInfo(file).permissions(), probe.permissions());
    QCOMPARE(QFileInfo(versionDir).permissions(), QFileInfo(mirror).permissions());
    QCOMPARE(QFileInfo(versionDir + "/linux").permissions(), QFileInfo(mirror).permissions());
    // Nothing but the release next to it: the working directory was renamed away.
    QCOMPARE(QDir(mirror).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList({ "102" }));
}

// The release as the updater's list builder reads it: only what differs from
// the installation is listed, compressed entries under their installed names.
void TestMakeRelease::updaterListsWhatDiffers()
{
    QTemporaryDir work;
    ReleaseSpec spec;
    spec.files = sampleFiles();
    spec.compress = SampleCompress;
    spec.deletes = { "old/plugin.so", "old/never-installed.so" };
    QString error;
    const QString mirror = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!mirror.isEmpty(), qPrintable(error));

    QMap<QString, QByteArray> installed = spec.files;
    installed["bin/client"] = "an older client";
    installed["lib/libsmall.so"] = "an older library";
    installed["old/plugin.so"] = "obsolete";
    const QString install = work.path() + "/install";
    const QString temp = work.path() + "/temp";
    QVERIFY(ReleaseBuilder::writeTree(install, installed));
    // The session before was interrupted after fetching the library.
    QVERIFY(ReleaseBuilder::writeTree(temp, { { IniName, readFile(mirror + "/100/" + IniName) },
                                              { "lib/libsmall.so.gz",
                                                readFile(mirror + "/100/linux/lib/libsmall.so.gz") } }));
    TaskContext context;
    context.installDir = install;
    context.tempDir = temp;
    context.clientType = "client_linux_x86";
    context.clientVersion = spec.version;
    Configuration::overrideAppRootPathForTesting(install);
    QSharedPointer<FileSpecifications> specs(new FileSpecifications);
    const bool ok = MakeDownloadReplaceListFunc(context, specs).run();
    Configuration::overrideAppRootPathForTesting(QString());
    QVERIFY(ok);

    QStringList replaced, downloaded;
    for (const FileReplaceSpecification& r : specs->replaceList) {
        replaced << r.fileName + " -> " + r.pureDestFilePath();
        QCOMPARE(r.dir, QString("linux"));
    }
    for (const FileDownloadSpecification& d : specs->downloadList)
        downloaded << d.dir + "/" + d.fileName;
    QCOMPARE(replaced, QStringList({ "bin/client -> bin/client", "lib/libsmall.so.gz -> lib/libsmall.so" }));
    QCOMPARE(downloaded, QStringList({ "linux/bin/client" }));
    QCOMPARE(specs->deleteList, QStringList({ "old/plugin.so" }));
    QCOMPARE(specs->replaceList.value(1).md5, md5Of(spec.files.value("lib/libsmall.so")));
    QCOMPARE(specs->signedVersion, spec.version);
}

void TestMakeRelease::previousFindsRemovedFiles()
{
    QTemporaryDir work;
    const QString old = work.path() + "/old";
    QVERIFY(ReleaseBuilder::writeTree(old, {
        { "bin/client", "1" }, { "bin/helper", "2" }, { "lib/libx.so", "3" }, { "lib/gone/liby.so", "4" },
        { "readme.txt", "5" },
        // The installation's own settings and journal never go, even though a
        // build does not ship them.
        { "update.ini", "[update]\n" }, { "mirrors.ini", "[mirrors]\n" },
        { ".corvane_update/rollback.journal", "H" }, { "update.lock", "" }, { "update.log", "x" },
    }));
    ReleaseSpec spec;
    spec.version = 7;
    // lib/libx.so is still shipped, only compressed now.
    spec.files = { { "bin/client", "new" }, { "lib/libx.so", "new x" }, { "share/new.txt", "n" } };
    spec.compress = { "*.so" };
    spec.deletes = { "extra/by-hand.txt", "readme.txt" };
    QVERIFY(ReleaseBuilder::writeTree(work.path() + "/src", spec.files));
    QByteArray err;
    const int code = ReleaseBuilder::run({ "--from", work.path() + "/src", "--out", work.path() + "/mirror",
                                           "--version", "7", "--key", ReleaseBuilder::demoPrivateKey(),
                                           "--compress", "*.so", "--previous", old,
                                           "--delete", "extra/by-hand.txt", "--delete", "readme.txt" },
                                         nullptr, &err);
    QVERIFY2(code == 0, err.constData());
    const auto sections = readIni(work.path() + "/mirror/7/" + IniName);
    QCOMPARE(sections.value("delete").keys(),
             QStringList({ "bin/helper", "extra/by-hand.txt", "lib/gone/liby.so", "readme.txt" }));
    QCOMPARE(sections.value("linux").keys(), QStringList({ "bin/client", "lib/libx.so.gz", "share/new.txt" }));
}

void TestMakeRelease::reproducible()
{
    QTemporaryDir work;
    QVERIFY(ReleaseBuilder::writeTree(work.path() + "/src", sampleFiles()));
    QMap<QString, QByteArray> trees[2];
    for (int run = 0; run < 2; ++run) {
        QStringList args = { "--from", work.path() + "/src", "--out", work.path() + "/mirror" + QString::number(run),
                             "--version", "55", "--key", ReleaseBuilder::demoPrivateKey(),
                             "--changelog", work.path() + "/src/cvxclient_runscript.sh", "--delete", "a/b" };
        for (const QString& glob : SampleCompress)
            args << "--compress" << glob;
        QByteArray err;
        QVERIFY2(ReleaseBuilder::run(args, nullptr, &err) == 0, err.constData());
        trees[run] = treeOf(work.path() + "/mirror" + QString::number(run) + "/55");
    }
    const QString sig = IniName + ".sig";
    QVERIFY(trees[0].contains(sig) && trees[1].contains(sig));
    // PSS is salted: only the signatures differ.
    QVERIFY(trees[0].take(sig) != trees[1].take(sig));
    QCOMPARE(trees[0].keys(), trees[1].keys());
    for (auto it = trees[0].cbegin(); it != trees[0].cend(); ++it)
        QVERIFY2(it.value() == trees[1].value(it.key()), qPrintable(it.key()));
    QCOMPARE(trees[0].size(), sampleFiles().size() + 2);
}

void TestMakeRelease::forceReplacesTheWholeRelease()
{
    QTemporaryDir work;
    ReleaseSpec spec;
    spec.version = 9;
    spec.files = { { "a.txt", "a" }, { "b.txt", "b" } };
    QString error;
    const QString mirror = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!mirror.isEmpty(), qPrintable(error));
    spec.files = { { "a.txt", "a2" } };
    QVERIFY2(!ReleaseBuilder::make(work.path(), spec, &error).isEmpty(), qPrintable(error));
    QCOMPARE(treeOf(mirror + "/9/linux"), (QMap<QString, QByteArray>{ { "a.txt", "a2" } }));
    QVERIFY(CheckSigFunc(mirror + "/9/" + IniName, QString()).run());
    QCOMPARE(QDir(mirror).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList({ "9" }));
}

void TestMakeRelease::badInputRefused_data()
{
    QTest::addColumn<QString>("setup");       // how the source tree is prepared
    QTest::addColumn<QStringList>("names");   // extra files in the source tree
    QTest::addColumn<QString>("key");         // key file name in the key fixture dir, or "demo"
    QTest::addColumn<QString>("version");
    QTest::addColumn<QStringList>("extra");   // further arguments
    QTest::addColumn<QString>("message");     // part of the one-line reason

    const QStringList none;
    QTest::newRow("key missing") << "" << none << "missing.pem" << "5" << none << "does not exist";
    QTest::newRow("key encrypted PKCS#8") << "" << none << "encrypted-pkcs8.pem" << "5" << none << "is encrypted";
    QTest::newRow("key encrypted PKCS#1") << "" << none << "encrypted-pkcs1.pem" << "5" << none << "is encrypted";
    QTest::newRow("key EC PKCS#8") << "" << none << "ec-pkcs8.pem" << "5" << none << "is not an RSA key";
    QTest::newRow("key EC traditional") << "" << none << "ec-traditional.pem" << "5" << none << "is not an RSA key";
    QTest::newRow("key public") << "" << none << "public.pem" << "5" << none << "not a private key";
    QTest::newRow("key garbage") << "" << none << "garbage.pem" << "5" << none << "is not a PEM key";
    QTest::newRow("dir missing") << "missing" << none << "demo" << "5" << none << "does not exist";
    QTest::newRow("dir is a file") << "file" << none << "demo" << "5" << none << "is not a directory";
    QTest::newRow("dir empty") << "empty" << none << "demo" << "5" << none << "holds no files";
    QTest::newRow("release exists") << "exists" << none << "demo" << "5" << none << "already exists";
    QTest::newRow("version zero") << "" << none << "demo" << "0" << none << "is not a positive number";
    QTest::newRow("version negative") << "" << none << "demo" << "-3" << none << "is not a positive number";
    QTest::newRow("version text") << "" << none << "demo" << "abc" << none << "is not a positive number";
    QTest::newRow("version fraction") << "" << none << "demo" << "1.5" << none << "is not a positive number";
    QTest::newRow("version too big") << "" << none << "demo" << "99999999999" << none << "is not a positive number";
    QTest::newRow("name with =") << "" << QStringList{ "a=b" } << "demo" << "5" << none << "\"=\"";
    QTest::newRow("name with ::") << "" << QStringList{ "a::b" } << "demo" << "5" << none << "\"::\"";
    QTest::newRow("name with line break") << "" << QStringList{ "line\nbreak" } << "demo" << "5" << none
                                          << "line break";
    QTest::newRow("name with %") << "" << QStringList{ "a%41" } << "demo" << "5" << none << "settings reader";
    QTest::newRow("name with backslash") << "" << QStringList{ "back\\slash" } << "demo" << "5" << none
                                         << "settings reader";
    QTest::newRow("name with leading space") << "" << QStringList{ " lead" } << "demo" << "5" << none
                                             << "settings reader";
    QTest::newRow("name with comma and space") << "" << QStringList{ "lib/a, b" } << "demo" << "5"
                                               << QStringList{ "--compress", "lib/*" } << "settings reader";
    QTest::newRow("name _old_") << "" << QStringList{ "_old_client" } << "demo" << "5" << none << "\"_old_\"";
    QTest::newRow("name _new_ below") << "" << QStringList{ "lib/_new_libx.so" } << "demo" << "5" << none
                                      << "\"_new_\"";
    QTest::newRow("name in the journal directory") << "" << QStringList{ ".corvane_update/rollback.journal" } << "demo"
                                                   << "5" << none << "the updater's own";
    QTest::newRow("the updater's lock") << "" << QStringList{ "update.lock" } << "demo" << "5" << none
                                        << "the updater's own";
    QTest::newRow("delete the run log") << "" << none << "demo" << "5" << QStringList{ "--delete", "update.log.2" }
                                        << "run log";
    QTest::newRow("delete the journal") << "" << none << "demo" << "5"
                                        << QStringList{ "--delete", ".corvane_update/rollback.journal" }
                                        << "rollback journal";
    QTest::newRow("link outside") << "link-outside" << none << "demo" << "5" << none << "pointing outside";
    QTest::newRow("link dangling inside") << "link-dangling" << none << "demo" << "5" << none
                                          << "bin/link is a dangling symbolic link";
    // A copy of a live installation: its settings would overwrite every user's.
    QTest::newRow("update.ini at the top") << "" << QStringList{ "update.ini" } << "demo" << "5" << none
                                           << "update.ini: the installation's own settings are never shipped";
    QTest::newRow("mirrors.ini at the top") << "" << QStringList{ "mirrors.ini" } << "demo" << "5" << none
                                            << "mirrors.ini: the installation's own settings are never shipped";
    QTest::newRow("release is a link") << "release-link" << none << "demo" << "5" << QStringList{ "--force" }
                                       << "is a symbolic link";
    QTest::newRow("delete shipped") << "" << none << "demo" << "5" << QStringList{ "--delete", "bin/app" }
                                    << "names a file the release ships";
    // However it is spelled: the updater would install the file and then delete it.
    QTest::newRow("delete shipped, trailing /") << "" << none << "demo" << "5" << QStringList{ "--delete", "bin/app/" }
                                                << "names a file the release ships";
    QTest::newRow("delete shipped, double /") << "" << none << "demo" << "5" << QStringList{ "--delete", "bin//app" }
                                              << "names a file the release ships";
    QTest::newRow("delete shipped compressed") << "" << none << "demo" << "5"
                                               << QStringList{ "--compress", "bin/*", "--delete", "bin/app" }
                                               << "names a file the release ships";
    QTest::newRow("delete escapes") << "" << none << "demo" << "5" << QStringList{ "--delete", "../etc/x" }
                                    << "not a relative path";
    QTest::newRow("delete settings") << "" << none << "demo" << "5" << QStringList{ "--delete", "mirrors.ini" }
                                     << "the updater's own settings";
    QTest::newRow("compressed name taken") << "" << QStringList{ "bin/app.gz" } << "demo" << "5"
                                           << QStringList{ "--compress", "bin/app" } << "would both be stored";
    QTest::newRow("section delete") << "" << none << "demo" << "5" << QStringList{ "--section", "delete" }
                                    << "section";
    QTest::newRow("section is the product ini") << "" << none << "demo" << "5"
                                                << QStringList{ "--section", "client_linux_x86.ini" } << "section";
    QTest::newRow("type with slash") << "" << none << "demo" << "5" << QStringList{ "--type", "../x" }
                                     << "client type";
}

void TestMakeRelease::badInputRefused()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, names);
    QFETCH(QString, key);
    QFETCH(QString, version);
    QFETCH(QStringList, extra);
    QFETCH(QString, message);

    QTemporaryDir work;
    const QString src = work.path() + "/src";
    const QString mirror = work.path() + "/mirror";
    QMap<QString, QByteArray> files = { { "bin/app", "app" } };
    for (const QString& name : names)
        files.insert(name, "x");
    if (setup == "file") {
        QVERIFY(writeFile(src, "a file"));
    } else if (setup == "empty") {
        QVERIFY(QDir().mkpath(src + "/only/dirs"));
    } else if (setup != "missing") {
        QVERIFY(ReleaseBuilder::writeTree(src, files));
    }
    if (setup == "link-outside") {
        QVERIFY(writeFile(work.path() + "/outside.txt", "secret"));
        QVERIFY(QFile::link(work.path() + "/outside.txt", src + "/bin/link"));
    }
    if (setup == "link-dangling")
        QVERIFY(QFile::link("missing.so", src + "/bin/link"));
    if (setup == "release-link") {
        QVERIFY(ReleaseBuilder::writeTree(work.path() + "/victim", { { "keep.txt", "not a release" } }));
        QVERIFY(QDir().mkpath(mirror));
        QVERIFY(QFile::link(work.path() + "/victim", mirror + "/5"));
    }
    if (setup == "exists")
        QVERIFY(ReleaseBuilder::writeTree(mirror + "/5", { { "keep.txt", "published before" } }));
    const QString keyPath = key == "demo" ? ReleaseBuilder::demoPrivateKey() : m_keys.filePath(key);

    QByteArray err;
    const int code = ReleaseBuilder::run(QStringList{ "--from", src, "--out", mirror, "--version", version, "--key",
                                                      keyPath } + extra, nullptr, &err);
    QVERIFY2(code > 0, err.constData());
    QVERIFY2(err.startsWith("makerelease: ") && err.contains(message.toUtf8()) && err.count('\n') == 1,
             err.constData());
    if (setup == "exists") {
        QCOMPARE(treeOf(mirror), (QMap<QString, QByteArray>{ { "5/keep.txt", "published before" } }));
    } else if (setup == "release-link") {
        QCOMPARE(QFileInfo(mirror + "/5").symLinkTarget(), work.path() + "/victim");
        QCOMPARE(treeOf(work.path() + "/victim"), (QMap<QString, QByteArray>{ { "keep.txt", "not a release" } }));
    } else {
        // No release, no working directory left behind, not even an empty mirror directory.
        QVERIFY2(!QFileInfo::exists(mirror), qPrintable(QDir(mirror).entryList(QDir::AllEntries | QDir::Hidden).join(' ')));
    }
}

void TestMakeRelease::generatedKeySignsAcceptedRelease()
{
    QTemporaryDir work;
    const QString keyDir = work.path() + "/keys";
    QByteArray out, err;
    QVERIFY2(ReleaseBuilder::run({ "--generate-key", keyDir }, &out, &err) == 0, err.constData());
    const QString privateKey = keyDir + "/release-private.pem";
    const QString publicDer = keyDir + "/release-public.der";
    // The command works on this very build folder, also when it chose the demo key before.
    QVERIFY2(out.contains("\n  cmake -S " UPDATER_SOURCE_DIR " -B " UPDATER_BUILD_DIR " -DUPDATER_DEMO_KEY=OFF "
                          "-DUPDATER_PUBLIC_KEY_DER=" + publicDer.toUtf8() + "\n  cmake --build " UPDATER_BUILD_DIR "\n"),
             out.constData());
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(privateKey).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QVERIFY(readFile(privateKey).startsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    QCOMPARE(keyBits(publicDer), 3072);

    ReleaseSpec spec;
    spec.files = { { "bin/app", "signed with a fresh key" } };
    spec.keyPath = privateKey;
    QString error;
    const QString mirror = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!mirror.isEmpty(), qPrintable(error));
    const QString ini = mirror + "/100/" + IniName;
    QVERIFY(checkSignature(ini, publicDer));
    QVERIFY(!checkSignature(ini, ReleaseBuilder::demoPublicKeyDer()));
    QVERIFY(verifyWithOpenssl(publicDer, ini, work.path()));

    // The PKCS#1 form of the demo key is accepted like its PKCS#8 form.
    spec.version = 101;
    spec.keyPath = m_keys.filePath("demo-pkcs1.pem");
    QVERIFY2(!ReleaseBuilder::make(work.path(), spec, &error).isEmpty(), qPrintable(error));
    QVERIFY(CheckSigFunc(mirror + "/101/" + IniName, QString()).run());

    // A second run never overwrites a key.
    const QByteArray before = readFile(privateKey);
    QVERIFY(ReleaseBuilder::run({ "--generate-key", keyDir }, nullptr, &err) > 0);
    QVERIFY2(err.contains("never overwritten"), err.constData());
    QCOMPARE(readFile(privateKey), before);
}

// New keys are 3072 bits unless --bits chooses another size the updater
// verifies; the release signed with one verifies with its public half.
void TestMakeRelease::generatedKeySizes_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("bits");        // 0: refused
    QTest::addColumn<QString>("message");

    QTest::newRow("2048") << QStringList{ "--bits", "2048" } << 2048 << "";
    QTest::newRow("4096") << QStringList{ "--bits", "4096" } << 4096 << "";
    QTest::newRow("1024 is too small") << QStringList{ "--bits", "1024" } << 0 << "from 2048 to 4096 bits";
    QTest::newRow("above 4096") << QStringList{ "--bits", "4104" } << 0 << "from 2048 to 4096 bits";
    QTest::newRow("not a multiple of 16") << QStringList{ "--bits", "2056" } << 0 << "a multiple of 16";
    QTest::newRow("not a number") << QStringList{ "--bits", "big" } << 0 << "--bits big";
}

void TestMakeRelease::generatedKeySizes()
{
    QFETCH(QStringList, args);
    QFETCH(int, bits);
    QFETCH(QString, message);
    QTemporaryDir work;
    const QString keyDir = work.path() + "/keys";
    QByteArray out, err;
    const int code = ReleaseBuilder::run(QStringList{ "--generate-key", keyDir } + args, &out, &err);
    if (bits == 0) {
        QCOMPARE(code, 2);
        QVERIFY2(err.startsWith("makerelease: ") && err.contains(message.toUtf8()), err.constData());
        QVERIFY(!QFileInfo::exists(keyDir + "/release-private.pem"));
        return;
    }
    QVERIFY2(code == 0, err.constData());
    QVERIFY2(out.contains(QByteArray::number(bits) + "-bit"), out.constData());
    QCOMPARE(keyBits(keyDir + "/release-public.der"), bits);
    ReleaseSpec spec;
    spec.files = { { "bin/app", "signed with a key of " + QByteArray::number(bits) + " bits" } };
    spec.keyPath = keyDir + "/release-private.pem";
    QString error;
    const QString mirror = ReleaseBuilder::make(work.path(), spec, &error);
    QVERIFY2(!mirror.isEmpty(), qPrintable(error));
    QCOMPARE(readFile(mirror + "/100/" + IniName + ".sig").size(), bits / 8);
    QVERIFY(checkSignature(mirror + "/100/" + IniName, keyDir + "/release-public.der"));
    QVERIFY(verifyWithOpenssl(keyDir + "/release-public.der", mirror + "/100/" + IniName, work.path()));
}

void TestMakeRelease::interruptLeavesNoTree()
{
    QTemporaryDir work;
    const QString src = work.path() + "/src";
    const QString mirror = work.path() + "/mirror";
    QVERIFY(ReleaseBuilder::writeTree(src, { { "bin/app", "app" } }));
    {
        // Sparse: costs no space, but takes seconds to compress.
        QFile big(src + "/big.bin");
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(qint64(8) << 30));
    }
    QProcess process;
    process.start(QStringLiteral(MAKERELEASE_EXE), { "--from", src, "--out", mirror, "--version", "3", "--key",
                                                     ReleaseBuilder::demoPrivateKey(), "--compress", "*.bin" });
    QVERIFY(process.waitForStarted());
    // Killed once its working directory exists, i.e. in the middle of writing.
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(mirror).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty(),
                             20000);
    process.terminate();
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY(process.exitCode() > 0);
    QVERIFY(process.readAllStandardError().contains("interrupted"));
    QCOMPARE(QDir(mirror).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// Every problem of a tree is named in one run, each with its own reason; the
// tree mended, the same run succeeds.
void TestMakeRelease::allProblemsInOneRun()
{
    QTemporaryDir work;
    const QString src = work.path() + "/src";
    const QString mirror = work.path() + "/mirror";
    const QMap<QString, QByteArray> good = {
        { "bin/app", "app" }, { "doc/update.ini", "only the top level is the installation's own" },
        { "data/x", "x" },
    };
    const QMap<QString, QByteArray> bad = {
        { "update.ini", "[Channel]\nbeta=1\n" }, { "mirrors.ini", "[mirrors]\n" }, { "_old_x", "backup" },
        { "a=b", "x" }, { "data/x.gz", "taken" }, { "pct%41", "decoded" },
    };
    QVERIFY(ReleaseBuilder::writeTree(src, good));
    QVERIFY(ReleaseBuilder::writeTree(src, bad));
    QVERIFY(writeFile(work.path() + "/outside.txt", "outside"));
    QVERIFY(QDir().mkpath(src + "/loop"));
    const QList<QPair<QString, QString>> links = {
        { "bin/liblink.so", "app" },               // fine: a file inside DIR
        { "bin/dangling", "missing.so" },
        { "bin/dirlink", "../doc" },
        { "bin/gone-outside", "/nonexistent/x" },
        { "bin/outside", "../../outside.txt" },
        { "loop/a", "b" }, { "loop/b", "a" },
    };
    for (const auto& link : links)
        QVERIFY(QFile::link(link.second, src + "/" + link.first));
    QCOMPARE(::mkfifo(QFile::encodeName(src + "/pipe").constData(), 0644), 0);

    QByteArray err;
    const QStringList args = { "--from", src, "--out", mirror, "--version", "5", "--key",
                               ReleaseBuilder::demoPrivateKey(), "--compress", "data/x" };
    const int code = ReleaseBuilder::run(args + QStringList{ "--delete", "bin/app", "--delete", "doc", "--delete",
                                                             "old/gone.txt" }, nullptr, &err);
    QCOMPARE(code, 1);
    const QStringList expected = {
        "bin/dangling is a dangling symbolic link: its target " + src + "/bin/missing.so does not exist",
        "bin/dirlink is a symbolic link to a directory",
        "bin/gone-outside is a symbolic link pointing outside " + src + " (to /nonexistent/x)",
        "bin/outside is a symbolic link pointing outside " + src + " (to " + work.path() + "/outside.txt)",
        "loop/a is a symbolic link loop",
        "loop/b is a symbolic link loop",
        "pipe is not a regular file",
        "_old_x: file names starting with \"_old_\"",
        "a=b cannot be carried by the product ini: it contains \"=\"",
        "data/x and data/x.gz would both be stored as data/x.gz on the mirror",
        "mirrors.ini: the installation's own settings are never shipped",
        "update.ini: the installation's own settings are never shipped",
        "--delete bin/app names a file the release ships",
        "--delete doc names a directory the release ships files in",
        "pct%41 cannot be carried by the product ini: the updater's settings reader would not read it back",
    };
    const QStringList lines = QString::fromUtf8(err).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines.at(i).startsWith("makerelease: " + expected.at(i)), qPrintable(lines.at(i)));
    QVERIFY(!QFileInfo::exists(mirror));

    // Mended: only the good files and the link inside DIR remain.
    for (const QString& name : bad.keys())
        QVERIFY(QFile::remove(src + "/" + name));
    for (const auto& link : links) {
        if (link.first != "bin/liblink.so")
            QVERIFY(QFile::remove(src + "/" + link.first));
    }
    QVERIFY(QFile::remove(src + "/pipe"));
    QVERIFY2(ReleaseBuilder::run(args + QStringList{ "--delete", "old/gone.txt" }, nullptr, &err) == 0,
             err.constData());
    const auto sections = readIni(mirror + "/5/" + IniName);
    QCOMPARE(sections.value("linux").keys(), QStringList({ "bin/app", "bin/liblink.so", "data/x.gz", "doc/update.ini" }));
    QCOMPARE(readFile(mirror + "/5/linux/bin/liblink.so"), QByteArray("app"));
}

// A user who skips releases still loses every file a release in between
// deleted: deletions come from every --previous tree and from the [delete]
// sections of the earlier releases already published in MIRRORDIR.
void TestMakeRelease::deletionsReachUsersWhoSkipReleases()
{
    QTemporaryDir work;
    const QMap<QString, QByteArray> v1 = {
        { "bin/app", "1" }, { "lib/a.so", "a" }, { "lib/b.so", "b" }, { "share/old.txt", "o" }, { "plugins", "file" },
        { "doc/readme", "r" },
    };
    const QMap<QString, QByteArray> v2 = { { "bin/app", "2" }, { "lib/a.so", "a" }, { "lib/c.so", "c" },
                                           { "doc/readme", "r" } };
    // lib/b.so is back; plugins, a file once, is a directory now.
    const QMap<QString, QByteArray> v3 = { { "bin/app", "3" }, { "lib/c.so", "c" }, { "lib/b.so", "b again" },
                                           { "plugins/p.so", "p" } };
    for (const auto& tree : { qMakePair(QString("v1"), v1), qMakePair(QString("v2"), v2), qMakePair(QString("v3"), v3) })
        QVERIFY(ReleaseBuilder::writeTree(work.path() + "/" + tree.first, tree.second));
    const QString mirror = work.path() + "/mirror";
    auto make = [&](const QString& out, int version, const QString& from, const QStringList& extra, QByteArray* output) {
        QByteArray err;
        const int code = ReleaseBuilder::run(QStringList{ "--from", work.path() + "/" + from, "--out", out, "--version",
                                                          QString::number(version), "--key",
                                                          ReleaseBuilder::demoPrivateKey() } + extra,
                                             output, &err);
        if (code != 0)
            qWarning("%s", err.constData());
        return code == 0;
    };
    auto deletesOf = [](const QString& ini) { return readIni(ini).value("delete").keys(); };

    QVERIFY(make(mirror, 1, "v1", {}, nullptr));
    QVERIFY(make(mirror, 2, "v2", { "--previous", work.path() + "/v1" }, nullptr));
    QCOMPARE(deletesOf(mirror + "/2/" + IniName), QStringList({ "lib/b.so", "plugins", "share/old.txt" }));
    // Neither a later release nor anything but a release of this type contributes.
    QVERIFY(make(mirror, 4, "v3", { "--delete", "from/a/later/release" }, nullptr));
    QVERIFY(ReleaseBuilder::writeTree(mirror + "/latest", { { IniName, "[delete]\nfrom/latest=\n" } }));
    QVERIFY(ReleaseBuilder::writeTree(mirror + "/2", { { "client_other.ini", "[delete]\nother/type=\n" } }));

    QByteArray out;
    QVERIFY(make(mirror, 3, "v3", { "--previous", work.path() + "/v2" }, &out));
    const QStringList expected = { "doc/readme", "lib/a.so", "share/old.txt" };
    QCOMPARE(deletesOf(mirror + "/3/" + IniName), expected);
    QVERIFY2(out.contains("deletions:           3 (1 carried forward from the releases in " + mirror.toUtf8() + ")"),
             out.constData());

    // Every earlier tree given contributes, without any release published.
    QVERIFY(make(work.path() + "/fresh", 3, "v3",
                 { "--previous", work.path() + "/v1", "--previous", work.path() + "/v2" }, &out));
    QCOMPARE(deletesOf(work.path() + "/fresh/3/" + IniName), expected);
    QVERIFY2(!out.contains("carried forward"), out.constData());

    // An installation of 1 or of 2 updated straight to 3 holds exactly 3's
    // files (a file where 3 has a directory is the replacement's to handle).
    for (const auto& installed : { v1, v2 }) {
        QSet<QString> after;
        for (const QString& path : installed.keys()) {
            if (!expected.contains(path) && path != "plugins")
                after.insert(path);
        }
        for (const QString& path : v3.keys())
            after.insert(path);
        QCOMPARE(after, QSet<QString>(v3.keyBegin(), v3.keyEnd()));
    }
}

// --force replaces a release directory, never what a link points to.
void TestMakeRelease::forceNeverDeletesThroughALink()
{
    QTemporaryDir work;
    const QString mirror = work.path() + "/mirror";
    const QString victim = work.path() + "/victim";
    const QMap<QString, QByteArray> victimFiles = { { "keep.txt", "not a release" }, { "sub/also.txt", "kept" } };
    QVERIFY(ReleaseBuilder::writeTree(victim, victimFiles));
    QVERIFY(ReleaseBuilder::writeTree(work.path() + "/src", { { "bin/app", "app" } }));
    auto make = [&](int version, bool force, QByteArray* err) {
        QStringList args = { "--from", work.path() + "/src", "--out", mirror, "--version", QString::number(version),
                             "--key", ReleaseBuilder::demoPrivateKey() };
        if (force)
            args << "--force";
        return ReleaseBuilder::run(args, nullptr, err);
    };
    QVERIFY(QDir().mkpath(mirror));
    QVERIFY(QFile::link(victim, mirror + "/5"));
    QVERIFY(QFile::link(work.path() + "/nowhere", mirror + "/6"));
    QByteArray err;
    for (int version : { 5, 6 }) {
        for (bool force : { false, true }) {
            QCOMPARE(make(version, force, &err), 1);
            QVERIFY2(err.contains("is a symbolic link; a release is never written or replaced through one"),
                     err.constData());
        }
    }
    QCOMPARE(QFileInfo(mirror + "/5").symLinkTarget(), victim);
    QVERIFY(!QFileInfo::exists(work.path() + "/nowhere"));
    QCOMPARE(treeOf(victim), victimFiles);

    // Links inside the old release are removed as links.
    QCOMPARE(make(7, false, &err), 0);
    QVERIFY(QFile::link(victim, mirror + "/7/linux/data"));
    QVERIFY(QFile::link(victim + "/keep.txt", mirror + "/7/keep.txt"));
    QVERIFY2(make(7, true, &err) == 0, err.constData());
    QCOMPARE(treeOf(victim), victimFiles);
    QCOMPARE(treeOf(mirror + "/7/linux"), (QMap<QString, QByteArray>{ { "bin/app", "app" } }));
    QCOMPARE(QDir(mirror).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList({ "5", "6", "7" }));
    QVERIFY(QFileInfo(mirror + "/6").isSymLink());
}

void TestMakeRelease::patchesFromEveryPreviousTree()
{
    QTemporaryDir work;
    // Release 3 and the two before it: the binary changes a little each
    // time, the map once, the notes too much for a patch to be worth it.
    const QByteArray app1 = noise(100 * 1024, 1);
    QByteArray app2 = app1;
    app2.replace(5000, 300, noise(300, 2));
    QByteArray app3 = app2;
    app3.replace(60000, 300, noise(300, 3));
    const QByteArray map1 = textData(300 * 1024, 4);
    QByteArray map3 = map1;
    map3.replace(1000, 4096, textData(4096, 5));
    const QMap<QString, QByteArray> v1{ { "bin/app", app1 }, { "data/map.txt", map1 }, { "notes.bin", noise(5000, 6) } };
    const QMap<QString, QByteArray> v2{ { "bin/app", app2 }, { "data/map.txt", map1 }, { "notes.bin", noise(5000, 7) } };
    const QMap<QString, QByteArray> v3{ { "bin/app", app3 }, { "data/map.txt", map3 }, { "notes.bin", noise(5000, 8) } };
    QVERIFY(ReleaseBuilder::writeTree(work.path() + "/v1", v1));
    QVERIFY(ReleaseBuilder::writeTree(work.path() + "/v2", v2));
    QVERIFY(ReleaseBuilder::writeTree(work.path() + "/v3", v3));

    // Twice with patches, once the same release without.
    QMap<QString, QByteArray> trees[3];
    QByteArray out;
    for (int run = 0; run < 3; ++run) {
        QStringList args = { "--from", work.path() + "/v3", "--out", work.path() + "/mirror" + QString::number(run),
                             "--version", "3", "--key", ReleaseBuilder::demoPrivateKey(), "--compress", "data/*",
                             "--previous", work.path() + "/v1", "--previous", work.path() + "/v2" };
        if (run == 2)
            args << "--patch-share" << "0";
        QByteArray err;
        QVERIFY2(ReleaseBuilder::run(args, run == 0 ? &out : nullptr, &err) == 0, err.constData());
        trees[run] = treeOf(work.path() + "/mirror" + QString::number(run) + "/3");
    }
    const QString sig = IniName + ".sig";
    const QString indexName = PatchIndex::fileName("client_linux_x86");
    QVERIFY(trees[0].take(sig) != trees[1].take(sig));
    QVERIFY(trees[0].take(indexName + ".sig") != trees[1].take(indexName + ".sig"));
    // The same input, the same patches byte for byte.
    QCOMPARE(trees[0], trees[1]);

    // An updater that knows nothing of patches sees the release it would
    // see without them: the same product ini (its signature verifies) and
    // the same whole files.
    const QString mirror0 = work.path() + "/mirror0/3/";
    QVERIFY(checkSignature(mirror0 + IniName, ReleaseBuilder::demoPublicKeyDer()));
    QVERIFY(CheckSigFunc(mirror0 + IniName, QString()).run());
    QCOMPARE(trees[2].take(sig).size(), 128);
    for (auto it = trees[2].cbegin(); it != trees[2].cend(); ++it)
        QVERIFY2(trees[0].value(it.key()) == it.value(), qPrintable(it.key()));

    PatchIndex index;
    QString problem;
    QVERIFY(CheckSigFunc(mirror0 + indexName, QString()).run());
    QVERIFY2(index.read(mirror0 + indexName, 3, "client_linux_x86", &problem), qPrintable(problem));
    // From each earlier bin/app, from the one earlier map (twice the same
    // file): three patches; none for the notes.
    QCOMPARE(index.entries().size(), 3);
    const QString md5App3 = md5Of(app3);
    QVERIFY(index.find("bin/app", md5Of(app1)));
    QVERIFY(index.find("bin/app", md5Of(app2)));
    QVERIFY(index.find("data/map.txt", md5Of(map1)));
    qint64 saved = 0;
    for (const PatchEntry& entry : index.entries()) {
        const QString patchFile = mirror0 + entry.mirrorPath("client_linux_x86");
        QCOMPARE(QFileInfo(patchFile).size(), entry.patchSize);
        const QByteArray target = v3.value(entry.path);
        QCOMPARE(entry.resultMd5, md5Of(target));
        QCOMPARE(entry.resultSize, target.size());
        const qint64 wholeSize = QFileInfo(mirror0 + "linux/" + entry.path + (entry.path.startsWith("data/") ? ".gz" : "")).size();
        QVERIFY(entry.patchSize <= wholeSize / 2);
        saved += wholeSize - entry.patchSize;
        // Applies to the earlier file it names.
        const QString base = work.path() + (entry.baseMd5 == md5Of(app1) || entry.path == "data/map.txt" ? "/v1/" : "/v2/")
            + entry.path;
        QVERIFY2(ZstdPatch::apply(base, patchFile, work.path() + "/result", entry.resultSize, &problem), qPrintable(problem));
        QVERIFY(readFile(work.path() + "/result") == target);
    }
    QVERIFY(md5App3 != md5Of(app2));
    QVERIFY2(out.contains(QString("patches:             3, saving %1 bytes").arg(saved).toUtf8()), out.constData());
}

QTEST_GUILESS_MAIN(TestMakeRelease)
#include "tst_makerelease.moc"
