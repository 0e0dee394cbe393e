// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/zstdpatch.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace {

// Patches for small files pay for the slow levels; large files are matched
// by long-distance matching, where a fast level loses little.
constexpr qint64 SlowLevelLimit = qint64(16) * 1024 * 1024;
constexpr int SlowLevel = 19;
constexpr int FastLevel = 6;

QString systemError(const QString& what, const QString& path, int err)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err)));
}

// A read-only mapping of a whole regular file; empty files map to nothing.
class MappedFile
{
public:
    ~MappedFile()
    {
        if (m_data)
            ::munmap(m_data, size_t(m_size));
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool open(const QString& path, QString* problem)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat info;
        if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
            *problem = systemError(QStringLiteral("Cannot read"), path, errno);
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            *problem = QStringLiteral("%1 is not a regular file").arg(path);
            return false;
        }
        m_size = info.st_size;
        if (m_size > ZstdPatch::MaxFileSize * 2) {
            *problem = QStringLiteral("%1 is larger than a patch can handle").arg(path);
            return false;
        }
        if (m_size == 0)
            return true;
        void* data = ::mmap(nullptr, size_t(m_size), PROT_READ, MAP_PRIVATE, m_fd, 0);
        if (data == MAP_FAILED) {
            *problem = systemError(QStringLiteral("Cannot map"), path, errno);
            return false;
        }
        m_data = data;
        return true;
    }
    const void* data() const { return m_data; }
    qint64 size() const { return m_size; }

private:
    int m_fd = -1;
    void* m_data = nullptr;
    qint64 m_size = 0;
};

// The stable API's bounds of the window (the advanced header is not part of it).
constexpr int MinWindowLog = 10;
constexpr int MaxWindowLog = 31;

int windowLogFor(qint64 size)
{
    int log = MinWindowLog;
    while (log < MaxWindowLog && (qint64(1) << log) < size)
        ++log;
    return log;
}

// The decoder refuses frames whose window is larger: that bounds what a hostile
// patch can make it allocate.
int maxWindowLog()
{
    return windowLogFor(ZstdPatch::MaxFileSize * 2);
}

} // namespace

bool ZstdPatch::make(const QString& basePath, const QString& targetPath, const QString& patchPath,
                     qint64 maxPatchSize, QString* problem)
{
    problem->clear();
    MappedFile base;
    MappedFile target;
    if (!base.open(basePath, problem) || !target.open(targetPath, problem))
        return false;
    if (base.size() > MaxFileSize || target.size() > MaxFileSize || target.size() < MinFileSize
        || base.size() < MinFileSize || maxPatchSize <= 0)
        return false;

    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx) {
        *problem = QStringLiteral("Out of memory making a patch for %1").arg(targetPath);
        return false;
    }
    const qint64 larger = qMax(base.size(), target.size());
    const bool slow = larger <= SlowLevelLimit;
    // One thread and fixed parameters: the same files give the same patch.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, slow ? SlowLevel : FastLevel);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLogFor(base.size() + target.size()));
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, slow ? 0 : 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    size_t rc = ZSTD_CCtx_refPrefix(cctx, base.data(), size_t(base.size()));
    QByteArray out;
    if (!ZSTD_isError(rc)) {
        out.resize(qsizetype(qMin<qint64>(maxPatchSize, qint64(ZSTD_compressBound(size_t(target.size()))))));
        rc = ZSTD_compress2(cctx, out.data(), size_t(out.size()), target.data(), size_t(target.size()));
    }
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(rc)) {
        // A destination too small means the patch would not be worth it.
        if (ZSTD_getErrorCode(rc) != ZSTD_error_dstSize_tooSmall)
            *problem = QStringLiteral("Cannot make a patch for %1: %2")
                           .arg(targetPath, QString::fromLatin1(ZSTD_getErrorName(rc)));
        return false;
    }
    if (qint64(rc) > maxPatchSize)
        return false;
    out.resize(qsizetype(rc));
    QFile file(patchPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out) != out.size() || !file.flush()) {
        *problem = QStringLiteral("Cannot write %1: %2").arg(patchPath, file.errorString());
        file.close();
        QFile::remove(patchPath);
        return false;
    }
    return true;
}

bool ZstdPatch::apply(const QString& basePath, const QString& patchPath, const QString& resultPath,
                      qint64 resultSize, QString* problem)
{
    problem->clear();
    if (resultSize < 0 || resultSize > MaxFileSize) {
        *problem = QStringLiteral("No patch is applied to a file of %1 bytes").arg(resultSize);
        return false;
    }
    MappedFile base;
    MappedFile patch;
    if (!base.open(basePath, problem) || !patch.open(patchPath, problem))
        return false;
    if (base.size() > MaxFileSize) {
        *problem = QStringLiteral("%1 is larger than a patch can handle").arg(basePath);
        return false;
    }
    // Decoded in one pass into the mapped result: no window buffer is
    // allocated, whatever window the frame declares.
    if (patch.size() == 0
        || ZSTD_getFrameContentSize(patch.data(), size_t(patch.size())) != (unsigned long long)resultSize) {
        *problem = QStringLiteral("%1 is not a patch to a file of %2 bytes").arg(patchPath).arg(resultSize);
        return false;
    }

    const QByteArray resultName = QFile::encodeName(resultPath);
    // A new file, never one written through: the name may be a second link to
    // an installed file (the base itself, mapped above).
    ::unlink(resultName.constData());
    const int fd = ::open(resultName.constData(), O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        *problem = systemError(QStringLiteral("Cannot create"), resultPath, errno);
        return false;
    }
    bool ok = false;
    void* out = nullptr;
    // Written through a shared mapping, so the result never sits in the
    // process's own memory; blocks are reserved first, or a full disk would
    // end the process with SIGBUS at the first page that finds none.
    int err = resultSize > 0 ? ::posix_fallocate(fd, 0, off_t(resultSize)) : 0;
    if (err != 0) {
        *problem = systemError(QStringLiteral("Cannot write"), resultPath, err);
    } else if (resultSize > 0
               && (out = ::mmap(nullptr, size_t(resultSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
        out = nullptr;
        *problem = systemError(QStringLiteral("Cannot map"), resultPath, errno);
    } else {
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        size_t rc = dctx ? ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, maxWindowLog()) : size_t(-1);
        if (dctx && !ZSTD_isError(rc))
            rc = ZSTD_DCtx_refPrefix(dctx, base.data(), size_t(base.size()));
        if (dctx && !ZSTD_isError(rc)) {
            char none = 0;
            rc = ZSTD_decompressDCtx(dctx, out ? out : &none, size_t(resultSize), patch.data(), size_t(patch.size()));
        }
        if (!dctx)
            *problem = QStringLiteral("Out of memory applying %1").arg(patchPath);
        else if (ZSTD_isError(rc))
            *problem = QStringLiteral("Cannot apply %1: %2").arg(patchPath, QString::fromLatin1(ZSTD_getErrorName(rc)));
        else if (qint64(rc) != resultSize)
            *problem = QStringLiteral("%1 gave %2 bytes, not %3").arg(patchPath).arg(rc).arg(resultSize);
        else
            ok = true;
        ZSTD_freeDCtx(dctx);
    }
    if (out) {
        if (ok && ::msync(out, size_t(resultSize), MS_SYNC) != 0) {
            *problem = systemError(QStringLiteral("Cannot write"), resultPath, errno);
            ok = false;
        }
        ::munmap(out, size_t(resultSize));
    }
    if (::close(fd) != 0 && ok) {
        *problem = systemError(QStringLiteral("Cannot write"), resultPath, errno);
        ok = false;
    }
    if (!ok)
        ::unlink(resultName.constData());
    return ok;
}
