// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/dircreatetaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 0755 whatever the umask, set on the directory just made, never through a link.
bool makeDirectory(const QString& path)
{
    // Made with 0700, so the directory is never wider than the owner's before the open below
    // succeeds.
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) != 0)
        return false;
    int fd;
    do {
        // O_NOFOLLOW and O_DIRECTORY make the fchmod hit the directory just made, not a link
        // swapped in at that name; the open is retried when a signal interrupts it.
        fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const bool ok = fd >= 0 && ::fchmod(fd, 0755) == 0;
    // Kept before close and rmdir, which may overwrite errno, so the caller's strerror reports the
    // real failure.
    const int saved = errno;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        ::rmdir(name.constData());
    errno = saved;
    return ok;
}

} // namespace

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path, RollbackDataList* journal,
                                                       QObject* parent, double weight)
    : FastFileOpTaskSpecification(path, journal, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return tryCreateDir(path);
}

// Missing parents are made first, each journalled in creation order, so an undo that runs newest
// first removes children before parents. A directory that already exists is accepted but never
// journalled.
bool DirCreateTaskSpecification::tryCreateDir(const QString& dirPath)
{
    // A trailing "/" would otherwise make the last component empty.
    const QString cleanDirPath = QDir::cleanPath(dirPath);
    const QFileInfo info(cleanDirPath);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(QString("Could not create dir '%1' because it already exists and is not a dir").arg(dirPath));
        return false;
    }

    const QString parentPath = info.path();
    // This stops the recursion. Example: for "a/b" with no "a", the parent "a" has "." as its
    // parent and fails, so relative paths fail whenever their first component is missing.
    if (parentPath == QLatin1String(".") || QDir(cleanDirPath).isRoot()) {
        emit message(QString("Could not create dir %1").arg(path));
        return false;
    }
    if (!QFileInfo::exists(parentPath) && !tryCreateDir(parentPath))
        return false;

    if (!makeDirectory(cleanDirPath)) {
        emit message(QString("unable to create dir %1: %2").arg(dirPath, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    addRollbackOp(RollbackData(RollbackData::CreateDir, cleanDirPath));
    return true;
}
