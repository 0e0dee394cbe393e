// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "release/filehash.h"

#include <QByteArrayView>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileHash {

bool ofFile(QFile& file, QCryptographicHash::Algorithm algorithm, QByteArray& digest)
{
    QCryptographicHash hash(algorithm);
    // Read in 1 MiB chunks into one reused buffer, so memory use does not grow with the file.
    static constexpr qint64 kChunk = 1 << 20;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    // The size before reading is compared with the bytes read once the file ends.
    const qint64 size = file.size();
    qint64 total = 0;
    for (;;) {
        const qint64 n = file.read(buffer.data(), kChunk);
        if (n < 0)
            return false;
        // A read of zero bytes is the end of the file.
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        total += n;
    }
    // A file that shrank while being read is not what was checked.
    if (total != size)
        return false;
    // total differs from size also when the file grew while being read, so that fails too.
    digest = hash.result();
    return true;
}

bool md5OfFile(QFile& file, QByteArray& md5)
{
    return ofFile(file, QCryptographicHash::Md5, md5);
}

bool md5Matches(const QByteArray& digest, const QString& md5Sum)
{
    // The raw digest becomes lowercase hex and is compared ignoring case, so an uppercase sum
    // matches; a sum of any other length never does.
    return QString::fromLatin1(digest.toHex()).compare(md5Sum, Qt::CaseInsensitive) == 0;
}

bool checkMd5(const QString& path, const QString& md5Sum, QString* problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (problem)
            *problem = QStringLiteral("Could not open file %1 for reading").arg(path);
        return false;
    }
    QByteArray md5;
    if (!md5OfFile(file, md5)) {
        if (problem)
            *problem = QStringLiteral("could not read file %1 correctly").arg(path);
        return false;
    }
    // problem is set only when the file cannot be opened or read; a wrong sum returns false and
    // leaves problem untouched.
    return md5Matches(md5, md5Sum);
}

QString regularFileMd5(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    // stat follows symbolic links, so a link to a regular file passes this check.
    if (::stat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return QString();
    // Non-blocking, and checked again on the open file: it may have been
    // swapped for a FIFO since the stat.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return QString();
    QFile file;
    // Once QFile has opened the descriptor, AutoCloseHandle makes it close the descriptor when
    // file goes out of scope, also on the early return below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
        || !file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QString();
    }
    QByteArray md5;
    if (!md5OfFile(file, md5))
        return QString();
    return QString::fromLatin1(md5.toHex());
}

bool regularFileMatches(const QString& path, const QString& md5Sum)
{
    // An empty sum is refused before the file is touched. An unreadable file gives an empty hex
    // sum, which the check below refuses too.
    if (md5Sum.isEmpty())
        return false;
    const QString md5 = regularFileMd5(path);
    return !md5.isEmpty() && md5.compare(md5Sum, Qt::CaseInsensitive) == 0;
}

} // namespace FileHash
