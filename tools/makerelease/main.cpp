// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// The publisher's tool: turns a build of the client into the signed mirror
// tree of one release, or makes a new release key pair.
//
//   makerelease --from DIR --out MIRRORDIR --version N --key PRIVATE.pem
//               [--type client_linux_x86] [--section linux]
//               [--compress GLOB]... [--delete PATH]... [--previous OLDDIR]...
//               [--changelog FILE] [--force]
//   makerelease --generate-key OUTDIR [--bits 3072]
//
// Errors go to stderr as lines "makerelease: <reason>", one per problem, with
// exit code 1 (2 for a command line that cannot be understood).
#include "download/tomcryptutil.h"
#include "tools/makerelease/releasekey.h"
#include "tools/makerelease/releasemaker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_stop{ false };

// Key sizes of new keys; the updater verifies any of them (and older 1024-bit keys).
const int kDefaultKeyBits = 3072;
const int kMinKeyBits = 2048;
const int kMaxKeyBits = 4096;

void onSignal(int)
{
    g_stop.store(true);
}

// One line, whatever the names in it hold.
int fail(QString text, int code = 1)
{
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    std::fprintf(stderr, "makerelease: %s\n", qPrintable(text));
    return code;
}

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB");
}

// Creates path with mode 0600 and refuses to overwrite: a key is never lost
// to a second run.
bool writeNewFile(const QString& path, const QByteArray& data, mode_t mode, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = errno == EEXIST ? QStringLiteral("%1 already exists; a key is never overwritten").arg(path)
                                 : QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size()
                    && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(name.constData());
        *error = QStringLiteral("cannot write %1").arg(path);
    }
    return ok;
}

// A word the shell passes on unchanged.
QString shellQuoted(const QString& word)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_/.,:+=@%-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

int generateKey(const QString& outDir, int bits)
{
    try {
        crypt_init();
    } catch (const crypt_exception& e) {
        return fail(QString::fromLatin1(e.what()));
    }
    if (!QDir().mkpath(outDir))
        return fail(QStringLiteral("cannot create %1").arg(outDir));
    const QString dir = QFileInfo(outDir).absoluteFilePath();
    const QString privatePath = dir + QStringLiteral("/release-private.pem");
    const QString publicPath = dir + QStringLiteral("/release-public.der");
    if (QFileInfo::exists(privatePath) || QFileInfo::exists(publicPath))
        return fail(QStringLiteral("%1 already holds a release key; a key is never overwritten").arg(dir));
    ReleaseKey key;
    QString error;
    if (!key.generate(bits, &error))
        return fail(error);
    if (key.bits() != bits)
        return fail(QStringLiteral("the new key has %1 bits, not %2").arg(key.bits()).arg(bits));
    const QByteArray pem = key.privatePem();
    const QByteArray der = key.publicDer();
    if (pem.isEmpty() || der.isEmpty())
        return fail(QStringLiteral("cannot export the new key"));
    if (!writeNewFile(privatePath, pem, 0600, &error))
        return fail(error);
    if (!writeNewFile(publicPath, der, 0644, &error)) {
        QFile::remove(privatePath);
        return fail(error);
    }
    // The build folder this tool was built in; an existing folder keeps its
    // other settings, and a demo key chosen there before is switched off.
    const QString buildDir = shellQuoted(QStringLiteral(MAKERELEASE_BUILD_DIR));
    std::printf("Wrote %s (%d-bit, private, mode 0600: keep it secret and backed up)\n"
                "  and %s (public, PKCS#1 DER).\n\n"
                "Build the updater with this key:\n"
                "  cmake -S %s -B %s -DUPDATER_DEMO_KEY=OFF %s\n"
                "  cmake --build %s\n\n"
                "Sign releases with it:\n"
                "  makerelease --from BUILD --out MIRRORDIR --version N --key %s\n",
                qPrintable(privatePath), key.bits(), qPrintable(publicPath),
                qPrintable(shellQuoted(QStringLiteral(MAKERELEASE_SOURCE_DIR))), qPrintable(buildDir),
                qPrintable(shellQuoted(QStringLiteral("-DUPDATER_PUBLIC_KEY_DER=") + publicPath)),
                qPrintable(buildDir), qPrintable(shellQuoted(privatePath)));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("makerelease"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Makes and signs the mirror tree of one client release:\n"
        "MIRRORDIR/N/TYPE.ini, MIRRORDIR/N/TYPE.ini.sig and every file of DIR below MIRRORDIR/N/SECTION/."));
    parser.addHelpOption();
    parser.addOptions({
        { "from", "The build of the client to release (the installation tree).", "DIR" },
        { "out", "The mirror tree; the release goes to MIRRORDIR/N. The deletions of the earlier releases "
                 "there are carried forward.", "MIRRORDIR" },
        { "version", "The release's version number (a positive integer).", "N" },
        { "key", "Unencrypted PEM RSA private key (PKCS#1 or PKCS#8).", "PRIVATE.pem" },
        { "type", "Client type, the product ini's name.", "TYPE", QStringLiteral("client_linux_x86") },
        { "section", "Directory of the files below MIRRORDIR/N.", "SECTION", QStringLiteral("linux") },
        { "compress", "Store files whose relative path matches GLOB (fnmatch, \"*\" crosses \"/\") gzip-compressed "
                      "as NAME.gz. Repeatable.", "GLOB" },
        { "delete", "Have the updater delete PATH (relative to the installation). Repeatable.", "PATH" },
        { "previous", "An earlier release's tree: every file it has and DIR lacks is deleted, and its files "
                      "get patches to the new ones (see --patch-share). Repeatable.",
          "OLDDIR" },
        { "patch-share", "Publish a patch only when it is at most this share of the whole file's download "
                         "(0 to 1; 0 makes no patches).", "SHARE", QStringLiteral("0.5") },
        { "changelog", "Publish FILE as changelog_client.txt of the release.", "FILE" },
        { "force", "Replace an existing MIRRORDIR/N whole." },
        { "generate-key", "Write a new key pair (release-private.pem, release-public.der) into OUTDIR.",
          "OUTDIR" },
        { "bits", QStringLiteral("Size of the key --generate-key makes (%1 to %2, default %3).")
                      .arg(kMinKeyBits).arg(kMaxKeyBits).arg(kDefaultKeyBits), "BITS", QString::number(kDefaultKeyBits) },
    });
    if (!parser.parse(app.arguments()))
        return fail(parser.errorText(), 2);
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()), 2);

    if (parser.isSet(QStringLiteral("bits")) && !parser.isSet(QStringLiteral("generate-key")))
        return fail(QStringLiteral("--bits goes with --generate-key"), 2);
    if (parser.isSet(QStringLiteral("generate-key"))) {
        bool ok = false;
        const int bits = parser.value(QStringLiteral("bits")).toInt(&ok);
        // Each prime takes half the size in whole bytes.
        if (!ok || bits < kMinKeyBits || bits > kMaxKeyBits || bits % 16 != 0)
            return fail(QStringLiteral("--bits %1: give a key size from %2 to %3 bits, a multiple of 16")
                            .arg(parser.value(QStringLiteral("bits")))
                            .arg(kMinKeyBits)
                            .arg(kMaxKeyBits), 2);
        return generateKey(parser.value(QStringLiteral("generate-key")), bits);
    }

    for (const char* required : { "from", "out", "version", "key" }) {
        if (!parser.isSet(QString::fromLatin1(required)))
            return fail(QStringLiteral("--%1 is required (see --help)").arg(QString::fromLatin1(required)), 2);
    }
    ReleaseOptions options;
    options.fromDir = parser.value(QStringLiteral("from"));
    options.outDir = parser.value(QStringLiteral("out"));
    options.version = parser.value(QStringLiteral("version"));
    options.keyPath = parser.value(QStringLiteral("key"));
    options.type = parser.value(QStringLiteral("type"));
    options.section = parser.value(QStringLiteral("section"));
    options.compressGlobs = parser.values(QStringLiteral("compress"));
    options.deletePaths = parser.values(QStringLiteral("delete"));
    options.previousDirs = parser.values(QStringLiteral("previous"));
    options.changelog = parser.value(QStringLiteral("changelog"));
    bool shareOk = false;
    options.patchShare = parser.value(QStringLiteral("patch-share")).toDouble(&shareOk);
    if (!shareOk || options.patchShare < 0 || options.patchShare > 1)
        return fail(QStringLiteral("--patch-share %1: give a share from 0 to 1, such as 0.5")
                        .arg(parser.value(QStringLiteral("patch-share"))), 2);
    options.force = parser.isSet(QStringLiteral("force"));

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    QElapsedTimer shown;
    shown.start();
    bool progressShown = false;
    auto progress = [&](int files, int totalFiles, qint64 bytes, qint64 totalBytes) {
        // Only worth a line for releases that take a moment.
        if (!terminal || (totalFiles < 100 && totalBytes < (qint64(256) << 20))
            || (shown.elapsed() < 250 && files < totalFiles))
            return;
        shown.restart();
        progressShown = true;
        std::fprintf(stderr, "\r%d/%d files, %s of %s   ", files, totalFiles, qPrintable(mebibytes(bytes)),
                     qPrintable(mebibytes(totalBytes)));
        std::fflush(stderr);
    };

    ReleaseMaker maker(options);
    ReleaseSummary summary;
    QString error;
    const bool ok = maker.make(&summary, &error, &g_stop, progress);
    if (progressShown)
        std::fprintf(stderr, "\n");
    if (!ok) {
        // One line per problem; the lines come escaped.
        for (const QString& line : error.split(QLatin1Char('\n')))
            fail(line);
        return 1;
    }

    std::printf("Release %s of %s written to %s\n"
                "  files:               %d (%d compressed)\n"
                "  deletions:           %d%s\n"
                "  patches:             %d, saving %lld bytes (%s) against whole files\n"
                "  bytes on the mirror: %lld (%s)\n"
                "  signature:           %d-bit key, verified\n\n"
                "Next: copy %s to every mirror, so that it lies below the base URL listed in\n"
                "mirrors.ini (e.g. rsync -a %s/ HOST:/srv/www/corvane/%s/); copy it whole, and\n"
                "only then announce version %s through the version service.\n",
                qPrintable(QFileInfo(summary.versionDir).fileName()), qPrintable(options.type),
                qPrintable(summary.versionDir), summary.files, summary.compressedFiles, summary.deletions,
                qPrintable(summary.carriedDeletions > 0
                               ? QStringLiteral(" (%1 carried forward from the releases in %2)")
                                     .arg(summary.carriedDeletions)
                                     .arg(QFileInfo(summary.versionDir).path())
                               : QString()),
                summary.patches, (long long)summary.patchBytesSaved, qPrintable(mebibytes(summary.patchBytesSaved)),
                (long long)summary.mirrorBytes, qPrintable(mebibytes(summary.mirrorBytes)), summary.keyBits,
                qPrintable(summary.versionDir), qPrintable(summary.versionDir),
                qPrintable(QFileInfo(summary.versionDir).fileName()), qPrintable(QFileInfo(summary.versionDir).fileName()));
    return 0;
}
