// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/fileunziptaskspecification.h"

#include "fileops/filemodes.h"
#include "tasks/disksync.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <zlib.h>

namespace {
// Bytes per gzread and per write; the buffer is a local array on the worker thread's stack.
const int unzipBufferSize = 16384;
}

FileUnzipTaskSpecification::FileUnzipTaskSpecification(RollbackDataList* journal, const QString& source,
                                                       const QString& destination, QObject* parent,
                                                       double weight)
    : SlowFileOpSpecification(QString("Could not unzip '%1' to '%2'").arg(source, destination), journal, source,
                              destination, parent, weight)
{
}

// installedPath is copied into the job here, so changing it afterwards does not reach a job
// already made.
ASyncFunc* FileUnzipTaskSpecification::createFunction()
{
    return new FileUnzipFunc(source, destination, installedPath);
}

FileUnzipFunc::FileUnzipFunc(const QString& source, const QString& destination, const QString& installedPath)
    : SlowFileOpFunc(source, destination)
    , installedPath(installedPath)
{
}

// Whatever is at destination when creation fails is left alone; only a file this run created is
// removed on failure.
bool FileUnzipFunc::run()
{
    // Never through a link planted at the destination, never over a file.
    const int fd = FileModes::createStaged(destination);
    if (fd < 0) {
        emit failed(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const bool ok = unzipFile(fd, source);
    if (!ok)
        QFile::remove(destination);
    return ok;
}

bool FileUnzipFunc::unzipFile(int fd, const QString& gzPath)
{
    // Once opened, out owns fd (AutoCloseHandle) and out.close() closes it; only when that open
    // fails is fd closed by hand.
    QFile out;
    // Unbuffered, so a short write (disk full) shows at the write that failed.
    if (!out.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        emit failed(out.errorString());
        ::close(fd);
        return false;
    }

    gzFile in = gzopen(gzPath.toUtf8().constData(), "rb");
    if (!in) {
        emit failed(QString::fromLocal8Bit(std::strerror(errno)));
        out.close();
        return false;
    }
    gzrewind(in);

    char buffer[unzipBufferSize];
    for (;;) {
        const int count = gzread(in, buffer, unzipBufferSize);
        if (count == 0) {
            // zlib tolerates a truncated stream in gzread (it returns 0 as at
            // the end); only gzerror and gzclose tell it from a complete one.
            int errnum = Z_OK;
            gzerror(in, &errnum);
            const int closeResult = gzclose(in);
            // Mode and writeback use the descriptor before out.close() gives it up; a mode failure
            // fails the run even when the data was complete.
            const bool moded = FileModes::setInstalledMode(out.handle(), installedPath);
            DiskSync::startWriteback(out.handle());
            out.close();
            if (!moded) {
                emit failed(QString::fromLocal8Bit(std::strerror(errno)));
                return false;
            }
            // Success needs all three: no gzip error, a clean gzclose and no write error on out.
            if (errnum == Z_OK && closeResult == Z_OK && out.error() == QFileDevice::NoError)
                return true;
            emit failed(out.error() != QFileDevice::NoError ? out.errorString()
                                                            : QStringLiteral("the compressed file is damaged"));
            return false;
        }
        // A negative count is a read or format error; both handles are closed so neither file
        // descriptor outlives the call.
        if (count < 0) {
            emit failed(QStringLiteral("the compressed file is damaged"));
            gzclose(in);
            out.close();
            return false;
        }
        // With the device unbuffered, a short write such as 8192 of 16384 bytes on a full disk
        // fails the run here.
        if (out.write(buffer, count) != count) {
            emit failed(out.errorString());
            gzclose(in);
            out.close();
            return false;
        }
    }
}
