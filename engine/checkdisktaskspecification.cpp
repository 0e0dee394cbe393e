// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/checkdisktaskspecification.h"

#include "release/filespecifications.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStorageInfo>

#include <limits>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

// Only overflow from a positive b is clamped; the sizes summed in this file are expected to be
// non-negative.
qint64 saturatingAdd(qint64 a, qint64 b)
{
    if (b > 0 && a > std::numeric_limits<qint64>::max() - b)
        return std::numeric_limits<qint64>::max();
    return a + b;
}

QString mebibytes(qint64 bytes)
{
    // For example, 1572864 bytes gives "1.5 MiB".
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + " MiB";
}

// The directory itself when it exists, else its nearest existing parent:
// the run creates missing directories there.
QString existingDirectory(QString path, const QString& root)
{
    // The path climbs one parent at a time and stops at root's length, never rising above the
    // installation. For example, with root /opt/c and /opt/c/a/b and /opt/c/a both missing, the
    // result is /opt/c.
    while (!QFileInfo(path).isDir() && path.size() > root.size())
        path = QFileInfo(path).absolutePath();
    return path;
}

} // namespace

CheckDiskTaskSpecification::CheckDiskTaskSpecification(const FileSpecifications* specifications,
                                                       const QString& appRoot, const QString& tempDir,
                                                       QObject* parent, double weight)
    : TaskSpecification(parent, weight)
    , m_specifications(specifications)
    , m_appRoot(appRoot)
    , m_tempDir(tempDir)
{
}

qint64 CheckDiskTaskSpecification::withMargin(qint64 bytes)
{
    // The value is split as hundreds and remainder so that bytes * 5 cannot overflow. For example,
    // 1050 bytes gives 10*5 + 50*5/100 = 52, and the result is 1050 + 52 + 16 MiB.
    const qint64 share = bytes / 100 * MarginPercent + bytes % 100 * MarginPercent / 100;
    return saturatingAdd(saturatingAdd(bytes, share), MarginBytes);
}

qint64 CheckDiskTaskSpecification::downloadBytes(const FileSpecifications& specifications)
{
    qint64 total = 0;
    for (const FileDownloadSpecification& file : specifications.downloadList)
        total = saturatingAdd(total, file.size);
    // A patch and its result lie side by side; a failed one is fetched whole.
    for (const FilePatchSpecification& file : specifications.patchList)
        total = saturatingAdd(total, qMax(file.whole.size, saturatingAdd(file.patch.patchSize, file.patch.resultSize)));
    return total;
}

qint64 CheckDiskTaskSpecification::stagedBytes(const FileSpecifications& specifications, const QString& tempDir)
{
    // Sizes are keyed by name, with patches keyed by their patch path and result size; a later
    // entry with the same key overwrites an earlier one.
    QHash<QString, qint64> downloadSizes;
    for (const FileDownloadSpecification& file : specifications.downloadList)
        downloadSizes.insert(file.fileName, file.size);
    for (const FilePatchSpecification& file : specifications.patchList)
        downloadSizes.insert(file.patch.path, file.patch.resultSize);
    qint64 total = 0;
    for (const FileReplaceSpecification& file : specifications.replaceList) {
        qint64 size = file.size;
        if (!file.hasUnzip()) {
            // Stored as downloaded: its size is the download's, or that of the
            // copy an earlier attempt left in the session.
            const auto it = downloadSizes.constFind(file.fileName);
            // A name that is neither listed nor present in tempDir counts as 0 bytes, because
            // QFileInfo reports size 0 for a missing file.
            size = it != downloadSizes.constEnd() ? it.value() : QFileInfo(tempDir + "/" + file.fileName).size();
        }
        total = saturatingAdd(total, size);
    }
    return total;
}

void CheckDiskTaskSpecification::run()
{
    // Room is checked only once the installation is known to be writable, so at most one reason is
    // reported.
    QString reason = unwritableReason();
    if (reason.isEmpty())
        reason = roomReason();
    if (!reason.isEmpty()) {
        emit error(reason);
        errorCancel();
        return;
    }
    setProgress(1.0);
    finish();
}

QString CheckDiskTaskSpecification::unwritableReason() const
{
    // A run that neither replaces nor deletes anything writes nothing below the installation, so
    // nothing is checked.
    if (m_specifications->replaceList.isEmpty() && m_specifications->deleteList.isEmpty())
        return QString();
    QSet<QString> directories{ m_appRoot };
    for (const FileReplaceSpecification& file : m_specifications->replaceList)
        directories.insert(QFileInfo(m_appRoot + "/" + file.pureDestFilePath()).absolutePath());
    for (const QString& path : m_specifications->deleteList)
        directories.insert(QFileInfo(m_appRoot + "/" + path).absolutePath());
    QSet<QString> checked;
    for (const QString& wanted : std::as_const(directories)) {
        const QString directory = existingDirectory(wanted, m_appRoot);
        // Several wanted directories may fall back to the same existing parent; each one is tested
        // only once.
        if (checked.contains(directory))
            continue;
        checked.insert(directory);
        // Both write and search permission are needed to create, rename or delete entries in a
        // directory. errno is read right after the failed call.
        if (::access(QFile::encodeName(directory).constData(), W_OK | X_OK) != 0) {
            const QString text = QString::fromLocal8Bit(std::strerror(errno));
            return QStringLiteral("Cannot write to %1: %2. The update needs write access to the installation; "
                                  "run it as the user who installed Corvane, or make the installation writable.")
                .arg(QDir::toNativeSeparators(directory), text);
        }
    }
    return QString();
}

QString CheckDiskTaskSpecification::roomReason() const
{
    const qint64 download = downloadBytes(*m_specifications);
    const qint64 staged = stagedBytes(*m_specifications, m_tempDir);
    const QStorageInfo temp(m_tempDir);
    const QStorageInfo install(m_appRoot);
    struct Need
    {
        QString directory;
        QStorageInfo storage;
        qint64 bytes;
    };
    QList<Need> needs;
    // When both directories lie on one file system, one combined need is checked. For example, 100
    // MiB of downloads and 200 MiB staged need withMargin(300 MiB) there.
    if (temp.isValid() && install.isValid() && temp.rootPath() == install.rootPath()
        && temp.device() == install.device()) {
        // One file system holds both.
        if (download > 0 || staged > 0)
            needs.append({ m_appRoot, install, withMargin(saturatingAdd(download, staged)) });
    } else {
        if (download > 0)
            needs.append({ m_tempDir, temp, withMargin(download) });
        if (staged > 0)
            needs.append({ m_appRoot, install, withMargin(staged) });
    }
    for (const Need& need : std::as_const(needs)) {
        // A storage that cannot be queried is skipped, and a negative bytesAvailable (unknown) is
        // treated as enough; only the first lacking need is reported.
        if (!need.storage.isValid())
            continue;
        const qint64 available = need.storage.bytesAvailable();
        if (available >= 0 && available < need.bytes)
            return QStringLiteral("Not enough free space in %1: the update needs %2 there (with a margin of "
                                  "%3 % and 16 MiB), but only %4 are free. Free some space and run the update again.")
                .arg(QDir::toNativeSeparators(need.directory), mebibytes(need.bytes))
                .arg(MarginPercent)
                .arg(mebibytes(available));
    }
    return QString();
}
