// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>

#include <memory>

// The MD5 of bytes as they arrive. A stream started as large is hashed on a
// thread of QThreadPool::globalInstance(), so that the event-loop thread
// receives and writes the next bytes meanwhile: MD5 alone is slower than a
// fast mirror. At most MaxQueuedBytes wait for that thread; addData() blocks
// until it has caught up below half of that, which bounds both the memory
// and the wait in result(). Small streams are hashed in the caller, where a
// hand-over would cost more than the hash.
// One owner thread; the pool job never waits for it, so a pool that is busy
// with other jobs delays the hash but cannot block it.
class Md5Stream
{
public:
    static constexpr qint64 MaxQueuedBytes = 512 * 1024;

    Md5Stream();
    // Waits for nothing: a job still running finishes on bytes no one reads.
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;

    // Drops all bytes so far and starts an empty hash.
    void reset(bool large);
    void addData(const char* data, qint64 size);
    // The digest of all bytes since the last reset; waits for the pool's
    // thread to hash what is still queued.
    QByteArray result();

private:
    struct Shared;
    static void drain(const std::shared_ptr<Shared>& shared);
    void abandon();

    std::shared_ptr<Shared> m_shared;
};
