// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/makerelease/releasemaker.h"

#include "config/configuration.h"
#include "config/settingstext.h"
#include "download/checksignaturetaskspecification.h"
#include "engine/filespecifications.h"
#include "release/patchindex.h"
#include "tools/makerelease/patchmaker.h"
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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
    // The regular file read for it (a link's target), and what it was when
    // scanned: the packer reads it only if it is still that file.
    QString sourcePath;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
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

bool isProtectedName(const QString& relativePath)
{
    for (const char* name : kProtectedNames) {
        if (relativePath == QLatin1String(name))
            return true;
    }
    return false;
}

// What a link at path is, when it does not lead to a file inside root.
QString brokenLinkProblem(const QFileInfo& info, const QString& relative, const QString& root,
                          const QString& canonicalRoot)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(info.filePath()).constData(), buffer, sizeof buffer);
    const QString text = length > 0 ? QFile::decodeName(QByteArray(buffer, int(length))) : QString();
    const QString target = QDir::cleanPath(QDir::isAbsolutePath(text) ? text : info.path() + QLatin1Char('/') + text);
    struct stat st;
    const int err = ::stat(QFile::encodeName(info.filePath()).constData(), &st) == 0 ? 0 : errno;
    if (err == ELOOP)
        return QStringLiteral("%1 is a symbolic link loop").arg(relative);
    if (!isInside(target, root) && !isInside(target, canonicalRoot))
        return QStringLiteral("%1 is a symbolic link pointing outside %2 (to %3)").arg(relative, root, target);
    return QStringLiteral("%1 is a dangling symbolic link: its target %2 does not exist").arg(relative, target);
}

// Every file below root (not following directory links), sorted by path.
// Symbolic links to files inside root are shipped as the files they point
// to. strict: everything that cannot be shipped is a problem, one each;
// otherwise only the names are wanted and links are taken as they are.
void scanTree(const QString& root, bool strict, QList<SourceFile>* files, QStringList* problems)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = info.filePath().mid(root.size() + 1);
        QString path = info.filePath();
        // What the entry itself is: a link loop, for one, does not look like a link to QFileInfo.
        struct stat entry;
        if (::lstat(QFile::encodeName(path).constData(), &entry) != 0) {
            found << QStringLiteral("%1 cannot be read: %2").arg(relative, QString::fromLocal8Bit(strerror(errno)));
            continue;
        }
        if (S_ISLNK(entry.st_mode)) {
            if (!strict) {
                files->append({ relative, path });
                continue;
            }
            // The system's own resolution: Qt's gives a loop back as itself.
            char* resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
            const QString target = resolved ? QFile::decodeName(resolved) : QString();
            std::free(resolved);
            if (target.isEmpty()) {
                found << brokenLinkProblem(info, relative, root, canonicalRoot);
                continue;
            }
            if (!isInside(target, canonicalRoot) || target == canonicalRoot) {
                found << QStringLiteral("%1 is a symbolic link pointing outside %2 (to %3)").arg(relative, root, target);
                continue;
            }
            if (QFileInfo(target).isDir()) {
                found << QStringLiteral("%1 is a symbolic link to a directory; a release carries files only")
                             .arg(relative);
                continue;
            }
            path = target;
        } else if (S_ISDIR(entry.st_mode)) {
            if (!info.isReadable() || !info.isExecutable())
                found << QStringLiteral("directory %1 cannot be read").arg(relative);
            continue;
        } else if (!strict) {
            if (S_ISREG(entry.st_mode))
                files->append({ relative, path });
            continue;
        }
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
            found << (path == info.filePath()
                          ? QStringLiteral("%1 is not a regular file").arg(relative)
                          : QStringLiteral("%1 is a symbolic link to something that is not a regular file")
                                .arg(relative));
            continue;
        }
        SourceFile file;
        file.relativePath = relative;
        file.sourcePath = path;
        file.device = quint64(st.st_dev);
        file.inode = quint64(st.st_ino);
        file.size = qint64(st.st_size);
        files->append(file);
    }
    std::sort(files->begin(), files->end(),
              [](const SourceFile& a, const SourceFile& b) { return a.relativePath < b.relativePath; });
    std::sort(found.begin(), found.end());
    *problems += found;
}

// Every directory that holds a shipped file: deleting one of those would
// take the release's own files with it.
QSet<QString> directoriesOf(const QSet<QString>& paths)
{
    QSet<QString> dirs;
    for (const QString& path : paths) {
        for (int slash = path.indexOf(QLatin1Char('/')); slash > 0; slash = path.indexOf(QLatin1Char('/'), slash + 1))
            dirs.insert(path.left(slash));
    }
    return dirs;
}

// Removes path and everything below it without following any symbolic link:
// a link is removed itself, never what it points to.
bool removeTreeAt(int dirFd, const char* name)
{
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            DIR* dir = ::fdopendir(fd);
            if (!dir) {
                ::close(fd);
                return false;
            }
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            }
            bool ok = true;
            for (const std::string& entry : names)
                ok = removeTreeAt(::dirfd(dir), entry.c_str()) && ok;
            ::closedir(dir);
            return ok && (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
        }
        // Swapped for something else since: removed as what it is now.
        if (errno != ELOOP && errno != ENOTDIR)
            return false;
    }
    return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
}

bool removeTree(const QString& path)
{
    return removeTreeAt(AT_FDCWD, QFile::encodeName(path).constData());
}

// One line per problem, whatever the names in it hold.
QString problemLines(QStringList problems)
{
    for (QString& problem : problems) {
        problem.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        problem.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    }
    return problems.join(QLatin1Char('\n'));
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

// Every entry the settings reader does not give back exactly as written.
bool checkReadBack(const QString& iniPath, int version, const QString& type, const QString& section,
                   const QMap<QString, QString>& entries, const QStringList& deletes,
                   const QMap<QString, QString>& sourceOfKey, QStringList* problems)
{
    const QMap<QString, QString> release = ReleaseMaker::readReleaseKeys(iniPath);
    if (release.value(QLatin1String(kVersionKey)) != QString::number(version)
        || release.value(QLatin1String(kTypeKey)) != type) {
        *problems << QStringLiteral("the product ini's version and client type are not read back as written");
        return false;
    }
    const QMap<QString, QMap<QString, QString>> read = ReleaseMaker::readProductIni(iniPath);
    if (!read.contains(section)) {
        *problems << QStringLiteral("section name %1 is not read back as written by the settings reader").arg(section);
        return false;
    }
    const QString why = QStringLiteral("the updater's settings reader would not read it back as written "
                                       "(a character it decodes or drops, such as %, \\, \", a comma "
                                       "with spaces or spaces at either end)");
    const int before = problems->size();
    const QMap<QString, QString>& got = read.value(section);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!got.contains(it.key()) || got.value(it.key()) != it.value())
            *problems << QStringLiteral("%1 cannot be carried by the product ini: %2")
                             .arg(sourceOfKey.value(it.key(), it.key()), why);
    }
    const QMap<QString, QString> gotDeletes = read.value(QString::fromLatin1(kDeleteSection));
    for (const QString& path : deletes) {
        if (!gotDeletes.contains(path))
            *problems << QStringLiteral("delete entry %1 cannot be carried by the product ini: %2").arg(path, why);
    }
    if (problems->size() > before)
        return false;
    int expectedSections = deletes.isEmpty() ? 1 : 2;
    if (read.size() != expectedSections || got.size() != entries.size() || gotDeletes.size() != deletes.size()) {
        *problems << QStringLiteral("the product ini is not read back as written: a name holds a character "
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

// The hidden working directory: removed on failure without following links,
// whatever has been put into it meanwhile.
class StagingGuard
{
public:
    explicit StagingGuard(const QString& path)
        : m_path(path)
    {
    }
    ~StagingGuard()
    {
        if (!m_kept)
            removeTree(m_path);
    }
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;
    const QString& path() const { return m_path; }
    QString filePath(const QString& name) const { return m_path + QLatin1Char('/') + name; }
    void keep() { m_kept = true; }

private:
    QString m_path;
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
        || o.section == QLatin1String(kChangelogName) || o.section == PatchIndex::directoryName(o.type)
        || o.section == PatchIndex::fileName(o.type) || o.section == PatchIndex::fileName(o.type) + QStringLiteral(".sig")) {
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
    for (const QString& previous : o.previousDirs) {
        if (!QFileInfo(previous).isDir()) {
            *error = QStringLiteral("previous release %1 is not a directory").arg(previous);
            return false;
        }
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
    // Never through a link: --force would empty the directory it points to.
    struct stat versionStat;
    const bool versionExists = ::lstat(QFile::encodeName(versionDir).constData(), &versionStat) == 0;
    if (versionExists && S_ISLNK(versionStat.st_mode)) {
        *error = QStringLiteral("%1 is a symbolic link; a release is never written or replaced through one "
                                "(remove the link first)").arg(versionDir);
        return false;
    }
    if (versionExists && !o.force) {
        *error = QStringLiteral("%1 already exists (--force replaces it)").arg(versionDir);
        return false;
    }

    // From here on every problem of the tree is collected, so that one run
    // names them all.
    QStringList problems;
    QList<SourceFile> sources;
    scanTree(fromRoot, true, &sources, &problems);
    if (sources.isEmpty() && problems.isEmpty()) {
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
        shipped.insert(path);
        if (isProtectedName(path)) {
            problems << QStringLiteral("%1: the installation's own settings are never shipped; a release "
                                       "carrying them would overwrite every user's (remove it from %2)")
                            .arg(path, o.fromDir);
            continue;
        }
        if (reservedFileName(path)) {
            problems << QStringLiteral("%1: file names starting with \"_old_\" or \"_new_\" are the updater's "
                                       "own (backups and files on their way in)").arg(path);
            continue;
        }
        if (FileSpecifications::isUpdatersOwn(path)) {
            problems << QStringLiteral("%1 is the updater's own (its rollback journal in %2, its lock or its run log)")
                            .arg(path, Configuration::getStateDirectoryName());
            continue;
        }
        const QString problem = nameProblem(path);
        if (!problem.isEmpty()) {
            problems << QStringLiteral("%1 cannot be carried by the product ini: %2").arg(path, problem);
            continue;
        }
        bool compress = false;
        for (const QString& glob : o.compressGlobs)
            compress = compress || fnmatch(glob.toUtf8().constData(), path.toUtf8().constData(), 0) == 0;
        const QString key = compress ? path + QStringLiteral(".gz") : path;
        if (sourceOfKey.contains(key)) {
            problems << QStringLiteral("%1 and %2 would both be stored as %3 on the mirror")
                            .arg(sourceOfKey.value(key), path, key);
            continue;
        }
        sourceOfKey.insert(key, path);
        placeholderEntries.insert(key, compress ? QStringLiteral("%1::1::%1::1::%2").arg(kPlaceholderMd5, path)
                                                : QStringLiteral("%1::1").arg(kPlaceholderMd5));
        PackItem item;
        item.sourcePath = source.sourcePath;
        item.compress = compress;
        item.checkIdentity = true;
        item.sourceDevice = source.device;
        item.sourceInode = source.inode;
        item.sourceSize = source.size;
        items.append(item);
        keys.append(key);
    }
    const QSet<QString> shippedDirs = directoriesOf(shipped);

    QSet<QString> deleteSet;
    for (const QString& raw : o.deletePaths) {
        const QString path = QDir::cleanPath(raw);
        const QString carryProblem = nameProblem(path);
        if (raw.isEmpty() || QDir::isAbsolutePath(path) || path == QLatin1String(".")
            || path == QLatin1String("..") || path.startsWith(QLatin1String("../"))) {
            problems << QStringLiteral("--delete %1 is not a relative path inside the installation").arg(raw);
        } else if (shipped.contains(path)) {
            problems << QStringLiteral("--delete %1 names a file the release ships").arg(raw);
        } else if (shippedDirs.contains(path)) {
            problems << QStringLiteral("--delete %1 names a directory the release ships files in").arg(raw);
        } else if (isProtectedName(path)) {
            problems << QStringLiteral("--delete %1 would remove the updater's own settings").arg(raw);
        } else if (FileSpecifications::isUpdatersOwn(path)) {
            problems << QStringLiteral("--delete %1 would remove the updater's own rollback journal, lock or run log")
                            .arg(raw);
        } else if (!carryProblem.isEmpty()) {
            problems << QStringLiteral("delete entry %1 cannot be carried by the product ini: %2").arg(raw, carryProblem);
        } else {
            deleteSet.insert(path);
        }
    }
    // What an installation may still hold and the new release does not ship.
    // A name that cannot be carried cannot have been installed by a release either.
    auto deletable = [&](const QString& path) {
        return !shipped.contains(path) && !shippedDirs.contains(path) && !isProtectedName(path)
               && !FileSpecifications::isUpdatersOwn(path) && nameProblem(path).isEmpty();
    };
    for (const QString& previousDir : o.previousDirs) {
        QList<SourceFile> previous;
        scanTree(QDir::cleanPath(QFileInfo(previousDir).absoluteFilePath()), false, &previous, &problems);
        for (const SourceFile& file : previous) {
            if (deletable(file.relativePath))
                deleteSet.insert(file.relativePath);
        }
    }
    // Deletions of the releases already published reach users who skip them.
    int carried = 0;
    const QStringList published = QDir(outResolved).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    static const QRegularExpression releaseName(QStringLiteral("^[1-9][0-9]*$"));
    for (const QString& name : published) {
        bool nameOk = false;
        const int earlier = name.toInt(&nameOk);
        if (!releaseName.match(name).hasMatch() || !nameOk || earlier >= version)
            continue;
        const QString earlierIni = outResolved + QLatin1Char('/') + name + QLatin1Char('/') + o.type
                                   + QStringLiteral(".ini");
        if (!QFileInfo(earlierIni).isFile())
            continue;
        const QStringList earlierDeletes = readProductIni(earlierIni).value(QString::fromLatin1(kDeleteSection)).keys();
        for (const QString& path : earlierDeletes) {
            if (deletable(path) && !deleteSet.contains(path)) {
                deleteSet.insert(path);
                ++carried;
            }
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
    QTemporaryDir stagingDir(outResolved + QStringLiteral("/.makerelease-%1-XXXXXX").arg(version));
    if (!stagingDir.isValid()) {
        *error = QStringLiteral("cannot create a working directory in %1: %2").arg(o.outDir, stagingDir.errorString());
        return false;
    }
    // Removed without following links, whatever lands in it.
    stagingDir.setAutoRemove(false);
    StagingGuard staging(stagingDir.path());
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
    if (!writeFile(namesPath, productIniText(version, o.type, o.section, placeholderEntries, deletes), error))
        return false;
    checkReadBack(namesPath, version, o.type, o.section, placeholderEntries, deletes, sourceOfKey, &problems);
    QFile::remove(namesPath);
    if (!problems.isEmpty()) {
        *error = problemLines(problems);
        return false;
    }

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
        totalBytes += items[i].sourceSize;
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
            if (!item.error.isEmpty())
                problems << item.error;
        }
        *error = problems.isEmpty() ? QStringLiteral("writing the release files failed") : problemLines(problems);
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
    if (!writeFile(iniPath, ini, error))
        return false;
    if (!checkReadBack(iniPath, version, o.type, o.section, entries, deletes, sourceOfKey, &problems)) {
        *error = problemLines(problems);
        return false;
    }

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

    int patches = 0;
    qint64 patchBytesSaved = 0;
    if (!o.previousDirs.isEmpty() && o.patchShare > 0) {
        QList<PatchTarget> targets;
        for (int i = 0; i < items.size(); ++i) {
            const PackItem& item = items.at(i);
            PatchTarget target;
            target.path = sourceOfKey.value(keys.at(i));
            // What was shipped, except that a compressed file is patched unpacked.
            target.file = item.compress ? item.sourcePath : item.targetPath;
            target.md5 = QString::fromLatin1(item.compress ? item.unpackedMd5 : item.md5);
            target.size = item.compress ? item.unpackedSize : item.size;
            target.wholeSize = item.size;
            targets.append(target);
        }
        QStringList previousRoots;
        for (const QString& previousDir : o.previousDirs)
            previousRoots.append(QDir::cleanPath(QFileInfo(previousDir).absoluteFilePath()));
        QList<PatchEntry> patchEntries;
        if (!PatchMaker(previousRoots, o.patchShare)
                 .make(targets, staging.path(), o.type, stop, &patchEntries, &patchBytesSaved, error))
            return false;
        if (!patchEntries.isEmpty()) {
            const QString indexPath = staging.filePath(PatchIndex::fileName(o.type));
            const QByteArray index = PatchIndex::text(version, o.type, patchEntries);
            const QByteArray indexSignature = key.sign(index, error);
            if (indexSignature.isEmpty() || !writeFile(indexPath, index, error)
                || !writeFile(indexPath + QStringLiteral(".sig"), indexSignature, error))
                return false;
            mirrorBytes += index.size() + indexSignature.size();
            for (const PatchEntry& entry : std::as_const(patchEntries))
                mirrorBytes += entry.patchSize;
            patches = patchEntries.size();
        }
    }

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
    // The old tree is removed where it was swapped to, never through a link,
    // even one planted at N since it was checked.
    const QByteArray from = QFile::encodeName(staging.path());
    const QByteArray to = QFile::encodeName(versionDir);
    if (versionExists) {
        if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) != 0) {
            const QString aside = staging.path() + QStringLiteral(".old");
            if (!QDir().rename(versionDir, aside) || !QDir().rename(staging.path(), versionDir)) {
                *error = QStringLiteral("cannot replace %1").arg(versionDir);
                return false;
            }
            staging.keep();
            removeTree(aside);
        }
    } else if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        if ((err != EINVAL && err != ENOSYS) || ::rename(from.constData(), to.constData()) != 0) {
            *error = QStringLiteral("cannot move the release to %1: %2").arg(versionDir, QString::fromLocal8Bit(strerror(err)));
            return false;
        }
        staging.keep();
    } else {
        staging.keep();
    }

    outGuard.keep();
    summary->versionDir = versionDir;
    summary->iniName = iniName;
    summary->files = items.size();
    summary->compressedFiles = compressed;
    summary->deletions = deletes.size();
    summary->carriedDeletions = carried;
    summary->patches = patches;
    summary->patchBytesSaved = patchBytesSaved;
    summary->mirrorBytes = mirrorBytes;
    summary->keyBits = key.bits();
    return true;
}
