// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/otheruser.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

OtherUser::~OtherUser()
{
    stop();
}

// The pipe lets the parent wait until the child has dropped its ids and work succeeded. On any
// failure the child exits, its write end closes, read() returns 0 and start() gives false. If fork
// fails, m_pid is -1 and read() is never reached. The groups and gid are changed before the uid,
// because after setresuid the child may no longer change them.
bool OtherUser::start(const std::function<bool()>& work)
{
    stop();
    int ready[2];
    if (::pipe(ready) != 0)
        return false;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(Id, Id, Id) != 0 || ::setresuid(Id, Id, Id) != 0
            || !work() || ::write(ready[1], "r", 1) != 1)
            ::_exit(1);
        // Keeps the child, and whatever work opened, alive until stop() kills it.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool ok = m_pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return ok;
}

// Kills and reaps the child. Resetting m_pid makes a second call, and the destructor after stop(),
// do nothing.
void OtherUser::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}
