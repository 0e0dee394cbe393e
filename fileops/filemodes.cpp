// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/filemodes.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileModes {

const QStringList executableNames { "cvxclient_linux_x86", "cvxclient_linux_amd64", "cvxclient_runscript.sh",
                                    "update", "crash_notice", "plugin_setup" };
const QStringList executableSuffixes { "so", "so.4" };

bool isExecutableName(const QString& installedPath)
{
    const QFileInfo info(installedPath);
    // Only the file name is matched, never the directory. completeSuffix is everything after the
    // first dot: "libx.so.4" gives "so.4" and matches, but "a.b.so" gives "b.so" and does not.
    return executableNames.contains(info.fileName()) || executableSuffixes.contains(info.completeSuffix());
}

bool looksExecutable(const char* head, qint64 size)
{
    // size is how many bytes were actually read, so a file shorter than the magic never matches.
    return (size >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) || (size >= 2 && std::memcmp(head, "#!", 2) == 0);
}

mode_t installedMode(const QString& installedPath, const char* head, qint64 size)
{
    // The client's own programs have always been made runnable, whatever
    // mode they had.
    if (!installedPath.isEmpty() && isExecutableName(installedPath))
        return 0755;
    struct stat st;
    if (!installedPath.isEmpty() && ::stat(QFile::encodeName(installedPath).constData(), &st) == 0
        && S_ISREG(st.st_mode))
        return st.st_mode & 0755;
    // An empty file (size 0) gets 0644.
    return looksExecutable(head, size) ? 0755 : 0644;
}

int createStaged(const QString& path)
{
    int fd;
    do {
        // O_EXCL with O_NOFOLLOW fails on any existing entry, a dangling link included. The open
        // is retried only when a signal interrupted it.
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool setInstalledMode(int fd, const QString& installedPath)
{
    char head[4];
    ssize_t got;
    do {
        // pread at offset 0 leaves the file position alone, so a writer keeps its place. A short
        // file returns fewer bytes, and that smaller count is what gets judged.
        got = ::pread(fd, head, sizeof(head), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    return ::fchmod(fd, installedMode(installedPath, head, got)) == 0;
}

} // namespace FileModes
