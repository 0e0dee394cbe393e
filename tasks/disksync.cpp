// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/disksync.h"

#include <QFile>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Process-wide switch that every method below reads. It is atomic, so setEnabled on one thread
// never races a sync on another. It starts on.
std::atomic<bool> syncing { true };

// Retries the open while a signal interrupts it (EINTR). O_CLOEXEC keeps the descriptor out of
// child processes. On any other failure it returns -1 with errno set.
int openForSync(const QString& path, int flags)
{
    int fd;
    do {
        fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

void DiskSync::setEnabled(bool enabled)
{
    syncing = enabled;
}

bool DiskSync::enabled()
{
    return syncing;
}

bool DiskSync::syncFileSystem(const QString& path)
{
    if (!syncing)
        return true;
    const int fd = openForSync(path, O_RDONLY);
    if (fd < 0)
        return false;
    // syncfs only needs some descriptor on the file system, so a read-only open of path is enough.
    // The descriptor is closed whether or not the sync succeeded.
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

bool DiskSync::syncDirectory(const QString& path)
{
    if (!syncing)
        return true;
    const int fd = openForSync(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

void DiskSync::startWriteback(int fd)
{
    // The result is ignored because this only starts writeback and durability comes from a later
    // sync. Offset 0 with length 0 covers the whole file.
    if (syncing && fd >= 0)
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool DiskSync::syncDescriptor(int fd)
{
    if (!syncing)
        return true;
    return ::fdatasync(fd) == 0;
}
