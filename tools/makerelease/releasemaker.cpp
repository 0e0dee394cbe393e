// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/makerelease/releasemaker.h"

#include "config/configuration.h"
#include "download/checksignaturetaskspecification.h"
#include "release/filespecifications.h"
#include "release/patchindex.h"
#include "release/productini.h"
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
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The change log's name inside the version directory; checkArguments refuses it as a section name,
// since the section becomes a directory beside it.
const char* const kChangelogName = "changelog_client.txt";
// Placeholders of the same shape as the real fields, for checking the names
// before any file is hashed.
const char* const kPlaceholderMd5 = "0123456789abcdef0123456789abcdef";

// The installation's own settings: a release that deleted them would leave an
// updater that cannot run again.
const char* const kProtectedNames[] = { "update.ini", "mirrors.ini" };

// One file found by scanTree. A non-strict scan fills only relativePath and sourcePath, so device,
// inode and size stay zero there.
struct SourceFile
{
    // The path below the scanned root with '/' separators, e.g. "data/a.pak". It becomes the
    // product ini key, with ".gz" added when compressed.
    QString relativePath;
    // The regular file read for it (a link's target), and what it was when
    // scanned: the packer reads it only if it is still that file.
    QString sourcePath;
    quint64 device = 0;
    quint64 inode = 0;
    // The size from lstat at scan time. packFiles sums these sizes to get the byte total it
    // reports as progress.
    qint64 size = 0;
};

// A path made absolute, with the existing part resolved through symbolic
// links, so that containment tests see through them.
QString resolvedPath(const QString& path)
{
    // The loop climbs from the full path to its nearest existing ancestor and moves the missing
    // tail into rest. Links are then resolved only in the part that exists. E.g. for
    // "/srv/out/new/1" where only "/srv/out" exists and /srv links to /data, the result is
    // "/data/out" + "/new/1".
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    // The test against "/" ends the climb even when nothing on the path exists.
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/")) {
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        rest = existing.mid(slash) + rest;
        // When the only slash is the leading one, as in "/x", left(0) would be empty, so the climb
        // continues at "/" instead.
        existing = slash > 0 ? existing.left(slash) : QStringLiteral("/");
    }
    return QDir::cleanPath(QFileInfo(existing).canonicalFilePath() + rest);
}

// Containment is tested by path text, so both arguments must be cleaned and resolved alike. A path
// equal to dir counts as inside. The added slash keeps "/a/bc" from counting as inside "/a/b".
bool isInside(const QString& path, const QString& dir)
{
    return path == dir || path.startsWith(dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/'));
}

// Only the last component is checked: "x/_old_y" is reserved, but "_old_dir/y" is not.
bool reservedFileName(const QString& relativePath)
{
    const QString name = relativePath.section(QLatin1Char('/'), -1);
    return name.startsWith(QLatin1String("_old_")) || name.startsWith(QLatin1String("_new_"));
}

// The whole relative path must match, so only top-level "update.ini" and "mirrors.ini" are
// protected, not "sub/update.ini".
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
    // readlink does not terminate its result, so only length bytes are taken. A failed read leaves
    // text empty, and target then becomes the link's own directory.
    const ssize_t length = ::readlink(QFile::encodeName(info.filePath()).constData(), buffer, sizeof buffer);
    const QString text = length > 0 ? QFile::decodeName(QByteArray(buffer, int(length))) : QString();
    // A relative link text is taken from the link's own directory, as the system resolves it.
    const QString target = QDir::cleanPath(QDir::isAbsolutePath(text) ? text : info.path() + QLatin1Char('/') + text);
    struct stat st;
    // stat follows the link, so ELOOP here means the chain of links never reaches an end.
    const int err = ::stat(QFile::encodeName(info.filePath()).constData(), &st) == 0 ? 0 : errno;
    if (err == ELOOP)
        return QStringLiteral("%1 is a symbolic link loop").arg(relative);
    // The target is tested against both the root as given and its canonical form, because the link
    // text may name either one.
    if (!isInside(target, root) && !isInside(target, canonicalRoot))
        return QStringLiteral("%1 is a symbolic link pointing outside %2 (to %3)").arg(relative, root, target);
    // Any other stat failure with a target inside root is reported as a dangling link.
    return QStringLiteral("%1 is a dangling symbolic link: its target %2 does not exist").arg(relative, target);
}

// Every file below root (not following directory links), sorted by path.
// Symbolic links to files inside root are shipped as the files they point
// to. strict: everything that cannot be shipped is a problem, one each;
// otherwise only the names are wanted and links are taken as they are.
void scanTree(const QString& root, bool strict, QList<SourceFile>* files, QStringList* problems)
{
    // realpath gives canonical paths, so link targets are tested against the root's canonical
    // form.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    QStringList found;
    // Hidden and System also list dotfiles and special entries. Without FollowSymlinks, a link to
    // a directory is listed as an entry but not descended into.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // root.size() + 1 drops the root and its separator: root "/src" with entry "/src/bin/app"
        // gives "bin/app".
        const QString relative = info.filePath().mid(root.size() + 1);
        QString path = info.filePath();
        // What the entry itself is: a link loop, for one, does not look like a link to QFileInfo.
        struct stat entry;
        // An entry that cannot be lstat'ed is reported in non-strict scans too. From
        // addPreviousDeletes it therefore also ends the run.
        if (::lstat(QFile::encodeName(path).constData(), &entry) != 0) {
            found << QStringLiteral("%1 cannot be read: %2").arg(relative, QString::fromLocal8Bit(strerror(errno)));
            continue;
        }
        if (S_ISLNK(entry.st_mode)) {
            // In a non-strict scan (previous release trees), the link is listed under its own name
            // without resolution, since only its name feeds the delete list.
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
            // A link to the root itself passes isInside, so it is refused here by the explicit
            // equality test.
            if (!isInside(target, canonicalRoot) || target == canonicalRoot) {
                found << QStringLiteral("%1 is a symbolic link pointing outside %2 (to %3)").arg(relative, root, target);
                continue;
            }
            if (QFileInfo(target).isDir()) {
                found << QStringLiteral("%1 is a symbolic link to a directory; a release carries files only")
                             .arg(relative);
                continue;
            }
            // From here on the target is what gets stat'ed and recorded, so the content and
            // identity shipped under the link's name are the target's.
            path = target;
        } else if (S_ISDIR(entry.st_mode)) {
            // Directories are not listed themselves. One that cannot be read or searched is
            // reported, because the files in it would otherwise be missed without notice.
            if (!info.isReadable() || !info.isExecutable())
                found << QStringLiteral("directory %1 cannot be read").arg(relative);
            continue;
        } else if (!strict) {
            if (S_ISREG(entry.st_mode))
                files->append({ relative, path });
            continue;
        }
        struct stat st;
        // For a followed link, path is realpath's result and holds no links, so lstat sees the
        // final object. Anything but a regular file, such as a fifo or a device, is refused.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
            // Whether path still equals the entry's own path tells a plain entry from a followed
            // link, and so picks the message.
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
    // Sorting by relative path fixes the order of packing and ini entries, whatever order the
    // directory listing gave. Problems are sorted separately and appended after any already
    // collected.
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
        // Each prefix that ends before a '/' is a directory: "a/b/c.txt" yields "a" and "a/b". The
        // test slash > 0 skips a leading slash.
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
    // fstatat without following sees a link as a link. A missing entry counts as success, so
    // something already removed is not an error.
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        // If name was swapped for a link since fstatat, O_NOFOLLOW with O_DIRECTORY makes openat
        // fail with ELOOP or ENOTDIR instead of entering the link's target.
        const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            DIR* dir = ::fdopendir(fd);
            if (!dir) {
                ::close(fd);
                return false;
            }
            // All names are read before any is removed, so the directory is not changed while
            // readdir is still walking it.
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            }
            bool ok = true;
            // Placing the call before "&& ok" makes every entry be tried even after one fails,
            // while the failure is still returned.
            for (const std::string& entry : names)
                ok = removeTreeAt(::dirfd(dir), entry.c_str()) && ok;
            ::closedir(dir);
            // The directory itself is removed only when all its children are gone. ENOENT means
            // something else removed it first.
            return ok && (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
        }
        // Swapped for something else since: removed as what it is now.
        if (errno != ELOOP && errno != ENOTDIR)
            return false;
    }
    // Flags 0 remove a file, a link or anything else that is not a directory.
    return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
}

bool removeTree(const QString& path)
{
    // AT_FDCWD makes a relative path count from the current directory.
    return removeTreeAt(AT_FDCWD, QFile::encodeName(path).constData());
}

// One line per problem, whatever the names in it hold.
QString problemLines(QStringList problems)
{
    // problems is taken by value, so the escaping changes only the copy.
    for (QString& problem : problems) {
        // Escaping newlines keeps a file name that holds one from splitting its message into what
        // reads as two problems.
        problem.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        problem.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    }
    return problems.join(QLatin1Char('\n'));
}

// Every entry the settings reader does not give back exactly as written.
bool checkReadBack(const QString& iniPath, int version, const QString& type, const QString& section,
                   const QMap<QString, QString>& entries, const QStringList& deletes,
                   const QMap<QString, QString>& sourceOfKey, QStringList* problems)
{
    // The version and client type are checked first; if they do not come back, nothing else read
    // from the file can be trusted.
    const QMap<QString, QString> release = ProductIni::releaseKeys(iniPath);
    if (release.value(QLatin1String(ProductIni::VersionKey)) != QString::number(version)
        || release.value(QLatin1String(ProductIni::TypeKey)) != type) {
        *problems << QStringLiteral("the product ini's version and client type are not read back as written");
        return false;
    }
    const QMap<QString, QMap<QString, QString>> read = ProductIni::sections(iniPath);
    if (!read.contains(section)) {
        *problems << QStringLiteral("section name %1 is not read back as written by the settings reader").arg(section);
        return false;
    }
    const QString why = QStringLiteral("the updater's settings reader would not read it back as written "
                                       "(a character it decodes or drops, such as %, \\, \", a comma "
                                       "with spaces or spaces at either end)");
    // m_problems may already hold scan and delete problems, so only the problems added after this
    // count decide this call's result.
    const int before = problems->size();
    const QMap<QString, QString>& got = read.value(section);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!got.contains(it.key()) || got.value(it.key()) != it.value())
            *problems << QStringLiteral("%1 cannot be carried by the product ini: %2")
                             .arg(sourceOfKey.value(it.key(), it.key()), why);
    }
    const QMap<QString, QString> gotDeletes = read.value(QString::fromLatin1(ProductIni::DeleteSection));
    for (const QString& path : deletes) {
        // For delete entries only their presence is checked, not their values.
        if (!gotDeletes.contains(path))
            *problems << QStringLiteral("delete entry %1 cannot be carried by the product ini: %2").arg(path, why);
    }
    if (problems->size() > before)
        return false;
    // The counts catch what the per-entry checks cannot, such as an extra section or key the
    // reader made out of a written name. There is one section for the files, plus the delete
    // section only when there are deletes.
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
    // QSaveFile writes to a temporary file and renames it only on commit, so a failed write leaves
    // nothing partial at path.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool stopped(const std::atomic<bool>* stop)
{
    // A null stop pointer means the run cannot be interrupted.
    return stop && stop->load();
}

bool cryptInit(QString* error)
{
    // crypt_init reports failure by throwing crypt_exception. This turns that into the run's
    // convention of returning false with a reason.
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
    // m_created is decided before stage calls mkpath, so it is true only when this run is about to
    // create the directory.
    explicit CreatedDirGuard(const QString& path)
        : m_path(path)
        , m_created(!QFileInfo::exists(path))
    {
    }
    ~CreatedDirGuard()
    {
        // QDir::rmdir fails on a directory that is not empty, so earlier releases or anything else
        // in it stay.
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
    // A copy would remove the same tree a second time from its own destructor.
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;
    const QString& path() const { return m_path; }
    // The name may contain '/', e.g. the section directory followed by a key.
    QString filePath(const QString& name) const { return m_path + QLatin1Char('/') + name; }
    void keep() { m_kept = true; }

private:
    QString m_path;
    bool m_kept = false;
};

// One makerelease run, step by step. Every step returns false with *error set
// when the run cannot go on; the guards undo what the run created.
class ReleaseRun
{
public:
    // o and m_progress are references kept past the constructor. The options and the callback must
    // outlive the run, which holds because ReleaseMaker::make keeps the run local.
    ReleaseRun(const ReleaseOptions& options, QString* error, const std::atomic<bool>* stop,
               const std::function<void(int, int, qint64, qint64)>& progress)
        : o(options)
        , m_error(error)
        , m_stop(stop)
        , m_progress(progress)
    {
    }

    bool checkArguments();
    bool loadKey();
    bool checkPaths();
    bool scanSources();
    void collectDeletes();
    bool stage();
    bool checkNames();
    bool packFiles();
    bool writeProductIni();
    bool signProductIni();
    bool makePatches();
    bool copyChangelog();
    bool moveIntoPlace();
    void summarize(ReleaseSummary* summary) const;

private:
    // This lets a step end with "return fail(...)" in a single line.
    bool fail(const QString& text)
    {
        *m_error = text;
        return false;
    }
    // Every collected problem, one per line, becomes the single error text.
    bool failWithProblems()
    {
        *m_error = problemLines(m_problems);
        return false;
    }
    // What an installation may still hold and the new release does not ship.
    // A name that cannot be carried cannot have been installed by a release either.
    bool deletable(const QString& path) const
    {
        // A directory that still holds shipped files is never deletable, since removing it would
        // take those files with it.
        return !m_shipped.contains(path) && !m_shippedDirs.contains(path) && !isProtectedName(path)
               && !FileSpecifications::isUpdatersOwn(path) && ProductIni::nameProblem(path).isEmpty();
    }
    void addSource(const SourceFile& source);
    void addExplicitDeletes();
    void addPreviousDeletes();
    void addCarriedDeletes();
    QByteArray iniText(const QMap<QString, QString>& entries) const
    {
        // m_deletes must be final, i.e. collectDeletes must have run, before any ini text is
        // built. Both the names check and the real ini carry the delete section.
        return ProductIni::text(m_version, o.type, o.section, entries, m_deletes);
    }
    bool readsBack(const QString& iniPath, const QMap<QString, QString>& entries)
    {
        return checkReadBack(iniPath, m_version, o.type, o.section, entries, m_deletes, m_sourceOfKey,
                               &m_problems);
    }

    const ReleaseOptions& o;
    QString* m_error;
    const std::atomic<bool>* m_stop;
    const std::function<void(int, int, qint64, qint64)>& m_progress;

    // The version is parsed in checkArguments. It names the version directory and is written into
    // the ini and the patch index.
    int m_version = 0;
    ReleaseKey m_key;
    // The exported public half is kept to verify each signature right after it is made.
    QByteArray m_publicDer;
    QString m_fromRoot;
    // The output directory with its links resolved, so that containment checks and the version
    // directory path never pass through a link.
    QString m_outResolved;
    QString m_versionDir;
    // Set by lstat in checkPaths; it decides between exchange and plain move in moveIntoPlace.
    bool m_versionExists = false;

    // From the scan on every problem of the tree is collected, so that one
    // run names them all.
    QStringList m_problems;
    // Product ini keys: the name on the mirror (".gz" added when compressed).
    QMap<QString, QString> m_placeholderEntries;
    // Maps a mirror key to its source path. It also detects two sources meeting at one key: "a"
    // compressed and a plain "a.gz" both give the key "a.gz".
    QMap<QString, QString> m_sourceOfKey;
    QSet<QString> m_shipped;
    QSet<QString> m_shippedDirs;
    // m_items and m_keys are parallel, so index i of one belongs to index i of the other.
    // packFiles, writeProductIni and makePatches all rely on this.
    QVector<PackItem> m_items;
    QStringList m_keys;
    // The set removes duplicates across explicit, previous-tree and carried deletions; m_deletes
    // is its sorted copy.
    QSet<QString> m_deleteSet;
    QStringList m_deletes;
    // Counts only the carried paths that no explicit or previous-tree deletion had already added,
    // since those two run first.
    int m_carried = 0;

    // Declared before m_staging, so it is destroyed after it. The staging tree is removed first,
    // which leaves an empty output directory for this guard's rmdir.
    std::unique_ptr<CreatedDirGuard> m_outGuard;
    std::unique_ptr<StagingGuard> m_staging;
    mode_t m_mask = 0;
    QString m_iniName;
    QString m_iniPath;
    QByteArray m_ini;
    // The sum of all published bytes: packed files, ini and signature, patch index with its
    // signature, patches, and the change log.
    qint64 m_mirrorBytes = 0;
    int m_compressed = 0;
    int m_patches = 0;
    qint64 m_patchBytesSaved = 0;
};

// Arguments first: nothing is touched until they all hold.
bool ReleaseRun::checkArguments()
{
    // The pattern admits only ASCII digits. toInt then catches overflow, so "99999999999" fails
    // through versionOk, and "0" fails the positive test.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool versionOk = false;
    m_version = o.version.toInt(&versionOk);
    if (!digits.match(o.version).hasMatch() || !versionOk || m_version <= 0)
        return fail(QStringLiteral("version \"%1\" is not a positive number").arg(o.version));
    const QString iniFile = ProductIni::fileName(o.type);
    // The section becomes a directory inside the version directory, next to the ini, its
    // signature, the change log and the patch files. It therefore may not take any of their names.
    if (o.section == iniFile || o.section == iniFile + QStringLiteral(".sig")
        || o.section == QLatin1String(kChangelogName) || o.section == PatchIndex::directoryName(o.type)
        || o.section == PatchIndex::fileName(o.type) || o.section == PatchIndex::fileName(o.type) + QStringLiteral(".sig"))
        return fail(QStringLiteral("section \"%1\" is the name of a file of the release").arg(o.section));
    // The first character may not be "." or "-", which keeps out ".", ".." and hidden names.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
    if (!plainName.match(o.type).hasMatch())
        return fail(QStringLiteral("client type \"%1\" must be letters, digits, \"_\", \".\" and \"-\"").arg(o.type));
    // "General" is compared without case, so "general" is refused too.
    if (!plainName.match(o.section).hasMatch() || o.section == QLatin1String(ProductIni::DeleteSection)
        || o.section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
        return fail(QStringLiteral("section \"%1\" must be letters, digits, \"_\", \".\" and \"-\", and not "
                                   "\"delete\" or \"General\"").arg(o.section));
    return true;
}

bool ReleaseRun::loadKey()
{
    // The key class needs crypt_init to have run, so it runs before load.
    if (!cryptInit(m_error) || !m_key.load(o.keyPath, m_error))
        return false;
    // Exporting the public half now stops the run before anything is written if the key cannot
    // give it.
    m_publicDer = m_key.publicDer();
    if (m_publicDer.isEmpty())
        return fail(QStringLiteral("cannot export the public half of %1").arg(o.keyPath));
    return true;
}

bool ReleaseRun::checkPaths()
{
    const QFileInfo fromInfo(o.fromDir);
    if (!fromInfo.exists())
        return fail(QStringLiteral("source directory %1 does not exist").arg(o.fromDir));
    if (!fromInfo.isDir())
        return fail(QStringLiteral("source %1 is not a directory").arg(o.fromDir));
    if (!o.changelog.isEmpty() && !QFileInfo(o.changelog).isFile())
        return fail(QStringLiteral("change log %1 is not a file").arg(o.changelog));
    for (const QString& previous : o.previousDirs) {
        if (!QFileInfo(previous).isDir())
            return fail(QStringLiteral("previous release %1 is not a directory").arg(previous));
    }

    // m_fromRoot keeps the absolute, cleaned path as given, and the scan builds its relative names
    // from it. The canonical form is used only for the containment tests.
    m_fromRoot = QDir::cleanPath(fromInfo.absoluteFilePath());
    const QString fromCanonical = fromInfo.canonicalFilePath();
    m_outResolved = resolvedPath(o.outDir);
    m_versionDir = m_outResolved + QLatin1Char('/') + QString::number(m_version);
    // Both directions are refused: the release would otherwise be written into the tree it is made
    // from, or --force replacing the version directory would remove the source along with it.
    if (isInside(m_outResolved, fromCanonical))
        return fail(QStringLiteral("output %1 lies inside the source directory %2").arg(o.outDir, o.fromDir));
    if (isInside(fromCanonical, m_versionDir))
        return fail(QStringLiteral("source directory %1 lies inside %2").arg(o.fromDir, m_versionDir));
    // Never through a link: --force would empty the directory it points to.
    struct stat versionStat;
    // lstat sees a link at the version path as a link, instead of what it points to.
    m_versionExists = ::lstat(QFile::encodeName(m_versionDir).constData(), &versionStat) == 0;
    if (m_versionExists && S_ISLNK(versionStat.st_mode))
        return fail(QStringLiteral("%1 is a symbolic link; a release is never written or replaced through one "
                                   "(remove the link first)").arg(m_versionDir));
    if (m_versionExists && !o.force)
        return fail(QStringLiteral("%1 already exists (--force replaces it)").arg(m_versionDir));
    return true;
}

bool ReleaseRun::scanSources()
{
    QList<SourceFile> sources;
    scanTree(m_fromRoot, true, &sources, &m_problems);
    // An empty source tree with no problems is an error. With problems the run goes on, so that
    // all of them are reported at the names check.
    if (sources.isEmpty() && m_problems.isEmpty())
        return fail(QStringLiteral("source directory %1 holds no files").arg(o.fromDir));
    for (const SourceFile& source : std::as_const(sources))
        addSource(source);
    // This is computed after all sources are added, so that deletions can be checked against every
    // shipped directory.
    m_shippedDirs = directoriesOf(m_shipped);
    return true;
}

void ReleaseRun::addSource(const SourceFile& source)
{
    const QString& path = source.relativePath;
    // The path is inserted before any check, so even a refused file counts as shipped and no
    // deletion is generated for it.
    m_shipped.insert(path);
    QString problem;
    if (isProtectedName(path)) {
        problem = QStringLiteral("%1: the installation's own settings are never shipped; a release "
                                 "carrying them would overwrite every user's (remove it from %2)")
                      .arg(path, o.fromDir);
    } else if (reservedFileName(path)) {
        problem = QStringLiteral("%1: file names starting with \"_old_\" or \"_new_\" are the updater's "
                                 "own (backups and files on their way in)").arg(path);
    } else if (FileSpecifications::isUpdatersOwn(path)) {
        problem = QStringLiteral("%1 is the updater's own (its rollback journal in %2, its lock or its run log)")
                      .arg(path, Configuration::getStateDirectoryName());
    } else if (const QString nameProblem = ProductIni::nameProblem(path); !nameProblem.isEmpty()) {
        problem = QStringLiteral("%1 cannot be carried by the product ini: %2").arg(path, nameProblem);
    }
    bool compress = false;
    // With flags 0, fnmatch lets "*" match across "/", so "*.dat" also covers "sub/x.dat". Any one
    // matching glob compresses the file.
    for (const QString& glob : o.compressGlobs)
        compress = compress || fnmatch(glob.toUtf8().constData(), path.toUtf8().constData(), 0) == 0;
    const QString key = compress ? path + QStringLiteral(".gz") : path;
    // The duplicate key is checked only when no other problem was found, so each file gets at most
    // one message.
    if (problem.isEmpty() && m_sourceOfKey.contains(key))
        problem = QStringLiteral("%1 and %2 would both be stored as %3 on the mirror")
                      .arg(m_sourceOfKey.value(key), path, key);
    if (!problem.isEmpty()) {
        m_problems << problem;
        return;
    }
    m_sourceOfKey.insert(key, path);
    const QString md5 = QString::fromLatin1(kPlaceholderMd5);
    // The placeholder values have the same shape as the final ones (size 1), so the names check
    // reads text like the final ini.
    m_placeholderEntries.insert(key, compress ? ProductIni::entryValue(md5, 1, md5, 1, path)
                                              : ProductIni::entryValue(md5, 1));
    PackItem item;
    item.sourcePath = source.sourcePath;
    item.compress = compress;
    // The identity taken from the scan goes with the item, so the packer reads only the file that
    // was scanned.
    item.checkIdentity = true;
    item.sourceDevice = source.device;
    item.sourceInode = source.inode;
    item.sourceSize = source.size;
    m_items.append(item);
    m_keys.append(key);
}

void ReleaseRun::collectDeletes()
{
    addExplicitDeletes();
    addPreviousDeletes();
    addCarriedDeletes();
    // Sorting keeps the delete section in the same order from run to run.
    m_deletes = QStringList(m_deleteSet.begin(), m_deleteSet.end());
    std::sort(m_deletes.begin(), m_deletes.end());
}

void ReleaseRun::addExplicitDeletes()
{
    for (const QString& raw : o.deletePaths) {
        // cleanPath collapses dots, so "x/../y" is checked as "y". The empty check uses raw, since
        // cleanPath of "" gives "" anyway.
        const QString path = QDir::cleanPath(raw);
        const QString carryProblem = ProductIni::nameProblem(path);
        if (raw.isEmpty() || QDir::isAbsolutePath(path) || path == QLatin1String(".")
            || path == QLatin1String("..") || path.startsWith(QLatin1String("../"))) {
            m_problems << QStringLiteral("--delete %1 is not a relative path inside the installation").arg(raw);
        } else if (m_shipped.contains(path)) {
            m_problems << QStringLiteral("--delete %1 names a file the release ships").arg(raw);
        } else if (m_shippedDirs.contains(path)) {
            m_problems << QStringLiteral("--delete %1 names a directory the release ships files in").arg(raw);
        } else if (isProtectedName(path)) {
            m_problems << QStringLiteral("--delete %1 would remove the updater's own settings").arg(raw);
        } else if (FileSpecifications::isUpdatersOwn(path)) {
            m_problems << QStringLiteral("--delete %1 would remove the updater's own rollback journal, lock or "
                                         "run log").arg(raw);
        } else if (!carryProblem.isEmpty()) {
            m_problems << QStringLiteral("delete entry %1 cannot be carried by the product ini: %2")
                              .arg(raw, carryProblem);
        } else {
            m_deleteSet.insert(path);
        }
    }
}

void ReleaseRun::addPreviousDeletes()
{
    for (const QString& previousDir : o.previousDirs) {
        QList<SourceFile> previous;
        // Problems of a previous tree, such as unreadable entries, join m_problems and end the run
        // at the names check.
        scanTree(QDir::cleanPath(QFileInfo(previousDir).absoluteFilePath()), false, &previous, &m_problems);
        for (const SourceFile& file : std::as_const(previous)) {
            if (deletable(file.relativePath))
                m_deleteSet.insert(file.relativePath);
        }
    }
}

// Deletions of the releases already published reach users who skip them.
void ReleaseRun::addCarriedDeletes()
{
    const QStringList published = QDir(m_outResolved).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    static const QRegularExpression releaseName(QStringLiteral("^[1-9][0-9]*$"));
    for (const QString& name : published) {
        bool nameOk = false;
        const int earlier = name.toInt(&nameOk);
        // The pattern refuses leading zeros, so "007" is not taken as version 7. Only releases
        // older than this one are carried.
        if (!releaseName.match(name).hasMatch() || !nameOk || earlier >= m_version)
            continue;
        const QString earlierIni = ProductIni::path(m_outResolved + QLatin1Char('/') + name, o.type);
        // A published directory without this client type's ini is skipped.
        if (!QFileInfo(earlierIni).isFile())
            continue;
        const QStringList earlierDeletes
            = ProductIni::sections(earlierIni).value(QString::fromLatin1(ProductIni::DeleteSection)).keys();
        for (const QString& path : earlierDeletes) {
            // deletable is checked against this release, so a path an earlier release deleted but
            // this one ships again is not carried.
            if (deletable(path) && !m_deleteSet.contains(path)) {
                m_deleteSet.insert(path);
                ++m_carried;
            }
        }
    }
}

// The staging tree beside the target; renamed into place only when complete.
bool ReleaseRun::stage()
{
    // The guard is made before mkpath, so it records whether the directory already existed.
    m_outGuard = std::make_unique<CreatedDirGuard>(m_outResolved);
    if (!QDir().mkpath(m_outResolved))
        return fail(QStringLiteral("cannot create %1").arg(o.outDir));
    // The staging directory sits inside the output directory so that the final rename stays on one
    // filesystem. The leading dot hides it, and QTemporaryDir replaces XXXXXX with a unique
    // suffix.
    QTemporaryDir stagingDir(m_outResolved + QStringLiteral("/.makerelease-%1-XXXXXX").arg(m_version));
    if (!stagingDir.isValid())
        return fail(QStringLiteral("cannot create a working directory in %1: %2")
                        .arg(o.outDir, stagingDir.errorString()));
    // Removed without following links, whatever lands in it.
    stagingDir.setAutoRemove(false);
    m_staging = std::make_unique<StagingGuard>(stagingDir.path());
    // The working directory is private; the release must be as readable as
    // anything else the publisher creates, or the web server cannot serve it.
    m_mask = ::umask(0);
    ::umask(m_mask);
    // With umask 022 this gives 0755 in place of the private mode QTemporaryDir created.
    if (::chmod(QFile::encodeName(m_staging->path()).constData(), 0777 & ~m_mask) != 0)
        return fail(QStringLiteral("cannot set the permissions of %1").arg(m_staging->path()));
    m_iniName = ProductIni::fileName(o.type);
    m_iniPath = m_staging->filePath(m_iniName);
    return true;
}

// The names are checked through the updater's reader before any file is
// read. A file of its own: the settings reader caches by path, size and time.
bool ReleaseRun::checkNames()
{
    // The check file is written in the staging tree, so it goes with the guard if the run fails.
    const QString namesPath = m_staging->filePath(QStringLiteral("names-check.ini"));
    if (!writeFile(namesPath, iniText(m_placeholderEntries), m_error))
        return false;
    // The result is ignored here: problems land in m_problems and are judged below together with
    // all earlier ones.
    readsBack(namesPath, m_placeholderEntries);
    // The check file is removed before packing, so it never reaches the published tree.
    QFile::remove(namesPath);
    // Any problem from the scan, the deletions or the read-back ends the run here, before any file
    // is read.
    return m_problems.isEmpty() || failWithProblems();
}

bool ReleaseRun::packFiles()
{
    const QString sectionDir = m_staging->filePath(o.section);
    QSet<QString> madeDirs;
    qint64 totalBytes = 0;
    for (int i = 0; i < m_items.size(); ++i) {
        // Each packed file goes under the section directory at its mirror key, e.g.
        // "<section>/sub/x.dat.gz".
        m_items[i].targetPath = sectionDir + QLatin1Char('/') + m_keys.at(i);
        const QString dir = QFileInfo(m_items[i].targetPath).path();
        // madeDirs avoids a repeated mkpath for every file of the same directory.
        if (!madeDirs.contains(dir)) {
            if (!QDir().mkpath(dir))
                return fail(QStringLiteral("cannot create %1").arg(dir));
            madeDirs.insert(dir);
        }
        totalBytes += m_items[i].sourceSize;
    }

    ReleasePacker packer(QThread::idealThreadCount());
    const int fileCount = m_items.size();
    // The packer reports files done and bytes so far; this callback adds the totals. It captures
    // locals by reference, which is valid because pack returns before they go out of scope.
    const bool packed = packer.pack(m_items, m_stop, [&](int files, qint64 bytes) {
        if (m_progress)
            m_progress(files, fileCount, bytes, totalBytes);
    });
    // Stopping is checked before the result, so an interrupted pack is reported as interrupted
    // rather than as per-file errors.
    if (stopped(m_stop))
        return fail(QStringLiteral("interrupted"));
    if (!packed) {
        for (const PackItem& item : std::as_const(m_items)) {
            if (!item.error.isEmpty())
                m_problems << item.error;
        }
        // Per-file errors are reported when there are any; otherwise a general message is given.
        return m_problems.isEmpty() ? fail(QStringLiteral("writing the release files failed")) : failWithProblems();
    }
    return true;
}

bool ReleaseRun::writeProductIni()
{
    QMap<QString, QString> entries;
    for (int i = 0; i < m_items.size(); ++i) {
        const PackItem& item = m_items.at(i);
        const QString md5 = QString::fromLatin1(item.md5);
        // A compressed entry carries the packed md5 and size, the unpacked md5 and size, and the
        // source path. A plain entry carries only md5 and size.
        if (item.compress) {
            entries.insert(m_keys.at(i), ProductIni::entryValue(md5, item.size, QString::fromLatin1(item.unpackedMd5),
                                                                item.unpackedSize, m_sourceOfKey.value(m_keys.at(i))));
            ++m_compressed;
        } else {
            entries.insert(m_keys.at(i), ProductIni::entryValue(md5, item.size));
        }
        m_mirrorBytes += item.size;
    }
    // m_ini holds the exact bytes written, which are the bytes signed next.
    m_ini = iniText(entries);
    if (!writeFile(m_iniPath, m_ini, m_error))
        return false;
    // The real ini is read back too, because real hashes and sizes have replaced the placeholders.
    return readsBack(m_iniPath, entries) || failWithProblems();
}

bool ReleaseRun::signProductIni()
{
    // The in-memory bytes are signed; they are identical to what was just written.
    const QByteArray signature = m_key.sign(m_ini, m_error);
    if (signature.isEmpty() || !writeFile(m_iniPath + QStringLiteral(".sig"), signature, m_error))
        return false;
    QString problem;
    // The signature is verified from disk, ini and .sig, with the exported public half. This
    // catches a key whose two halves do not match before anything is published.
    if (!CheckSigFunc::checkFileSignature(m_iniPath, reinterpret_cast<const unsigned char*>(m_publicDer.constData()),
                                          (unsigned long)m_publicDer.size(), &problem))
        return fail(QStringLiteral("the signature just made does not verify with the key's public half%1")
                        .arg(problem.isEmpty() ? QString() : QStringLiteral(": ") + problem));
    m_mirrorBytes += m_ini.size() + signature.size();
    return true;
}

// Patches from every file of the earlier trees, signed in an index of their
// own beside the product ini, which stays as it is for older updaters.
bool ReleaseRun::makePatches()
{
    // With no previous trees or a share of zero, no patches are made and no index is written.
    if (o.previousDirs.isEmpty() || o.patchShare <= 0)
        return true;
    QList<PatchTarget> targets;
    for (int i = 0; i < m_items.size(); ++i) {
        const PackItem& item = m_items.at(i);
        PatchTarget target;
        target.path = m_sourceOfKey.value(m_keys.at(i));
        // What was shipped, except that a compressed file is patched unpacked.
        target.file = item.compress ? item.sourcePath : item.targetPath;
        target.md5 = QString::fromLatin1(item.compress ? item.unpackedMd5 : item.md5);
        target.size = item.compress ? item.unpackedSize : item.size;
        // wholeSize is the packed size, i.e. what a full download of the file costs.
        target.wholeSize = item.size;
        targets.append(target);
    }
    QStringList previousRoots;
    for (const QString& previousDir : o.previousDirs)
        previousRoots.append(QDir::cleanPath(QFileInfo(previousDir).absoluteFilePath()));
    QList<PatchEntry> patchEntries;
    if (!PatchMaker(previousRoots, o.patchShare)
             .make(targets, m_staging->path(), o.type, m_stop, &patchEntries, &m_patchBytesSaved, m_error))
        return false;
    // When no patch was kept, no index file is written at all.
    if (patchEntries.isEmpty())
        return true;
    const QString indexPath = m_staging->filePath(PatchIndex::fileName(o.type));
    const QByteArray index = PatchIndex::text(m_version, o.type, patchEntries);
    // The index is signed before it is written, so a signing failure leaves no index without a
    // signature.
    const QByteArray indexSignature = m_key.sign(index, m_error);
    if (indexSignature.isEmpty() || !writeFile(indexPath, index, m_error)
        || !writeFile(indexPath + QStringLiteral(".sig"), indexSignature, m_error))
        return false;
    m_mirrorBytes += index.size() + indexSignature.size();
    for (const PatchEntry& entry : std::as_const(patchEntries))
        m_mirrorBytes += entry.patchSize;
    m_patches = patchEntries.size();
    return true;
}

bool ReleaseRun::copyChangelog()
{
    if (!o.changelog.isEmpty()) {
        const QString target = m_staging->filePath(QString::fromLatin1(kChangelogName));
        // chmod sets 0666 minus the umask, e.g. 0644 with umask 022, whatever mode the copied file
        // had.
        if (!QFile::copy(o.changelog, target)
            || ::chmod(QFile::encodeName(target).constData(), 0666 & ~m_mask) != 0)
            return fail(QStringLiteral("cannot copy the change log %1").arg(o.changelog));
        m_mirrorBytes += QFileInfo(target).size();
    }
    // This is the last check for interruption; once the move starts it is not interrupted.
    return !stopped(m_stop) || fail(QStringLiteral("interrupted"));
}

// Into place in one step; an old tree (--force) is swapped out and removed.
// The old tree is removed where it was swapped to, never through a link,
// even one planted at N since it was checked.
bool ReleaseRun::moveIntoPlace()
{
    StagingGuard& staging = *m_staging;
    const QByteArray from = QFile::encodeName(staging.path());
    const QByteArray to = QFile::encodeName(m_versionDir);
    if (m_versionExists) {
        // Exchanged, the old tree is at the staging name, which the guard removes.
        if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) != 0) {
            // If the exchange fails, the old tree is moved aside first and the staging tree moved
            // in after it.
            const QString aside = staging.path() + QStringLiteral(".old");
            if (!QDir().rename(m_versionDir, aside) || !QDir().rename(staging.path(), m_versionDir))
                return fail(QStringLiteral("cannot replace %1").arg(m_versionDir));
            // keep is called before removal because the staging path now names the new release.
            staging.keep();
            removeTree(aside);
        }
    } else {
        // RENAME_NOREPLACE fails rather than overwrite anything that appeared at the version path
        // since checkPaths.
        if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) {
            const int err = errno;
            // Plain rename is tried only when renameat2 or its flag is unsupported (EINVAL,
            // ENOSYS); any other error ends the run with its message.
            if ((err != EINVAL && err != ENOSYS) || ::rename(from.constData(), to.constData()) != 0)
                return fail(QStringLiteral("cannot move the release to %1: %2")
                                .arg(m_versionDir, QString::fromLocal8Bit(strerror(err))));
        }
        staging.keep();
    }
    // Only after a successful move is the output directory kept; after earlier failures its guard
    // removes it if it is empty.
    m_outGuard->keep();
    return true;
}

void ReleaseRun::summarize(ReleaseSummary* summary) const
{
    summary->versionDir = m_versionDir;
    summary->iniName = m_iniName;
    summary->files = m_items.size();
    summary->compressedFiles = m_compressed;
    // The deletion count includes carried deletions; carriedDeletions reports those separately.
    summary->deletions = m_deletes.size();
    summary->carriedDeletions = m_carried;
    summary->patches = m_patches;
    summary->patchBytesSaved = m_patchBytesSaved;
    summary->mirrorBytes = m_mirrorBytes;
    summary->keyBits = m_key.bits();
}

} // namespace

ReleaseMaker::ReleaseMaker(const ReleaseOptions& options)
    : m_options(options)
{
}

bool ReleaseMaker::make(ReleaseSummary* summary, QString* error, const std::atomic<bool>* stop,
                        const std::function<void(int, int, qint64, qint64)>& progress)
{
    // The run is local, so its guards act on return whether make succeeds or fails.
    ReleaseRun run(m_options, error, stop, progress);
    // These steps only read and check, so a failure here has created nothing.
    if (!run.checkArguments() || !run.loadKey() || !run.checkPaths() || !run.scanSources())
        return false;
    // Problems of the tree are collected on through the names check, so
    // that one run names them all.
    run.collectDeletes();
    // From stage on, files exist in the staging tree. A failure returns false and the guards
    // remove that tree.
    if (!run.stage() || !run.checkNames() || !run.packFiles() || !run.writeProductIni() || !run.signProductIni()
        || !run.makePatches() || !run.copyChangelog() || !run.moveIntoPlace())
        return false;
    run.summarize(summary);
    return true;
}
