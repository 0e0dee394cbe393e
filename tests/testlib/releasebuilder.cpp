// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/releasebuilder.h"

#include "testlib/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

// The source directory is compiled in through UPDATER_SOURCE_DIR, so the path does not depend on
// the working directory.
QString ReleaseBuilder::demoPrivateKey()
{
    return QStringLiteral(UPDATER_SOURCE_DIR "/demo/keys/release-private.pem");
}

QString ReleaseBuilder::demoPublicKeyDer()
{
    return QStringLiteral(UPDATER_SOURCE_DIR "/demo/keys/release-public.der");
}

// Stops at the first file that cannot be written, leaving earlier files in place. An empty map
// only creates dir.
bool ReleaseBuilder::writeTree(const QString& dir, const QMap<QString, QByteArray>& files)
{
    if (!QDir().mkpath(dir))
        return false;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!writeFile(dir + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

// waitForFinished() also returns false when the executable could not be started, so that case
// gives -1 as well. After a timeout the process is killed and given up to 5 s more, so it is
// reaped and its output can still be read. A crash gives -1 too.
int ReleaseBuilder::run(const QStringList& args, QByteArray* out, QByteArray* err, int timeoutMs)
{
    QProcess process;
    process.start(QStringLiteral(MAKERELEASE_EXE), args);
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished)
        process.kill();
    process.waitForFinished(5000);
    if (out)
        *out = process.readAllStandardOutput();
    if (err)
        *err = process.readAllStandardError();
    if (!finished || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

// Removes the source tree of an earlier make of the same version first, so no stale files end up
// in the release.
QString ReleaseBuilder::make(const QString& workDir, const ReleaseSpec& spec, QString* error)
{
    const QString source = workDir + QStringLiteral("/source-%1").arg(spec.version);
    const QString mirror = workDir + QStringLiteral("/mirror");
    QDir(source).removeRecursively();
    if (!writeTree(source, spec.files)) {
        if (error)
            *error = QStringLiteral("cannot write the source tree %1").arg(source);
        return QString();
    }
    QStringList args = { QStringLiteral("--from"), source, QStringLiteral("--out"), mirror,
                         QStringLiteral("--version"), QString::number(spec.version),
                         QStringLiteral("--key"), spec.keyPath.isEmpty() ? demoPrivateKey() : spec.keyPath,
                         QStringLiteral("--type"), spec.type, QStringLiteral("--section"), spec.section,
                         QStringLiteral("--force") };
    for (const QString& glob : spec.compress)
        args << QStringLiteral("--compress") << glob;
    for (const QString& path : spec.deletes)
        args << QStringLiteral("--delete") << path;
    // For each earlier version, builds a patch base from that version's source tree, keeping only
    // the paths this version still ships. E.g. if source-100 has a and b and this spec has a and
    // c, the base holds only a (from 100), so b is not seen as deleted. Without an earlier make
    // into the same workDir, the base is empty.
    for (int earlier : spec.patchesFrom) {
        const QString from = workDir + QStringLiteral("/source-%1").arg(earlier);
        const QString base = workDir + QStringLiteral("/patchbase-%1-%2").arg(spec.version).arg(earlier);
        QDir(base).removeRecursively();
        QMap<QString, QByteArray> kept;
        for (auto it = spec.files.cbegin(); it != spec.files.cend(); ++it) {
            if (QFileInfo(from + QLatin1Char('/') + it.key()).isFile())
                kept.insert(it.key(), readFile(from + QLatin1Char('/') + it.key()));
        }
        if (!writeTree(base, kept)) {
            if (error)
                *error = QStringLiteral("cannot write %1").arg(base);
            return QString();
        }
        args << QStringLiteral("--previous") << base;
    }
    // A changelog file is written and passed only when there is text for it.
    if (!spec.changelog.isEmpty()) {
        const QString changelog = workDir + QStringLiteral("/changelog-%1.txt").arg(spec.version);
        if (!writeFile(changelog, spec.changelog)) {
            if (error)
                *error = QStringLiteral("cannot write %1").arg(changelog);
            return QString();
        }
        args << QStringLiteral("--changelog") << changelog;
    }
    // Standard output is discarded; standard error, trimmed, becomes the error text.
    QByteArray err;
    const int code = run(args, nullptr, &err);
    if (code != 0) {
        if (error)
            *error = QString::fromLocal8Bit(err.trimmed());
        return QString();
    }
    return mirror;
}
