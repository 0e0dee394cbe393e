// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// Preloaded (LD_PRELOAD) into the real updater by the kill suite, to stop it
// at moments that a kill from outside cannot hit reliably. Environment:
//   JOURNALSHIM_TEAR_WRITE=N   the Nth write of 4 KiB or more to the rollback
//                              journal gets half of its bytes out, then SIGKILL
//   JOURNALSHIM_CANCEL=1       SIGTERM (a cancel) right after the first write
//                              to the journal
//   JOURNALSHIM_KILL_UNLINK=N  once the journal holds its commit mark, SIGKILL
//                              instead of the Nth unlink
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);
using UnlinkFunction = int (*)(const char*);

int setting(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : 0;
}

// Async-signal-safe: the updater's signal handler writes too.
bool isJournal(int fd)
{
    if (fd <= 2)
        return false;
    char link[32] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    for (int v = fd; v > 0; v /= 10)
        digits[n++] = char('0' + v % 10);
    size_t at = std::strlen(link);
    while (n > 0)
        link[at++] = digits[--n];
    link[at] = '\0';
    char path[4096];
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    const char suffix[] = "/rollback.journal";
    const size_t suffixLength = sizeof suffix - 1;
    return length >= ssize_t(suffixLength) && std::memcmp(path + length - suffixLength, suffix, suffixLength) == 0;
}

std::atomic<int> largeWrites { 0 };
std::atomic<int> unlinksAfterCommit { 0 };
std::atomic<bool> committed { false };
std::atomic<bool> canceled { false };

} // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    static const WriteFunction real = reinterpret_cast<WriteFunction>(::dlsym(RTLD_NEXT, "write"));
    if (!isJournal(fd))
        return real(fd, buffer, count);
    const int tear = setting("JOURNALSHIM_TEAR_WRITE");
    if (tear > 0 && count >= 4096 && ++largeWrites == tear) {
        real(fd, buffer, count / 2);
        ::raise(SIGKILL);
    }
    const ssize_t written = real(fd, buffer, count);
    if (::memmem(buffer, count, "\nC\t", 3))
        committed = true;
    if (setting("JOURNALSHIM_CANCEL") > 0 && !canceled.exchange(true))
        ::raise(SIGTERM);
    return written;
}

extern "C" int unlink(const char* path)
{
    static const UnlinkFunction real = reinterpret_cast<UnlinkFunction>(::dlsym(RTLD_NEXT, "unlink"));
    const int kill = setting("JOURNALSHIM_KILL_UNLINK");
    if (kill > 0 && committed && ++unlinksAfterCommit == kill)
        ::raise(SIGKILL);
    return real(path);
}
