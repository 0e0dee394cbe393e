// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/makedownloadreplacelisttaskspecification.h"

#include "config/settingstext.h"
#include "download/checksignaturetaskspecification.h"
#include "release/filehash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QAtomicInt>
#include <QSemaphore>
#include <QSet>
#include <QSettings>
#include <QThread>
#include <QThreadPool>
#include <QVector>

#include <utility>

namespace {

// Quiet: a missing or unreadable file is simply not up to date. An empty sum
// means the signature check, as for every other file check.
bool md5Matches(const QString& path, const QString& expected)
{
    if (expected.isEmpty())
        return QFileInfo(path).isFile() && CheckSigFunc(path, QString()).run();
    return FileHash::regularFileMatches(path, expected);
}

bool existsInInstallation(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(const TaskContext& context,
                                                         const QSharedPointer<FileSpecifications>& specifications)
    : m_tempDir(context.tempDir)
    , m_clientType(context.clientType)
    , m_clientVersion(context.clientVersion)
    , m_appRootPath(context.installDir)
    , m_specifications(specifications)
{
}

bool MakeDownloadReplaceListFunc::run()
{
    FileSpecifications& specs = *m_specifications;
    specs.clear();
    const QString iniPath = ProductIni::path(m_tempDir, m_clientType);
    emit message(QStringLiteral("Compiling download and replace list"));

    QSettings settings(iniPath, QSettings::IniFormat);
    if (!checkReleaseKeys(settings, specs.signedVersion)) {
        // Another release's file, however well signed: a later attempt
        // (Restart, the next start) fetches it afresh instead of reusing it.
        QFile::remove(iniPath);
        QFile::remove(iniPath + QStringLiteral(".sig"));
        return false;
    }
    const int n = ProductIni::entryCount(settings);
    if (n == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }

    // First every line is read and checked in order, so an invalid one stops
    // the run before any file is read; then the files are hashed on all cores.
    QVector<Item> items;
    items.reserve(n);
    const QStringList sections = settings.childGroups();
    for (const QString& section : sections) {
        settings.beginGroup(section);
        const QStringList keys = settings.allKeys();
        for (const QString& key : keys) {
            Item item;
            // Keys and unpacked names are paths below the installation and
            // the temporary directory: one that leaves them stops the run.
            if (!ProductIni::readLine(settings, section, key, item)) {
                for (int k = 1; k <= items.size() + 1; ++k)
                    emit progress(qreal(k) / n);
                emit message(QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section));
                return false;
            }
            items.append(item);
        }
        settings.endGroup();
    }

    // A path the release installs and deletes again would be reported as
    // updated and then be gone.
    QSet<QString> installed;
    for (const Item& item : std::as_const(items)) {
        if (!item.isDelete)
            installed.insert(QDir::cleanPath(item.replace.pureDestFilePath()));
    }
    for (const Item& item : std::as_const(items)) {
        if (item.isDelete && installed.contains(QDir::cleanPath(item.deleteKey))) {
            emit message(QStringLiteral("Warning: product ini installs %1 and also lists it under delete")
                             .arg(item.deleteKey));
            return false;
        }
    }

    checkAll(items, n);

    // A compressed file unpacked in the temporary directory lies under its
    // installed name, which must not be another entry's file there.
    QSet<QString> storedNames;
    for (const Item& item : std::as_const(items)) {
        if (!item.isDelete)
            storedNames.insert(item.download.fileName);
    }
    for (const Item& item : std::as_const(items)) {
        if (item.isDelete) {
            if (item.listed)
                specs.deleteList.append(item.deleteKey);
            continue;
        }
        if (!item.listed)
            continue;
        if (item.unpackedReady && !storedNames.contains(item.replace.unzipFileName)) {
            specs.replaceList.append(FileSpecifications::installedAsStored(item.replace));
            continue;
        }
        if (item.needsDownload && !item.installedMd5.isEmpty())
            specs.installedMd5.insert(item.download.fileName, item.installedMd5);
        specs.replaceList.append(item.replace);
        if (item.needsDownload)
            specs.downloadList.append(item.download);
    }
    return true;
}

bool MakeDownloadReplaceListFunc::checkReleaseKeys(QSettings& settings, int& signedVersion)
{
    const QStringList topKeys = settings.childKeys();
    if (topKeys.contains(QLatin1String(ProductIni::TypeKey))) {
        const QString type = settingText(settings, QLatin1String(ProductIni::TypeKey));
        if (type != m_clientType) {
            emit message(QStringLiteral("Refusing the product ini: it is for client type %1, not %2")
                             .arg(type, m_clientType));
            return false;
        }
    }
    if (topKeys.contains(QLatin1String(ProductIni::VersionKey))) {
        const QString text = settingText(settings, QLatin1String(ProductIni::VersionKey));
        bool ok = false;
        const int version = text.toInt(&ok, 10);
        if (!ok || version != m_clientVersion) {
            emit message(QStringLiteral("Refusing the product ini: it is for version %1, not %2")
                             .arg(text)
                             .arg(m_clientVersion));
            return false;
        }
        signedVersion = version;
    }
    return true;
}

void MakeDownloadReplaceListFunc::check(Item& item) const
{
    if (item.isDelete) {
        item.listed = existsInInstallation(m_appRootPath + QLatin1Char('/') + item.deleteKey);
        return;
    }
    const QString installed = m_appRootPath + QLatin1Char('/') + item.replace.destFileName(QString());
    const QString& installedMd5 = item.replace.hasUnzip() ? item.replace.md5 : item.download.md5;
    // The sum is kept: a patch may start from the installed file.
    const QString actualMd5 = installedMd5.isEmpty() ? QString() : FileHash::regularFileMd5(installed);
    if (actualMd5.isEmpty() ? md5Matches(installed, installedMd5)
                            : actualMd5.compare(installedMd5, Qt::CaseInsensitive) == 0)
        return;
    item.listed = true;
    item.installedMd5 = actualMd5;
    item.needsDownload = !md5Matches(m_tempDir + QLatin1Char('/') + item.download.fileName, item.download.md5);
    // A compressed file an interrupted session already has unpacked (as a
    // patch leaves it) and checked.
    item.unpackedReady = item.needsDownload && item.replace.hasUnzip()
        && md5Matches(m_tempDir + QLatin1Char('/') + item.replace.unzipFileName, installedMd5);
}

void MakeDownloadReplaceListFunc::checkAll(QVector<Item>& items, int n)
{
    // Items are taken in order by whoever is free: this thread and as many
    // pool threads as are idle now. Only this thread reports progress, one
    // step per checked key, so the steps arrive in order and end at 1.0.
    QAtomicInt next(0);
    QAtomicInt done(0);
    QSemaphore helpersDone;
    const auto work = [this, &items, &next, &done]() {
        for (;;) {
            const int i = next.fetchAndAddRelaxed(1);
            if (i >= items.size())
                return;
            check(items[i]);
            done.fetchAndAddRelease(1);
        }
    };
    int helpers = 0;
    for (int i = 1; i < QThread::idealThreadCount(); ++i) {
        const bool started = QThreadPool::globalInstance()->tryStart([&work, &helpersDone]() {
            work();
            helpersDone.release();
        });
        if (!started)
            break;
        ++helpers;
    }

    int reported = 0;
    const auto report = [this, &reported, n](int upTo) {
        while (reported < upTo) {
            ++reported;
            emit progress(qreal(reported) / n);
        }
    };
    for (;;) {
        const int i = next.fetchAndAddRelaxed(1);
        if (i >= items.size())
            break;
        check(items[i]);
        report(done.fetchAndAddRelease(1) + 1);
    }
    // The helpers' last items may still be running; their results are read
    // only after they have let go.
    while (!helpersDone.tryAcquire(helpers, 50))
        report(done.loadAcquire());
    report(done.loadAcquire());
}

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    const TaskContext& context, FileSpecifications& specifications, QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_context(context)
    , m_destSpecifications(specifications)
    , m_specifications(new FileSpecifications)
{
}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunction()
{
    m_specifications.reset(new FileSpecifications);
    return new MakeDownloadReplaceListFunc(m_context, m_specifications);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    if (ok)
        m_destSpecifications = *m_specifications;
    ASyncTaskSpecification::runDone(ok);
}
