// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/filecopytaskspecification.h"

#include "fileops/filemodes.h"
#include "tasks/disksync.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const int copyBufferSize = 65536;

enum class LinkResult { Linked, Failed, NotPossible };

// On the source's file system the destination becomes a second name of the
// source's bytes: no byte is read or written, and the source stays as it is
// for a run that resumes the session. Anything but a regular file, or a
// file system without hard links, is left to the copy.
LinkResult linkInstead(const QString& source, const QString& destination, const QString& installedPath,
                       QString* reason)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
    struct stat st;
    if (::lstat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return LinkResult::NotPossible;
    if (::link(from.constData(), to.constData()) != 0) {
        // Whatever is there (a link too) stays, as the copy leaves it.
        if (errno == EEXIST) {
            *reason = QString::fromLocal8Bit(std::strerror(errno));
            return LinkResult::Failed;
        }
        return LinkResult::NotPossible;
    }
    int fd;
    do {
        fd = ::open(to.constData(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat linked;
    int err = fd < 0 || ::fstat(fd, &linked) != 0 ? errno : 0;
    // The same file that was looked at: the source cannot have been swapped
    // for another between the look and the link.
    if (err == 0 && (linked.st_dev != st.st_dev || linked.st_ino != st.st_ino))
        err = ESTALE;
    if (err == 0 && !FileModes::setInstalledMode(fd, installedPath))
        err = errno;
    const bool ok = err == 0;
    if (!ok)
        *reason = QString::fromLocal8Bit(std::strerror(err));
    if (fd >= 0)
        ::close(fd);
    if (ok)
        return LinkResult::Linked;
    ::unlink(to.constData());
    return LinkResult::Failed;
}
}

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* journal, const QString& source,
                                                     const QString& destination, QObject* parent, double weight)
    : SlowFileOpSpecification(QString("Could not copy '%1' to '%2'").arg(source, destination), journal, source,
                              destination, parent, weight)
{
}

ASyncFunc* FileCopyTaskSpecification::createFunction()
{
    return new FileCopyFunc(source, destination, installedPath);
}

FileCopyFunc::FileCopyFunc(const QString& source, const QString& destination, const QString& installedPath)
    : SlowFileOpFunc(source, destination)
    , installedPath(installedPath)
{
}

bool FileCopyFunc::run()
{
    QString reason;
    if (copy(source, destination, installedPath, &reason))
        return true;
    emit failed(reason);
    return false;
}

bool FileCopyFunc::copy(const QString& source, const QString& destination, const QString& installedPath,
                        QString* reason)
{
    switch (linkInstead(source, destination, installedPath, reason)) {
    case LinkResult::Linked:
        return true;
    case LinkResult::Failed:
        return false;
    case LinkResult::NotPossible:
        break;
    }
    // Written under its own name rather than through a temporary one, so a
    // killed copy leaves only the destination, which the next run recognises
    // and removes.
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *reason = in.errorString();
        return false;
    }
    // Never through a link planted at the destination, never over a file.
    const int fd = FileModes::createStaged(destination);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    QFile out;
    if (!out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        *reason = out.errorString();
        ::close(fd);
        QFile::remove(destination);
        return false;
    }
    QByteArray buffer(copyBufferSize, Qt::Uninitialized);
    bool ok = true;
    for (;;) {
        const qint64 count = in.read(buffer.data(), buffer.size());
        if (count == 0)
            break;
        if (count < 0) {
            *reason = in.errorString();
            ok = false;
            break;
        }
        if (out.write(buffer.constData(), count) != count) {
            *reason = out.errorString();
            ok = false;
            break;
        }
    }
    if (ok && !(out.flush() && FileModes::setInstalledMode(out.handle(), installedPath))) {
        *reason = out.error() != QFileDevice::NoError ? out.errorString()
                                                      : QString::fromLocal8Bit(std::strerror(errno));
        ok = false;
    }
    if (ok)
        DiskSync::startWriteback(out.handle());
    out.close();
    if (ok && out.error() != QFileDevice::NoError) {
        *reason = out.errorString();
        ok = false;
    }
    if (!ok) {
        QFile::remove(destination);
        return false;
    }
    return true;
}
