// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/makerelease/releasemaker.h"

#include "config/configuration.h"
#include "config/settingstext.h"
#include "download/checksignaturetaskspecification.h"
#include "engine/filespecifications.h"
#include "tools/makerelease/releasekey.h"
#include "tools/makerelease/releasepacker.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

namespace {

const char* const kDeleteSection = "delete";
const char* const kVersionKey = "version";
const char* const kTypeKey = "type";
const char* const kChangelogName = "changelog_client.txt";
// Placeholders of the same shape as the real fields, for checking the names
// before any file is hashed.
const char* const kPlaceholderMd5 = "0123456789abcdef0123456789abcdef";

// The installation's own settings: a release that deleted them would leave an
// updater that cannot run again.
const char* const kProtectedNames[] = { "update.ini", "mirrors.ini" };

struct SourceFile
{
    QString relativePath;
    QString sourcePath;
};

// A path made absolute, with the existing part resolved through symbolic
// links, so that containment tests see through them.
QString resolvedPath(const QString& path)
{
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/")) {
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        rest = existing.mid(slash) + rest;
        existing = slash > 0 ? existing.left(slash) : QStringLiteral("/");
    }
    return QDir::cleanPath(QFileInfo(existing).canonicalFilePath() + rest);
}

bool isInside(const QString& path, const QString& dir)
{
    return path == dir || path.startsWith(dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/'));
}

// Why a path cannot be an entry of the product ini, or empty.
QString nameProblem(const QString& path)
{
    if (path.contains(QLatin1Char('\n')) || path.contains(QLatin1Char('\r')))
        return QStringLiteral("it contains a line break");
    if (path.contains(QLatin1Char('=')))
        return QStringLiteral("it contains \"=\"");
    if (path.contains(QLatin1String("::")))
        return QStringLiteral("it contains \"::\", the field separator");
    return QString();
}

bool reservedFileName(const QString& relativePath)
{
    const QString name = relativePath.section(QLatin1Char('/'), -1);
    return name.startsWith(QLatin1String("_old_")) || name.startsWith(QLatin1String("_new_"));
}

// Every file below root (not following directory links). Symbolic links to
// files inside root are shipped as the files they point to.
bool scanTree(const QString& root, bool strict, QList<SourceFile>* files, QString* error)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = info.filePath().mid(root.size() + 1);
        if (info.isSymLink()) {
            if (!strict) {
                files->append({ relative, info.filePath() });
                continue;
            }
            const QString target = info.canonicalFilePath();
            if (target.isEmpty() || !isInside(target, canonicalRoot) || target == canonicalRoot) {
                *error = QStringLiteral("%1 is a symbolic link pointing outside %2").arg(relative, root);
                return false;
            }
            if (QFileInfo(target).isDir()) {
                *error = QStringLiteral("%1 is a symbolic link to a directory; a release carries files only")
                             .arg(relative);
                return false;
            }
            files->append({ relative, target });
        } else if (info.isDir()) {
            if (!info.isReadable() || !info.isExecutable()) {
                *error = QStringLiteral("directory %1 cannot be read").arg(info.filePath());
                return false;
            }
        } else if (info.isFile()) {
            files->append({ relative, info.filePath() });
        } else if (strict) {
            *error = QStringLiteral("%1 is not a regular file").arg(relative);
            return false;
        }
    }
    std::sort(files->begin(), files->end(),
              [](const SourceFile& a, const SourceFile& b) { return a.relativePath < b.relativePath; });
    return true;
}

// The release's version and client type go before the first section, where
// updaters that do not check them ignore them.
QByteArray productIniText(int version, const QString& type, const QString& section,
                          const QMap<QString, QString>& entries, const QStringList& deletes)
{
    QByteArray text = QByteArray(kVersionKey) + '=' + QByteArray::number(version) + '\n' + kTypeKey + '='
        + type.toUtf8() + "\n\n[" + section.toUtf8() + "]\n";
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        text += it.key().toUtf8() + '=' + it.value().toUtf8() + '\n';
    if (!deletes.isEmpty()) {
        text += QByteArray("\n[") + kDeleteSection + "]\n";
        for (const QString& path : deletes)
            text += path.toUtf8() + "=\n";
    }
    return text;
}

// The first entry the settings reader does not give back exactly as written.
bool checkReadBack(const QString& iniPath, int version, const QString& type, const QString& section,
                   const QMap<QString, QString>& entries, const QStringList& deletes,
                   const QMap<QString, QString>& sourceOfKey, QString* error)
{
    const QMap<QString, QString> release = ReleaseMaker::readReleaseKeys(iniPath);
    if (release.value(QLatin1String(kVersionKey)) != QString::number(version)
        || release.value(QLatin1String(kTypeKey)) != type) {
        *error = QStringLiteral("the product ini's version and client type are not read back as written");
        return false;
    }
    const QMap<QString, QMap<QString, QString>> read = ReleaseMaker::readProductIni(iniPath);
    if (!read.contains(section)) {
        *error = QStringLiteral("section name %1 is not read back as written by the settings reader").arg(section);
        return false;
    }
    const QString why = QStringLiteral("the updater's settings reader would not read it back as written "
                                       "(a character it decodes or drops, such as %, \\, \", a comma "
                                       "with spaces or spaces at either end)");
    const QMap<QString, QString>& got = read.value(section);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!got.contains(it.key()) || got.value(it.key()) != it.value()) {
            *error = QStringLiteral("%1 cannot be carried by the product ini: %2")
                         .arg(sourceOfKey.value(it.key(), it.key()), why);
            return false;
        }
    }
    const QMap<QString, QString> gotDeletes = read.value(QString::fromLatin1(kDeleteSection));
    for (const QString& path : deletes) {
        if (!gotDeletes.contains(path)) {
            *error = QStringLiteral("delete entry %1 cannot be carried by the product ini: %2").arg(path, why);
            return false;
        }
    }
    int expectedSections = deletes.isEmpty() ? 1 : 2;
    if (read.size() != expectedSections || got.size() != entries.size() || gotDeletes.size() != deletes.size()) {
        *error = QStringLiteral("the product ini is not read back as written: a name holds a character "
                                "the settings reader decodes");
        return false;
    }
    return true;
}

bool writeFile(const QString& path, const QByteArray& data, QString* error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool stopped(const std::atomic<bool>* stop)
{
    return stop && stop->load();
}

bool cryptInit(QString* error)
{
    try {
        crypt_init();
    } catch (const crypt_exception& e) {
        *error = QString::fromLatin1(e.what());
        return false;
    }
    return true;
}

// Removes the output directory on failure if this run created it and left it empty.
class CreatedDirGuard
{
public:
    explicit CreatedDirGuard(const QString& path)
        : m_path(path)
        , m_created(!QFileInfo::exists(path))
    {
    }
    ~CreatedDirGuard()
    {
        if (m_created && !m_kept)
            QDir().rmdir(m_path);
    }
    void keep() { m_kept = true; }

private:
    QString m_path;
    bool m_created;
    bool m_kept = false;
};

} // namespace

ReleaseMaker::ReleaseMaker(const ReleaseOptions& options)
    : m_options(options)
{
}

QMap<QString, QMap<QString, QString>> ReleaseMaker::readProductIni(const QString& path)
{
    QMap<QString, QMap<QString, QString>> result;
    QSettings settings(path, QSettings::IniFormat);
    const QStringList sections = settings.childGroups();
    for (const QString& section : sections) {
        settings.beginGroup(section);
        const QStringList keys = settings.allKeys();
        QMap<QString, QString>& entries = result[section];
        for (const QString& key : keys)
            entries.insert(key, settingText(settings, key));
        settings.endGroup();
    }
    return result;
}

QMap<QString, QString> ReleaseMaker::readReleaseKeys(const QString& path)
{
    QMap<QString, QString> result;
    QSettings settings(path, QSettings::IniFormat);
    const QStringList keys = settings.childKeys();
    for (const QString& key : keys)
        result.insert(key, settingText(settings, key));
    return result;
}

bool ReleaseMaker::make(ReleaseSummary* summary, QString* error, const std::atomic<bool>* stop,
                        const std::function<void(int, int, qint64, qint64)>& progress)
{
    const ReleaseOptions& o = m_options;

    // Arguments first: nothing is touched until they all hold.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool versionOk = false;
    const int version = o.version.toInt(&versionOk);
    if (!digits.match(o.version).hasMatch() || !versionOk || version <= 0) {
        *error = QStringLiteral("version \"%1\" is not a positive number").arg(o.version);
        return false;
    }
    const QString iniFile = o.type + QStringLiteral(".ini");
    if (o.section == iniFile || o.section == iniFile + QStringLiteral(".sig")
        || o.section == QLatin1String(kChangelogName)) {
        *error = QStringLiteral("section \"%1\" is the name of a file of the release").arg(o.section);
        return false;
    }
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
    if (!plainName.match(o.type).hasMatch()) {
        *error = QStringLiteral("client type \"%1\" must be letters, digits, \"_\", \".\" and \"-\"").arg(o.type);
        return false;
    }
    if (!plainName.match(o.section).hasMatch() || o.section == QLatin1String(kDeleteSection)
        || o.section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0) {
        *error = QStringLiteral("section \"%1\" must be letters, digits, \"_\", \".\" and \"-\", and not "
                                "\"delete\" or \"General\"").arg(o.section);
        return false;
    }
    if (!cryptInit(error))
        return false;
    ReleaseKey key;
    if (!key.load(o.keyPath, error))
        return false;
    const QByteArray publicDer = key.publicDer();
    if (publicDer.isEmpty()) {
        *error = QStringLiteral("cannot export the public half of %1").arg(o.keyPath);
        return false;
    }

    const QFileInfo fromInfo(o.fromDir);
    if (!fromInfo.exists()) {
        *error = QStringLiteral("source directory %1 does not exist").arg(o.fromDir);
        return false;
    }
    if (!fromInfo.isDir()) {
        *error = QStringLiteral("source %1 is not a directory").arg(o.fromDir);
        return false;
    }
    if (!o.changelog.isEmpty() && !QFileInfo(o.changelog).isFile()) {
        *error = QStringLiteral("change log %1 is not a file").arg(o.changelog);
        return false;
    }
    if (!o.previousDir.isEmpty() && !QFileInfo(o.previousDir).isDir()) {
        *error = QStringLiteral("previous release %1 is not a directory").arg(o.previousDir);
        return false;
    }

    const QString fromRoot = QDir::cleanPath(fromInfo.absoluteFilePath());
    const QString fromCanonical = fromInfo.canonicalFilePath();
    const QString outResolved = resolvedPath(o.outDir);
    const QString versionDir = outResolved + QLatin1Char('/') + QString::number(version);
    if (isInside(outResolved, fromCanonical)) {
        *error = QStringLiteral("output %1 lies inside the source directory %2").arg(o.outDir, o.fromDir);
        return false;
    }
    if (isInside(fromCanonical, versionDir)) {
        *error = QStringLiteral("source directory %1 lies inside %2").arg(o.fromDir, versionDir);
        return false;
    }
    if (QFileInfo::exists(versionDir) && !o.force) {
        *error = QStringLiteral("%1 already exists (--force replaces it)").arg(versionDir);
        return false;
    }

    QList<SourceFile> sources;
    if (!scanTree(fromRoot, true, &sources, error))
        return false;
    if (sources.isEmpty()) {
        *error = QStringLiteral("source directory %1 holds no files").arg(o.fromDir);
        return false;
    }

    // Product ini keys: the name on the mirror (".gz" added when compressed).
    QMap<QString, QString> placeholderEntries;
    QMap<QString, QString> sourceOfKey;
    QSet<QString> shipped;
    QVector<PackItem> items;
    QStringList keys;
    for (const SourceFile& source : sources) {
        const QString& path = source.relativePath;
        if (reservedFileName(path)) {
            *error = QStringLiteral("%1: file names starting with \"_old_\" or \"_new_\" are the updater's "
                                    "own (backups and files on their way in)").arg(path);
            return false;
        }
        if (FileSpecifications::isUpdatersOwn(path)) {
            *error = QStringLiteral("%1: %2 is the updater's own directory (its rollback journal)")
                         .arg(path, Configuration::getStateDirectoryName());
            return false;
        }
        const QString problem = nameProblem(path);
        if (!problem.isEmpty()) {
            *error = QStringLiteral("%1 cannot be carried by the product ini: %2").arg(path, problem);
            return false;
        }
        bool compress = false;
        for (const QString& glob : o.compressGlobs)
            compress = compress || fnmatch(glob.toUtf8().constData(), path.toUtf8().constData(), 0) == 0;
        const QString key = compress ? path + QStringLiteral(".gz") : path;
        if (sourceOfKey.contains(key)) {
            *error = QStringLiteral("%1 and %2 would both be stored as %3 on the mirror")
                         .arg(sourceOfKey.value(key), path, key);
            return false;
        }
        sourceOfKey.insert(key, path);
        shipped.insert(path);
        placeholderEntries.insert(key, compress ? QStringLiteral("%1::1::%1::1::%2").arg(kPlaceholderMd5, path)
                                                : QStringLiteral("%1::1").arg(kPlaceholderMd5));
        PackItem item;
        item.sourcePath = source.sourcePath;
        item.compress = compress;
        items.append(item);
        keys.append(key);
    }

    QSet<QString> deleteSet;
    for (const QString& raw : o.deletePaths) {
        const QString path = QDir::cleanPath(raw);
        if (raw.isEmpty() || QDir::isAbsolutePath(path) || path == QLatin1String(".")
            || path == QLatin1String("..") || path.startsWith(QLatin1String("../"))) {
            *error = QStringLiteral("--delete %1 is not a relative path inside the installation").arg(raw);
            return false;
        }
        if (shipped.contains(path)) {
            *error = QStringLiteral("--delete %1 names a file the release ships").arg(raw);
            return false;
        }
        if (FileSpecifications::isUpdatersOwn(path)) {
            *error = QStringLiteral("--delete %1 would remove the updater's rollback journal").arg(raw);
            return false;
        }
        for (const char* name : kProtectedNames) {
            if (path == QLatin1String(name)) {
                *error = QStringLiteral("--delete %1 would remove the updater's own settings").arg(raw);
                return false;
            }
        }
        const QString problem = nameProblem(path);
        if (!problem.isEmpty()) {
            *error = QStringLiteral("delete entry %1 cannot be carried by the product ini: %2").arg(raw, problem);
            return false;
        }
        deleteSet.insert(path);
    }
    if (!o.previousDir.isEmpty()) {
        QList<SourceFile> previous;
        if (!scanTree(QDir::cleanPath(QFileInfo(o.previousDir).absoluteFilePath()), false, &previous, error))
            return false;
        for (const SourceFile& file : previous) {
            bool isProtected = false;
            for (const char* name : kProtectedNames)
                isProtected = isProtected || file.relativePath == QLatin1String(name);
            isProtected = isProtected || FileSpecifications::isUpdatersOwn(file.relativePath);
            // A name that cannot be carried cannot have been installed by a release either.
            if (!shipped.contains(file.relativePath) && !isProtected && nameProblem(file.relativePath).isEmpty())
                deleteSet.insert(file.relativePath);
        }
    }
    QStringList deletes(deleteSet.begin(), deleteSet.end());
    std::sort(deletes.begin(), deletes.end());

    // The staging tree beside the target; renamed into place only when complete.
    CreatedDirGuard outGuard(outResolved);
    if (!QDir().mkpath(outResolved)) {
        *error = QStringLiteral("cannot create %1").arg(o.outDir);
        return false;
    }
    QTemporaryDir staging(outResolved + QStringLiteral("/.makerelease-%1-XXXXXX").arg(version));
    if (!staging.isValid()) {
        *error = QStringLiteral("cannot create a working directory in %1: %2").arg(o.outDir, staging.errorString());
        return false;
    }
    // The working directory is private; the release must be as readable as
    // anything else the publisher creates, or the web server cannot serve it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::chmod(QFile::encodeName(staging.path()).constData(), 0777 & ~mask) != 0) {
        *error = QStringLiteral("cannot set the permissions of %1").arg(staging.path());
        return false;
    }
    const QString iniName = o.type + QStringLiteral(".ini");
    const QString iniPath = staging.filePath(iniName);

    // The names are checked through the updater's reader before any file is
    // read. A file of its own: the settings reader caches by path, size and time.
    const QString namesPath = staging.filePath(QStringLiteral("names-check.ini"));
    if (!writeFile(namesPath, productIniText(version, o.type, o.section, placeholderEntries, deletes), error)
        || !checkReadBack(namesPath, version, o.type, o.section, placeholderEntries, deletes, sourceOfKey, error))
        return false;
    QFile::remove(namesPath);

    const QString sectionDir = staging.filePath(o.section);
    QSet<QString> madeDirs;
    qint64 totalBytes = 0;
    for (int i = 0; i < items.size(); ++i) {
        items[i].targetPath = sectionDir + QLatin1Char('/') + keys.at(i);
        const QString dir = QFileInfo(items[i].targetPath).path();
        if (!madeDirs.contains(dir)) {
            if (!QDir().mkpath(dir)) {
                *error = QStringLiteral("cannot create %1").arg(dir);
                return false;
            }
            madeDirs.insert(dir);
        }
        totalBytes += QFileInfo(items[i].sourcePath).size();
    }

    ReleasePacker packer(QThread::idealThreadCount());
    const int fileCount = items.size();
    const bool packed = packer.pack(items, stop, [&](int files, qint64 bytes) {
        if (progress)
            progress(files, fileCount, bytes, totalBytes);
    });
    if (stopped(stop)) {
        *error = QStringLiteral("interrupted");
        return false;
    }
    if (!packed) {
        for (const PackItem& item : items) {
            if (!item.error.isEmpty()) {
                *error = item.error;
                return false;
            }
        }
        *error = QStringLiteral("writing the release files failed");
        return false;
    }

    QMap<QString, QString> entries;
    qint64 mirrorBytes = 0;
    int compressed = 0;
    for (int i = 0; i < items.size(); ++i) {
        const PackItem& item = items.at(i);
        QString value = QString::fromLatin1(item.md5) + QStringLiteral("::") + QString::number(item.size);
        if (item.compress) {
            value += QStringLiteral("::%1::%2::%3")
                         .arg(QString::fromLatin1(item.unpackedMd5), QString::number(item.unpackedSize),
                              sourceOfKey.value(keys.at(i)));
            ++compressed;
        }
        entries.insert(keys.at(i), value);
        mirrorBytes += item.size;
    }
    const QByteArray ini = productIniText(version, o.type, o.section, entries, deletes);
    if (!writeFile(iniPath, ini, error)
        || !checkReadBack(iniPath, version, o.type, o.section, entries, deletes, sourceOfKey, error))
        return false;

    const QByteArray signature = key.sign(ini, error);
    if (signature.isEmpty() || !writeFile(iniPath + QStringLiteral(".sig"), signature, error))
        return false;
    QString problem;
    if (!CheckSigFunc::checkFileSignature(iniPath, reinterpret_cast<const unsigned char*>(publicDer.constData()),
                                          (unsigned long)publicDer.size(), &problem)) {
        *error = QStringLiteral("the signature just made does not verify with the key's public half%1")
                     .arg(problem.isEmpty() ? QString() : QStringLiteral(": ") + problem);
        return false;
    }
    mirrorBytes += ini.size() + signature.size();

    if (!o.changelog.isEmpty()) {
        const QString target = staging.filePath(QString::fromLatin1(kChangelogName));
        if (!QFile::copy(o.changelog, target)
            || ::chmod(QFile::encodeName(target).constData(), 0666 & ~mask) != 0) {
            *error = QStringLiteral("cannot copy the change log %1").arg(o.changelog);
            return false;
        }
        mirrorBytes += QFileInfo(target).size();
    }
    if (stopped(stop)) {
        *error = QStringLiteral("interrupted");
        return false;
    }

    // Into place in one step; an old tree (--force) is swapped out and removed.
    const QByteArray from = QFile::encodeName(staging.path());
    const QByteArray to = QFile::encodeName(versionDir);
    if (QFileInfo::exists(versionDir)) {
        if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) != 0) {
            const QString aside = staging.path() + QStringLiteral(".old");
            if (!QDir().rename(versionDir, aside) || !QDir().rename(staging.path(), versionDir)) {
                *error = QStringLiteral("cannot replace %1").arg(versionDir);
                return false;
            }
            staging.setAutoRemove(false);
            QDir(aside).removeRecursively();
        }
    } else if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        if ((err != EINVAL && err != ENOSYS) || ::rename(from.constData(), to.constData()) != 0) {
            *error = QStringLiteral("cannot move the release to %1: %2").arg(versionDir, QString::fromLocal8Bit(strerror(err)));
            return false;
        }
        staging.setAutoRemove(false);
    } else {
        staging.setAutoRemove(false);
    }

    outGuard.keep();
    summary->versionDir = versionDir;
    summary->iniName = iniName;
    summary->files = items.size();
    summary->compressedFiles = compressed;
    summary->deletions = deletes.size();
    summary->mirrorBytes = mirrorBytes;
    summary->keyBits = key.bits();
    return true;
}
