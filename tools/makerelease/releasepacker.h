// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>

// One file of a release: copied, or gzip-compressed, from sourcePath to
// targetPath, with the sums and sizes the product ini needs.
struct PackItem
{
    QString sourcePath;
    QString targetPath;
    bool compress = false;
    // The file as it was scanned: when checkIdentity, it is opened without
    // following a link and read only if it is still that file (same device,
    // inode and size), and must give exactly that many bytes.
    bool checkIdentity = false;
    quint64 sourceDevice = 0;
    quint64 sourceInode = 0;
    qint64 sourceSize = 0;

    // Filled by ReleasePacker::pack: MD5 (lower-case hex) and size of the
    // bytes written, and for a compressed file those of the bytes read.
    QByteArray md5;
    qint64 size = 0;
    QByteArray unpackedMd5;
    qint64 unpackedSize = 0;
    QString error;
};

// Writes the files of a release in one streamed pass each: every byte is
// read once, hashed and copied or compressed. Files are spread over all cores;
// a large compressed file is cut into blocks compressed side by side into one
// gzip stream, so memory stays bounded whatever the file size. The output
// depends only on the input, never on the number of threads or the timing.
class ReleasePacker
{
public:
    explicit ReleasePacker(int threads);

    // Blocks until every item is done, calling progress(files done, source
    // bytes done) on the calling thread a few times a second. The target
    // directories must exist. False when any item failed (its error is set) or
    // *stop became true.
    bool pack(QVector<PackItem>& items, const std::atomic<bool>* stop,
              const std::function<void(int, qint64)>& progress);

    // Size of a compressed block; files above a few blocks are compressed
    // on all cores.
    static const int kBlockSize;

private:
    int m_threads;
};
