// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/makedownloadreplacelisttaskspecification.h"

#include "config/configuration.h"
#include "config/settingstext.h"
#include "download/checksignaturetaskspecification.h"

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

#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kDeleteSection = "delete";
const char* const kFieldSeparator = "::";
// Keys outside any section, which older updaters ignore: the release the
// signed file belongs to, so that it cannot be served for another one.
const char* const kVersionKey = "version";
const char* const kTypeKey = "type";

// Quiet: a missing or unreadable file is simply not up to date. An empty sum
// means the signature check, as for every other file check. Only a regular
// file is ever opened: reading a FIFO or a device at a release path would
// block the run for good (or act on the device); anything else is out of date
// and gets replaced.
QString fileMd5(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::stat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return QString();
    // Non-blocking, and checked again on the open file: it may have been
    // swapped for a FIFO since the stat.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return QString();
    QFile file;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
        || !file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QString();
    }
    QByteArray md5;
    if (!CheckSigFunc::md5OfFile(file, md5))
        return QString();
    return QString::fromLatin1(md5.toHex());
}

bool md5Matches(const QString& path, const QString& expected)
{
    if (expected.isEmpty()) {
        struct stat info;
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)
            && CheckSigFunc(path, QString()).run();
    }
    const QString md5 = fileMd5(path);
    return !md5.isEmpty() && md5.compare(expected, Qt::CaseInsensitive) == 0;
}

// A path the lists may hold: inside the installation and naming a file. A
// trailing "/" would be read as the same name as the path without it.
bool isFilePath(const QString& path)
{
    return FileSpecifications::staysInside(path) && !path.endsWith(QLatin1Char('/'))
        && !FileSpecifications::isUpdatersOwn(path);
}

// Sizes are unsigned decimal numbers; text that is not a number reads as 0.
// A number that does not fit a signed 64-bit size is no size at all: it would
// turn negative ("unknown") and overflow the sums.
bool readSize(const QString& text, qint64& size)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    if (ok) {
        if (value > qulonglong(std::numeric_limits<qint64>::max()))
            return false;
        size = qint64(value);
        return true;
    }
    QString digits = text.trimmed();
    if (digits.startsWith(QLatin1Char('+')))
        digits.remove(0, 1);
    bool allDigits = !digits.isEmpty();
    for (const QChar c : digits)
        allDigits = allDigits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (allDigits)
        return false;
    size = 0;
    return true;
}

bool existsInInstallation(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* configuration,
                                                         const QSharedPointer<FileSpecifications>& specifications)
    : m_tempDir(configuration->m_tempDir)
    , m_clientType(configuration->m_clientType)
    , m_clientVersion(configuration->m_clientVersion)
    , m_appRootPath(Configuration::getAppRootPath())
    , m_specifications(specifications)
{
}

int MakeDownloadReplaceListFunc::getFileCount(QSettings& settings)
{
    int count = 0;
    const QStringList sections = settings.childGroups();
    for (const QString& section : sections) {
        settings.beginGroup(section);
        count += settings.allKeys().size();
        settings.endGroup();
    }
    return count;
}

bool MakeDownloadReplaceListFunc::run()
{
    FileSpecifications& specs = *m_specifications;
    specs.clear();
    const QString iniPath = m_tempDir + QLatin1Char('/') + m_clientType + QStringLiteral(".ini");
    emit message(QStringLiteral("Compiling download and replace list"));

    QSettings settings(iniPath, QSettings::IniFormat);
    if (!checkReleaseKeys(settings, specs.signedVersion)) {
        // Another release's file, however well signed: a later attempt
        // (Restart, the next start) fetches it afresh instead of reusing it.
        QFile::remove(iniPath);
        QFile::remove(iniPath + QStringLiteral(".sig"));
        return false;
    }
    const int n = getFileCount(settings);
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
            if (!readLine(settings, section, key, item)) {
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

bool MakeDownloadReplaceListFunc::readLine(const QSettings& settings, const QString& section, const QString& key,
                                           Item& item)
{
    item.isDelete = section == QLatin1String(kDeleteSection);
    if (item.isDelete) {
        // Keys are paths below the installation; the settings reader has
        // already decoded escapes such as %2E%2E.
        item.deleteKey = key;
        return isFilePath(key);
    }
    const QStringList fields = settingText(settings, key).split(QLatin1String(kFieldSeparator));
    item.download.dir = section;
    item.download.fileName = key;
    item.replace.dir = section;
    item.replace.fileName = key;
    if (!(fields.size() == 2 || fields.size() == 5) || !isFilePath(key))
        return false;
    item.download.md5 = fields.at(0);
    if (!readSize(fields.at(1), item.download.size))
        return false;
    if (fields.size() == 5) {
        item.replace.md5 = fields.at(2);
        item.replace.unzipFileName = fields.at(4);
        return readSize(fields.at(3), item.replace.size)
            && (item.replace.unzipFileName.isEmpty() || isFilePath(item.replace.unzipFileName));
    }
    return true;
}

QList<FileReplaceSpecification> MakeDownloadReplaceListFunc::replaceEntries(const QString& iniPath)
{
    QList<FileReplaceSpecification> entries;
    QSettings settings(iniPath, QSettings::IniFormat);
    const QStringList sections = settings.childGroups();
    for (const QString& section : sections) {
        settings.beginGroup(section);
        const QStringList keys = settings.allKeys();
        for (const QString& key : keys) {
            Item item;
            if (readLine(settings, section, key, item) && !item.isDelete)
                entries.append(item.replace);
        }
        settings.endGroup();
    }
    return entries;
}

bool MakeDownloadReplaceListFunc::checkReleaseKeys(QSettings& settings, int& signedVersion)
{
    const QStringList topKeys = settings.childKeys();
    if (topKeys.contains(QLatin1String(kTypeKey))) {
        const QString type = settingText(settings, QLatin1String(kTypeKey));
        if (type != m_clientType) {
            emit message(QStringLiteral("Refusing the product ini: it is for client type %1, not %2")
                             .arg(type, m_clientType));
            return false;
        }
    }
    if (topKeys.contains(QLatin1String(kVersionKey))) {
        const QString text = settingText(settings, QLatin1String(kVersionKey));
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
    const QString actualMd5 = installedMd5.isEmpty() ? QString() : fileMd5(installed);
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
    Configuration* configuration, FileSpecifications& specifications, QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_configuration(configuration)
    , m_destSpecifications(specifications)
    , m_specifications(new FileSpecifications)
{
}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunction()
{
    m_specifications.reset(new FileSpecifications);
    return new MakeDownloadReplaceListFunc(m_configuration, m_specifications);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    if (ok)
        m_destSpecifications = *m_specifications;
    ASyncTaskSpecification::runDone(ok);
}
