// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/filecopytaskspecification.h"

#include "fileops/filemodes.h"
#include "tasks/disksync.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {
const int copyBufferSize = 65536;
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
