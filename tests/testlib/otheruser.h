// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <functional>

#include <sys/types.h>

// Another local user, for tests run as root: a child process with the
// unprivileged ids 65534 that does some work and then stays alive (holding
// what it opened) until the object is destroyed, which kills and reaps it.
//
//   OtherUser squatter;
//   QVERIFY(squatter.start([&]() { return ::mkdir(path, 0700) == 0; }));
class OtherUser
{
public:
    static const uid_t Id = 65534;

    OtherUser() = default;
    ~OtherUser();
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    // Runs work in the child under the other ids; true once it returned true.
    // The test process has threads: work may make system calls only (no
    // allocation, no Qt), on data prepared before the call.
    bool start(const std::function<bool()>& work);
    // Stops and reaps the child now.
    void stop();

private:
    pid_t m_pid = -1;
};
