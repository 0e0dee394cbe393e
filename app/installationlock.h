// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>

#include <sys/types.h>

// One updater at a time per installation: an exclusive write lock on
// "update.lock" in the installation, held for the whole process. The file is
// opened for writing, so only a user who may change the installation can
// hold it; the kernel drops the lock when the holder ends, however it ends.
class InstallationLock
{
public:
    enum Result {
        Acquired,
        // Another process holds it; holderPid() names it.
        Held,
        // The file cannot be opened or locked; errorString() says why.
        Failed
    };

    InstallationLock();
    ~InstallationLock();
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    static QString fileName();
    // One attempt, never waits.
    Result tryAcquire(const QString& root);
    bool isHeld() const { return m_held; }
    // The holder as the kernel reports it; 0 when unknown.
    pid_t holderPid() const { return m_holder; }
    QString errorString() const { return m_error; }

private:
    int m_fd;
    bool m_held;
    pid_t m_holder;
    QString m_error;
};
