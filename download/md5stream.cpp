// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/md5stream.h"

#include <QCryptographicHash>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QWaitCondition>

struct Md5Stream::Shared
{
    explicit Shared(bool large)
        : large(large)
    {
    }

    const bool large;
    // The hash belongs to the job while one runs, else to the owner.
    QCryptographicHash hash{ QCryptographicHash::Md5 };
    QMutex mutex;
    QWaitCondition changed;
    QList<QByteArray> queue;
    qint64 queued = 0;
    bool running = false;
    // Set when the owner dropped this stream: the job stops at its next chunk.
    bool abandoned = false;
};

Md5Stream::Md5Stream()
    : m_shared(std::make_shared<Shared>(false))
{
}

Md5Stream::~Md5Stream()
{
    abandon();
}

void Md5Stream::reset(bool large)
{
    abandon();
    m_shared = std::make_shared<Shared>(large);
}

void Md5Stream::abandon()
{
    // A job still running holds the old state until it sees it abandoned.
    QMutexLocker lock(&m_shared->mutex);
    m_shared->abandoned = true;
    m_shared->queue.clear();
}

void Md5Stream::addData(const char* data, qint64 size)
{
    Shared& shared = *m_shared;
    if (!shared.large) {
        shared.hash.addData(QByteArrayView(data, size));
        return;
    }
    QMutexLocker lock(&shared.mutex);
    shared.queue.append(QByteArray(data, size));
    shared.queued += size;
    if (!shared.running) {
        shared.running = true;
        std::shared_ptr<Shared> held = m_shared;
        QThreadPool::globalInstance()->start([held]() { drain(held); });
    }
    if (shared.queued > MaxQueuedBytes) {
        while (shared.queued > MaxQueuedBytes / 2)
            shared.changed.wait(&shared.mutex);
    }
}

QByteArray Md5Stream::result()
{
    Shared& shared = *m_shared;
    QMutexLocker lock(&shared.mutex);
    while (shared.running)
        shared.changed.wait(&shared.mutex);
    return shared.hash.result();
}

void Md5Stream::drain(const std::shared_ptr<Shared>& shared)
{
    QMutexLocker lock(&shared->mutex);
    // Exits when the queue is empty rather than waiting for more: a pool
    // thread is never held by a stream that is not being fed.
    while (!shared->queue.isEmpty() && !shared->abandoned) {
        const QByteArray chunk = shared->queue.takeFirst();
        lock.unlock();
        shared->hash.addData(chunk);
        lock.relock();
        shared->queued -= chunk.size();
        shared->changed.wakeAll();
    }
    shared->running = false;
    shared->changed.wakeAll();
}
