// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "app/installationlock.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

InstallationLock::InstallationLock()
    : m_fd(-1)
    , m_held(false)
    , m_holder(0)
{
}

InstallationLock::~InstallationLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString InstallationLock::fileName()
{
    return QStringLiteral("update.lock");
}

InstallationLock::Result InstallationLock::tryAcquire(const QString& root)
{
    if (m_held)
        return Acquired;
    const QString path = root + "/" + fileName();
    if (m_fd < 0) {
        // Not inherited by the client the updater starts at its end.
        do {
            m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        } while (m_fd < 0 && errno == EINTR);
        if (m_fd < 0) {
            m_error = QString("Cannot open %1 for writing: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return Failed;
        }
        struct stat st;
        // Whatever the umask: readable by all, writable by its owner alone.
        if (::fstat(m_fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0644)
            ::fchmod(m_fd, 0644);
    }
    struct flock lock;
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // A process-associated lock, so that the holder's id can be reported;
    // this file is opened nowhere else in the process, so no other close
    // can drop it.
    if (::fcntl(m_fd, F_SETLK, &lock) == 0) {
        m_held = true;
        return Acquired;
    }
    if (errno != EACCES && errno != EAGAIN) {
        m_error = QString("Cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Failed;
    }
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    m_holder = ::fcntl(m_fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? lock.l_pid : 0;
    return Held;
}
