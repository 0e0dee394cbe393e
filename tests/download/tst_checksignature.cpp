// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/checksignaturetaskspecification.h"
#include "download/tomcryptutil.h"
#include "testlib/signalrecorder.h"
#include "testlib/testfiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

namespace {
// The demo release key's private PEM, read from the source tree via the build-time
// UPDATER_SOURCE_DIR macro; signature() signs with it and expects its PSS rows to pass against the
// verifier's built-in keys.
const QString DemoKey = QStringLiteral(UPDATER_SOURCE_DIR "/demo/keys/release-private.pem");

// Starts openssl from the PATH and waits up to 30 s; returns false on a failed start, a timeout or
// a non-zero exit, and logs the full command line with openssl's stderr.
bool runOpenssl(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), args);
    // The || short-circuits, so exitCode() is read only after the process has finished.
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning("openssl %s: %s", qPrintable(args.join(' ')), process.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Signs with the openssl command line, an independent implementation.
bool sign(const QString& key, const QString& file, const QString& sig, const QStringList& options)
{
    // Builds "dgst -sha1 -sign key [options] -out sig file"; with Pss8 the two -sigopt pairs sit
    // before -out, so they set the padding of this signature.
    return runOpenssl(QStringList({"dgst", "-sha1", "-sign", key}) + options + QStringList({"-out", sig, file}));
}

// PSS padding with an 8-byte salt, the only scheme the signature rows accept: PKCS#1 v1.5, salt 20
// and salt 0 are all expected to fail.
const QStringList Pss8 = {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8"};
}

// Each slot runs one check against signatures made by openssl, so the verifier is never tested
// against its own output.
class TestCheckSignature : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void signature_data();
    void signature();
    void md5_data();
    void md5();
    void lateResultIsIgnored();
    void checkErrorText();
    void demoKeyIsAnnounced();
    void keySizes_data();
    void keySizes();
    void trustedKeyList_data();
    void trustedKeyList();

private:
    // A key pair of the given size made by openssl: private PEM and public
    // PKCS#1 DER, made once per test run.
    bool makeKey(int bits, const QString& name);
    // Key files are named after the key: "2048" gives 2048.pem here and 2048.der in publicDer().
    QString privateKey(const QString& name) const { return m_keys.filePath(name + ".pem"); }
    QByteArray publicDer(const QString& name) const { return readFile(m_keys.filePath(name + ".der")); }

    // Lives as long as the test object, so the keys made once in initTestCase() serve keySizes()
    // and trustedKeyList().
    QTemporaryDir m_keys;
    // Runs a check task to its end and returns its log, checkDone included.
    QStringList runCheck(const QString& path, const QString& md5, bool cancelOnFailure, TaskState& endState);
};

// Makes one key for each supported size, plus "other2048", a second 2048-bit key that
// trustedKeyList() needs to show that a key of the right size is still not enough.
void TestCheckSignature::initTestCase()
{
    QVERIFY(m_keys.isValid());
    for (int bits : {1024, 2048, 3072, 4096})
        QVERIFY(makeKey(bits, QString::number(bits)));
    QVERIFY(makeKey(2048, "other2048"));
    crypt_init();
    QVERIFY(hash_idx >= 0);
    QVERIFY(prng_idx >= 0);
    // A second registration must not break the first.
    crypt_init();
    // The hash index must still name SHA-1 after the second crypt_init(), not be shifted by the
    // repeated registration.
    QCOMPARE(hash_idx, find_hash("sha1"));
}

// Writes the private PEM, then derives a PKCS#1 RSAPublicKey DER from it; the && stops at the
// first failing command, so no DER is made without its PEM.
bool TestCheckSignature::makeKey(int bits, const QString& name)
{
    return runOpenssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", QString("rsa_keygen_bits:%1").arg(bits), "-out",
                       privateKey(name)})
        && runOpenssl({"rsa", "-in", privateKey(name), "-RSAPublicKey_out", "-outform", "DER", "-out",
                       m_keys.filePath(name + ".der")});
}

// The task is a child of the local owner, so it is deleted on return. The recorder logs its
// signals with the prefix "c", and a separate lambda logs checkDone, noting when the emitted task
// pointer is not this task. A run that is still Running after 20 s returns "still running", which
// matches no expected log.
QStringList TestCheckSignature::runCheck(const QString& path, const QString& md5, bool cancelOnFailure,
                                         TaskState& endState)
{
    QObject owner;
    SignalRecorder recorder;
    auto* task = new CheckSignatureTaskSpecification(path, md5, cancelOnFailure, &owner, 0.2);
    recorder.watch(task, "c");
    connect(task, &CheckSignatureTaskSpecification::checkDone, &recorder,
            [&recorder, task](bool pass, CheckSignatureTaskSpecification* which) {
                recorder.log << QStringLiteral("c checkDone %1%2").arg(pass ? "true" : "false",
                                                                        which == task ? "" : " (other task)");
            });
    task->execute();
    // qWaitFor spins the event loop, so results the worker posts back are delivered while the test
    // waits.
    if (!QTest::qWaitFor([task]() { return task->state() != TaskState::Running; }, 20000))
        return {"still running"};
    endState = task->state();
    // Progress lines are dropped because their number depends on timing.
    return recorder.withoutProgress();
}

// Each row names one tampering ("fault") that signature() applies after signing, and the verdict
// it expects.
void TestCheckSignature::signature_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("pass");
    QTest::newRow("pss, salt 8") << Pss8 << "" << true;
    QTest::newRow("pss, salt 8, empty file") << Pss8 << "empty file" << true;
    // A valid PKCS#1 v1.5 signature made with the right key must still fail.
    QTest::newRow("pkcs1 v1.5") << QStringList() << "" << false;
    QTest::newRow("pss, salt 20")
        << QStringList({"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:20"}) << "" << false;
    QTest::newRow("pss, salt 0")
        << QStringList({"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:0"}) << "" << false;
    QTest::newRow("byte flipped in file") << Pss8 << "flip file" << false;
    QTest::newRow("byte appended to file") << Pss8 << "append file" << false;
    QTest::newRow("byte flipped in signature") << Pss8 << "flip sig" << false;
    QTest::newRow("truncated signature") << Pss8 << "truncate sig" << false;
    QTest::newRow("empty signature") << Pss8 << "empty sig" << false;
    QTest::newRow("missing signature") << Pss8 << "missing sig" << false;
    // A ".sig" is refused by its size before it is read: a huge one from a
    // hostile mirror ended the updater with bad_alloc.
    QTest::newRow("signature one byte long") << Pss8 << "longer sig" << false;
    QTest::newRow("signature of 1 GiB") << Pss8 << "huge sig" << false;
    // The checked file is hashed in pieces across read boundaries.
    QTest::newRow("pss, salt 8, file over several reads") << Pss8 << "large file" << true;
    QTest::newRow("missing file") << Pss8 << "missing file" << false;
    // The other key is also 1024 bits, so its signature has the expected 128 bytes and fails only
    // at verification, with no size message.
    QTest::newRow("another key") << Pss8 << "other key" << false;
}

// Writes the file, signs it with openssl, checks the signature length, applies the row's fault and
// then runs the check in both cancel modes.
void TestCheckSignature::signature()
{
    QFETCH(QStringList, options);
    QFETCH(QString, fault);
    QFETCH(bool, pass);
    QTemporaryDir dir;
    const QString path = dir.filePath("client_linux_x86.ini");
    const QString sig = path + ".sig";
    // The base body is 27 bytes repeated 40 times, 1080 bytes.
    QByteArray content = fault == "empty file" ? QByteArray()
                                               : QByteArray("[client_linux_x86]\nfiles=3\n").repeated(40);
    // For "large file", 3 MiB / 1080 = 2912, plus 7 gives 2919 copies, 3,152,520 bytes. The body
    // is replaced before signing, so the signature covers it.
    if (fault == "large file")
        content = content.repeated(3 * 1024 * 1024 / content.size() + 7);
    QVERIFY2(writeFile(path, content), qPrintable(path));
    QString key = DemoKey;
    if (fault == "other key") {
        key = dir.filePath("other.pem");
        QVERIFY(runOpenssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key}));
    }
    QVERIFY(sign(key, path, sig, options));
    QByteArray signature = readFile(sig);
    // 1024-bit keys give 128-byte signatures; the size checks and refusedSizes below count on
    // that.
    QCOMPARE(signature.size(), 128);
    if (fault == "flip file")
        QVERIFY(writeFile(path, QByteArray(content).replace(100, 1, "X")));
    if (fault == "append file")
        QVERIFY(writeFile(path, content + "\n"));
    if (fault == "flip sig") {
        // XOR with 0x01 flips only the lowest bit of byte 60.
        signature[60] = char(signature.at(60) ^ 0x01);
        QVERIFY(writeFile(sig, signature));
    }
    if (fault == "truncate sig")
        QVERIFY(writeFile(sig, signature.left(127)));
    if (fault == "empty sig")
        QVERIFY(writeFile(sig, QByteArray()));
    if (fault == "longer sig")
        QVERIFY(writeFile(sig, signature + "x"));
    if (fault == "huge sig") {
        // Sparse: it costs no disk space, only a reader that takes it whole.
        QFile huge(sig);
        // The file still holds the 128-byte signature, and resize() extends it with zeros to 2^30
        // bytes.
        QVERIFY(huge.open(QIODevice::ReadWrite) && huge.resize(qint64(1) << 30));
    }
    if (fault == "missing sig")
        QVERIFY(QFile::remove(sig));
    if (fault == "missing file")
        QVERIFY(QFile::remove(path));

    // Rows expected to pass log the same either way; failing rows end "canceled" and ErrorCanceled
    // only when cancelOnFailure is set.
    for (bool cancelOnFailure : {false, true}) {
        TaskState endState = TaskState::Idle;
        const QStringList log = runCheck(path, QString(), cancelOnFailure, endState);
        QStringList expected;
        if (fault == "missing sig")
            expected << "c message Could not open file " + sig + " for reading";
        if (fault == "missing file")
            expected << "c message Could not open file " + path + " for reading";
        // The length each refused row reports: 127, 0, 129 or 2^30 bytes. A refused signature
        // still adds the general failure message after it. "truncate sig" expects the size
        // message, "Signature check failed", "checkDone false", then "finished" or "canceled".
        const QHash<QString, qint64> refusedSizes = {
            {"truncate sig", 127}, {"empty sig", 0}, {"longer sig", 129}, {"huge sig", qint64(1) << 30}};
        if (refusedSizes.contains(fault))
            expected << QString("c message Signature file %1 has %2 bytes, not the 128 of a signature")
                            .arg(sig)
                            .arg(refusedSizes.value(fault));
        if (!pass)
            expected << "c message Signature check failed for " + path;
        expected << QString("c checkDone %1").arg(pass ? "true" : "false");
        const bool cancels = !pass && cancelOnFailure;
        expected << (cancels ? "c canceled" : "c finished");
        QCOMPARE(log, expected);
        QCOMPARE(endState, cancels ? TaskState::ErrorCanceled : TaskState::Finished);
        // The worker function gives the same verdict when called directly.
        QCOMPARE(CheckSigFunc(path, QString()).run(), pass);
    }
}

// The sum comes from QCryptographicHash; the rows show that the comparison ignores letter case but
// needs all 32 hex digits.
void TestCheckSignature::md5_data()
{
    // 18 bytes times 5000 gives a 90,000-byte body.
    const QByteArray content = QByteArray("release file body\n").repeated(5000);
    const QString sum = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<bool>("pass");
    QTest::newRow("lower case") << content << sum << true;
    QTest::newRow("upper case") << content << sum.toUpper() << true;
    QTest::newRow("mixed case") << content << sum.left(16).toUpper() + sum.mid(16) << true;
    // The MD5 of zero bytes, in upper case, so an empty file is checked and passes.
    QTest::newRow("empty file") << QByteArray() << "D41D8CD98F00B204E9800998ECF8427E" << true;
    QTest::newRow("other content") << content + "x" << sum << false;
    QTest::newRow("sum prefix only") << content << sum.left(31) << false;
    // The file is never written; md5() picks this row by its tag.
    QTest::newRow("missing file") << QByteArray() << sum << false;
}

// The file sits in a subdirectory, and cancelOnFailure is always set, so every failing row ends
// ErrorCanceled.
void TestCheckSignature::md5()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, md5);
    QFETCH(bool, pass);
    QTemporaryDir dir;
    const QString path = dir.filePath("data/lib.so");
    QVERIFY(QDir(dir.path()).mkpath("data"));
    const bool missing = QByteArray(QTest::currentDataTag()) == "missing file";
    if (!missing)
        QVERIFY2(writeFile(path, content), qPrintable(path));
    TaskState endState = TaskState::Idle;
    const QStringList log = runCheck(path, md5, true, endState);
    QStringList expected;
    if (missing)
        expected << "c message Could not open file " + path + " for reading";
    if (!pass)
        expected << "c message Signature check failed for " + path;
    expected << QString("c checkDone %1").arg(pass ? "true" : "false") << (pass ? "c finished" : "c canceled");
    QCOMPARE(log, expected);
    QCOMPARE(endState, pass ? TaskState::Finished : TaskState::ErrorCanceled);
    // MD5 mode never looks for a signature file.
    QVERIFY(!QFile::exists(path + ".sig"));
}

namespace {

// A check that its test ends before the worker's result arrives.
class EndableCheck : public CheckSignatureTaskSpecification
{
public:
    using CheckSignatureTaskSpecification::CheckSignatureTaskSpecification;
    using TaskSpecification::errorCancel;
};

} // namespace

// Uses a check class that only makes the protected errorCancel() public. A missing file with the
// sum "00" makes the worker fail; the task is canceled right after execute(), before that result
// can arrive. Draining the global pool and waiting 50 ms lets any queued result be delivered. No
// checkDone may follow, the state stays ErrorCanceled, and the worker's message is still logged,
// after "canceled".
void TestCheckSignature::lateResultIsIgnored()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("missing.bin");
    QObject owner;
    SignalRecorder recorder;
    auto* task = new EndableCheck(path, "00", false, &owner, 1.0);
    recorder.watch(task, "c");
    int verdicts = 0;
    connect(task, &CheckSignatureTaskSpecification::checkDone, &owner, [&verdicts]() { ++verdicts; });
    task->execute();
    task->errorCancel();
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(50);
    QCOMPARE(verdicts, 0);
    // Only the worker's own message and the cancel itself.
    QCOMPARE(recorder.withoutProgress(),
             QStringList({"c canceled", "c message Could not open file " + path + " for reading"}));
    QCOMPARE(task->state(), TaskState::ErrorCanceled);
}

// check_err() passes on CRYPT_OK and otherwise throws crypt_exception, whose text is the given
// name, ": " and libtomcrypt's error_to_string().
void TestCheckSignature::checkErrorText()
{
    QVERIFY_THROWS_NO_EXCEPTION(check_err("rsa_import", CRYPT_OK));
    try {
        check_err("rsa_import", CRYPT_INVALID_PACKET);
        QFAIL("no exception");
    } catch (const crypt_exception& e) {
        QCOMPARE(QString(e.what()), QString("rsa_import: ") + error_to_string(CRYPT_INVALID_PACKET));
    }
    // load_key() must report 16 bytes that are no key by throwing, not by returning.
    Rsa_key key;
    const unsigned char garbage[16] = {0x30, 0x03, 0x02, 0x01};
    QVERIFY_THROWS_EXCEPTION(crypt_exception, load_key(&key, garbage, sizeof garbage));
}

// A binary that verifies with the demo key must be able to say so: the flag is
// set exactly when the compiled-in key is the demo key.
void TestCheckSignature::demoKeyIsAnnounced()
{
    // The demo public key is read from the source tree; the build counts as a demo build only if
    // it trusts exactly one key, byte for byte equal to it.
    const QByteArray demo = readFile(QStringLiteral(UPDATER_SOURCE_DIR "/demo/keys/release-public.der"));
    QVERIFY(!demo.isEmpty());
    QVERIFY(TRUSTED_KEY_COUNT >= 1);
    const bool isDemo = TRUSTED_KEY_COUNT == 1
        && QByteArray(reinterpret_cast<const char*>(TRUSTED_KEYS[0].der), int(TRUSTED_KEYS[0].size)) == demo;
    QCOMPARE(builtWithDemoKey(), isDemo);
    // Both the function and the compile-time flag must agree with that comparison.
    QCOMPARE(builtWithDemoKey(), PUBLIC_KEY_IS_DEMO);
}

// Releases signed with keys of every size a publisher may choose (and the
// 1024-bit keys of releases already published) verify; a ".sig" of another
// key's length is refused unread.
void TestCheckSignature::keySizes_data()
{
    // One row for each size that initTestCase() made a key for.
    QTest::addColumn<int>("bits");
    for (int bits : {1024, 2048, 3072, 4096})
        QTest::newRow(qPrintable(QString("%1 bits").arg(bits))) << bits;
}

// A signature has bits / 8 bytes: 1024 gives 128, 2048 gives 256, 3072 gives 384, 4096 gives 512.
void TestCheckSignature::keySizes()
{
    QFETCH(int, bits);
    QTemporaryDir dir;
    const QString path = dir.filePath("client_linux_x86.ini");
    QVERIFY(writeFile(path, "[linux]\nbin/app=0123456789abcdef0123456789abcdef::3\n"));
    const QString name = QString::number(bits);
    QVERIFY(sign(privateKey(name), path, path + ".sig", Pss8));
    QCOMPARE(readFile(path + ".sig").size(), bits / 8);
    const QByteArray der = publicDer(name);
    const auto* key = reinterpret_cast<const unsigned char*>(der.constData());
    QString problem;
    // The single-key overload: key points into der, which must outlive the call, and problem stays
    // empty on success.
    QVERIFY(CheckSigFunc::checkFileSignature(path, key, (unsigned long)der.size(), &problem));
    QCOMPARE(problem, QString());

    // Signs again with a key of another size. For 1024 bits the 4096-bit key gives "has 512 bytes,
    // not the 128 of a signature".
    const int otherBits = bits == 4096 ? 2048 : 4096;
    QVERIFY(sign(privateKey(QString::number(otherBits)), path, path + ".sig", Pss8));
    QVERIFY(!CheckSigFunc::checkFileSignature(path, key, (unsigned long)der.size(), &problem));
    QCOMPARE(problem, QString("Signature file %1.sig has %2 bytes, not the %3 of a signature")
                          .arg(path).arg(otherBits / 8).arg(bits / 8));
}

// A build trusting several keys (old and new, while a publisher moves to a
// new one) accepts a release signed with any of them and nothing else.
void TestCheckSignature::trustedKeyList_data()
{
    QTest::addColumn<QStringList>("trusted");  // key names; "garbage": bytes that are no key
    QTest::addColumn<QString>("signer");
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QString>("problem");      // "%1" stands for the ".sig" path

    const QStringList oldAndNew = {"1024", "3072"};
    QTest::newRow("old key") << oldAndNew << "1024" << true << "";
    QTest::newRow("new key") << oldAndNew << "3072" << true << "";
    QTest::newRow("new key listed first") << QStringList({"3072", "1024"}) << "3072" << true << "";
    QTest::newRow("two keys of one size, second") << QStringList({"2048", "other2048"}) << "other2048" << true << "";
    QTest::newRow("untrusted key of a trusted size") << oldAndNew << "2048" << false
                                                     << "Signature file %1 has 256 bytes, not the 128 or 384 of a signature";
    // Same size as a trusted key, so it passes the size check, and a plain verification failure
    // leaves the problem text empty.
    QTest::newRow("untrusted key, same size as a trusted one") << QStringList({"2048", "3072"}) << "other2048" << false
                                                               << "";
    // A key that fails to load is skipped, and the later key still verifies.
    QTest::newRow("unusable key in the list is skipped") << QStringList({"garbage", "3072"}) << "3072" << true << "";
    QTest::newRow("only unusable keys") << QStringList({"garbage"}) << "3072" << false
                                        << "No usable release verification key";
    QTest::newRow("no key") << QStringList() << "3072" << false << "No usable release verification key";
}

// Builds the trusted list from the named DER files and compares the verdict and the reported
// problem.
void TestCheckSignature::trustedKeyList()
{
    QFETCH(QStringList, trusted);
    QFETCH(QString, signer);
    QFETCH(bool, pass);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString path = dir.filePath("client_linux_x86.ini");
    QVERIFY(writeFile(path, "[linux]\nbin/app=0123456789abcdef0123456789abcdef::3\n"));
    QVERIFY(sign(privateKey(signer), path, path + ".sig", Pss8));

    // keys holds raw pointers into these byte arrays, so ders must stay alive and unchanged until
    // the check returns.
    QList<QByteArray> ders;
    for (const QString& name : trusted)
        ders << (name == "garbage" ? QByteArray("\x30\x03\x02\x01\x05 not a key") : publicDer(name));
    QVector<TrustedKey> keys;
    for (const QByteArray& der : ders)
        keys.append({reinterpret_cast<const unsigned char*>(der.constData()), (unsigned long)der.size()});
    QString reported;
    QCOMPARE(CheckSigFunc::checkFileSignature(path, keys.constData(), keys.size(), &reported), pass);
    // Rows whose problem names the file get the ".sig" path filled in for "%1".
    QCOMPARE(reported, problem.contains("%1") ? problem.arg(path + ".sig") : problem);
}

QTEST_GUILESS_MAIN(TestCheckSignature)
#include "tst_checksignature.moc"
