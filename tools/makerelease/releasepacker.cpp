// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/makerelease/releasepacker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

const int ReleasePacker::kBlockSize = 1024 * 1024;

namespace {

const qint64 kCopyChunk = 1 << 20;
const int kDictionarySize = 32768;
// Compressed files of more blocks than this use the block pool; smaller ones
// are compressed on their file's thread, which keeps many cores busy anyway.
const int kParallelBlocks = 4;

// One gzip block: deflated with the previous block's last 32 KiB as its
// dictionary and ended by a sync flush (or the final block), so the blocks
// joined in order are one valid deflate stream. Same result on any thread.
struct Block
{
    QByteArray input;
    QByteArray dictionary;
    bool last = false;
    QByteArray output;
    bool ok = false;
    bool done = false;
    // Taken by whoever compresses the block: a pool thread, or the file's own
    // thread when it would otherwise wait.
    std::atomic<bool> claimed{ false };
    std::mutex mutex;
    std::condition_variable finished;
};

// One deflate state per thread, reset for each block: its set-up costs
// allocations and clearing a few hundred KiB.
struct Deflater
{
    z_stream stream{};
    bool ready = false;
    Deflater() { ready = deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater()
    {
        if (ready)
            deflateEnd(&stream);
    }
};

bool deflateBlock(Block& block)
{
    thread_local Deflater deflater;
    z_stream& stream = deflater.stream;
    if (!deflater.ready || deflateReset(&stream) != Z_OK)
        return false;
    bool ok = true;
    if (!block.dictionary.isEmpty())
        ok = deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(block.dictionary.constData()),
                                  uInt(block.dictionary.size())) == Z_OK;
    block.output.resize(int(deflateBound(&stream, uLong(block.input.size()))) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(block.input.data());
    stream.avail_in = uInt(block.input.size());
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    qsizetype written = 0;
    while (ok) {
        if (written == block.output.size())
            block.output.resize(block.output.size() * 2);
        stream.next_out = reinterpret_cast<Bytef*>(block.output.data() + written);
        stream.avail_out = uInt(block.output.size() - written);
        const int rc = deflate(&stream, flush);
        written = block.output.size() - stream.avail_out;
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream.avail_out == 0)) {
            ok = false;
            break;
        }
        // A sync flush is complete once it left room in the output.
        if (!block.last && stream.avail_in == 0 && stream.avail_out > 0)
            break;
    }
    block.output.truncate(written);
    // The input is no longer needed; the block waits only for its turn to be written.
    block.input = QByteArray();
    block.dictionary = QByteArray();
    return ok;
}

class BlockRunnable : public QRunnable
{
public:
    explicit BlockRunnable(std::shared_ptr<Block> block)
        : m_block(std::move(block))
    {
        setAutoDelete(true);
    }
    void run() override { compressClaimed(*m_block); }

    // Compresses the block unless someone else has taken it.
    static bool compressClaimed(Block& block)
    {
        if (block.claimed.exchange(true))
            return false;
        const bool ok = deflateBlock(block);
        std::lock_guard<std::mutex> lock(block.mutex);
        block.ok = ok;
        block.done = true;
        block.finished.notify_all();
        return true;
    }

private:
    std::shared_ptr<Block> m_block;
};

bool isDone(Block& block)
{
    std::lock_guard<std::mutex> lock(block.mutex);
    return block.done;
}

void appendLittleEndian(QByteArray& out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

class FilePacker
{
public:
    FilePacker(PackItem& item, const std::atomic<bool>* stop, std::atomic<qint64>* bytesDone,
               std::function<void()> blockDone = {})
        : m_item(item)
        , m_stop(stop)
        , m_bytesDone(bytesDone)
        , m_blockDone(std::move(blockDone))
    {
    }

    // blockPool null: every block is compressed on this thread.
    void run(QThreadPool* blockPool, int window)
    {
        QFile in;
        QFile out(m_item.targetPath);
        if (!openSource(in))
            return;
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            m_item.error = QStringLiteral("cannot write %1: %2").arg(m_item.targetPath, out.errorString());
            return;
        }
        const bool ok = m_item.compress ? compress(in, out, blockPool, window) : copy(in, out);
        if (ok && !out.flush())
            m_item.error = QStringLiteral("cannot write %1: %2").arg(m_item.targetPath, out.errorString());
    }

private:
    // The scanned file and nothing else: not a link put in its place, not a
    // FIFO (opened without blocking), not another file moved there.
    bool openSource(QFile& in)
    {
        if (!m_item.checkIdentity) {
            in.setFileName(m_item.sourcePath);
            if (in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
                return true;
            m_item.error = QStringLiteral("cannot read %1: %2").arg(m_item.sourcePath, in.errorString());
            return false;
        }
        const int fd = ::open(QFile::encodeName(m_item.sourcePath).constData(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            m_item.error = err == ELOOP
                ? QStringLiteral("%1 was replaced by a symbolic link after it was scanned").arg(m_item.sourcePath)
                : QStringLiteral("cannot read %1: %2").arg(m_item.sourcePath, QString::fromLocal8Bit(strerror(err)));
            return false;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_dev) != m_item.sourceDevice
            || quint64(st.st_ino) != m_item.sourceInode || qint64(st.st_size) != m_item.sourceSize) {
            ::close(fd);
            m_item.error = QStringLiteral("%1 changed after it was scanned; make the release again from a tree "
                                          "nothing writes to").arg(m_item.sourcePath);
            return false;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (!in.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            m_item.error = QStringLiteral("cannot read %1: %2").arg(m_item.sourcePath, in.errorString());
            return false;
        }
        return true;
    }

    // A file that grew or shrank while it was read is not the file scanned.
    bool sizeAsScanned(qint64 bytesRead)
    {
        if (!m_item.checkIdentity || bytesRead == m_item.sourceSize)
            return true;
        m_item.error = QStringLiteral("%1 changed while it was read; make the release again from a tree "
                                      "nothing writes to").arg(m_item.sourcePath);
        return false;
    }

    bool stopped() const { return m_stop && m_stop->load(); }

    bool readChunk(QFile& in, QByteArray& buffer, qint64 size)
    {
        buffer.resize(size);
        qint64 got = 0;
        while (got < size) {
            const qint64 n = in.read(buffer.data() + got, size - got);
            if (n < 0) {
                m_item.error = QStringLiteral("cannot read %1: %2").arg(m_item.sourcePath, in.errorString());
                return false;
            }
            if (n == 0)
                break;
            got += n;
        }
        buffer.truncate(got);
        *m_bytesDone += got;
        return true;
    }

    bool writeAll(QFile& out, const QByteArray& data)
    {
        if (out.write(data) != data.size()) {
            m_item.error = QStringLiteral("cannot write %1: %2").arg(m_item.targetPath, out.errorString());
            return false;
        }
        return true;
    }

    bool copy(QFile& in, QFile& out)
    {
        QCryptographicHash md5(QCryptographicHash::Md5);
        QByteArray buffer;
        qint64 total = 0;
        for (;;) {
            if (stopped() || !readChunk(in, buffer, kCopyChunk))
                return false;
            if (buffer.isEmpty())
                break;
            md5.addData(buffer);
            total += buffer.size();
            if (!writeAll(out, buffer))
                return false;
        }
        if (!sizeAsScanned(total))
            return false;
        m_item.md5 = md5.result().toHex();
        m_item.size = total;
        return true;
    }

    // A gzip member without name or time stamp, so equal input gives equal bytes.
    bool compress(QFile& in, QFile& out, QThreadPool* blockPool, int window)
    {
        QCryptographicHash inMd5(QCryptographicHash::Md5);
        QCryptographicHash outMd5(QCryptographicHash::Md5);
        uLong crc = crc32(0L, Z_NULL, 0);
        qint64 inSize = 0;
        qint64 outSize = 0;

        auto emitBytes = [&](const QByteArray& bytes) {
            outMd5.addData(bytes);
            outSize += bytes.size();
            return writeAll(out, bytes);
        };
        std::deque<std::shared_ptr<Block>> pending;
        auto drainOne = [&]() {
            std::shared_ptr<Block> block = pending.front();
            // Rather than wait, compress the newest blocks no pool thread has started.
            if (!BlockRunnable::compressClaimed(*block)) {
                for (auto it = pending.rbegin(); it != pending.rend() && !isDone(*block); ++it)
                    BlockRunnable::compressClaimed(**it);
            }
            pending.pop_front();
            {
                std::unique_lock<std::mutex> lock(block->mutex);
                block->finished.wait(lock, [&] { return block->done; });
            }
            if (!block->ok) {
                m_item.error = QStringLiteral("cannot compress %1").arg(m_item.sourcePath);
                return false;
            }
            if (m_blockDone)
                m_blockDone();
            return emitBytes(block->output);
        };
        // Waits for the blocks already handed out even on failure: they refer
        // to nothing of this frame, but the caller's item must stay untouched.
        auto fail = [&]() {
            while (!pending.empty()) {
                std::shared_ptr<Block> block = pending.front();
                pending.pop_front();
                std::unique_lock<std::mutex> lock(block->mutex);
                block->finished.wait(lock, [&] { return block->done; });
            }
            return false;
        };

        static const char header[10] = { '\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3 };
        if (!emitBytes(QByteArray(header, sizeof header)))
            return false;

        QByteArray current;
        if (!readChunk(in, current, ReleasePacker::kBlockSize))
            return false;
        QByteArray dictionary;
        for (;;) {
            if (stopped())
                return fail();
            QByteArray next;
            if (!current.isEmpty() && !readChunk(in, next, ReleasePacker::kBlockSize))
                return fail();
            inMd5.addData(current);
            crc = crc32(crc, reinterpret_cast<const Bytef*>(current.constData()), uInt(current.size()));
            inSize += current.size();

            auto block = std::make_shared<Block>();
            block->input = current;
            block->dictionary = dictionary;
            block->last = next.isEmpty();
            dictionary = current.right(kDictionarySize);
            if (blockPool) {
                pending.push_back(block);
                blockPool->start(new BlockRunnable(block));
                while (int(pending.size()) >= window) {
                    if (!drainOne())
                        return fail();
                }
            } else {
                pending.push_back(block);
                if (!drainOne())
                    return fail();
            }
            if (next.isEmpty())
                break;
            current = next;
        }
        while (!pending.empty()) {
            if (!drainOne())
                return fail();
        }
        if (!sizeAsScanned(inSize))
            return false;
        QByteArray trailer;
        appendLittleEndian(trailer, quint32(crc));
        appendLittleEndian(trailer, quint32(inSize & 0xffffffff));
        if (!emitBytes(trailer))
            return false;
        m_item.md5 = outMd5.result().toHex();
        m_item.size = outSize;
        m_item.unpackedMd5 = inMd5.result().toHex();
        m_item.unpackedSize = inSize;
        return true;
    }

    PackItem& m_item;
    const std::atomic<bool>* m_stop;
    std::atomic<qint64>* m_bytesDone;
    std::function<void()> m_blockDone;
};

class FileRunnable : public QRunnable
{
public:
    FileRunnable(PackItem& item, const std::atomic<bool>* stop, std::atomic<qint64>* bytesDone,
                 std::atomic<int>* filesDone)
        : m_item(item)
        , m_stop(stop)
        , m_bytesDone(bytesDone)
        , m_filesDone(filesDone)
    {
        setAutoDelete(true);
    }
    void run() override
    {
        FilePacker(m_item, m_stop, m_bytesDone).run(nullptr, 0);
        ++*m_filesDone;
    }

private:
    PackItem& m_item;
    const std::atomic<bool>* m_stop;
    std::atomic<qint64>* m_bytesDone;
    std::atomic<int>* m_filesDone;
};

} // namespace

ReleasePacker::ReleasePacker(int threads)
    : m_threads(std::max(1, threads))
{
}

bool ReleasePacker::pack(QVector<PackItem>& items, const std::atomic<bool>* stop,
                         const std::function<void(int, qint64)>& progress)
{
    std::atomic<qint64> bytesDone{ 0 };
    std::atomic<int> filesDone{ 0 };
    QThreadPool filePool;
    filePool.setMaxThreadCount(m_threads);
    QThreadPool blockPool;
    blockPool.setMaxThreadCount(m_threads);

    // Large compressed files go one at a time through the block pool on this
    // thread (each keeps a bounded window of blocks in memory); everything
    // else is spread over the file pool at the same time.
    QVector<int> large;
    QVector<int> order;
    QVector<qint64> sizes(items.size());
    for (int i = 0; i < items.size(); ++i) {
        sizes[i] = QFile(items[i].sourcePath).size();
        if (items[i].compress && sizes[i] > qint64(kParallelBlocks) * kBlockSize)
            large.append(i);
        else
            order.append(i);
    }
    // Biggest first, so the pool does not end waiting for one late big file.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sizes[a] > sizes[b]; });
    for (int i : order)
        filePool.start(new FileRunnable(items[i], stop, &bytesDone, &filesDone));

    const int window = std::min(2 * m_threads + 2, 32);
    for (int i : large) {
        if (stop && stop->load())
            break;
        FilePacker(items[i], stop, &bytesDone, [&] {
            if (progress)
                progress(filesDone.load(), bytesDone.load());
        }).run(&blockPool, window);
        ++filesDone;
    }
    while (!filePool.waitForDone(200)) {
        if (progress)
            progress(filesDone.load(), bytesDone.load());
    }
    blockPool.waitForDone();
    if (progress)
        progress(filesDone.load(), bytesDone.load());
    if (stop && stop->load())
        return false;
    for (const PackItem& item : items) {
        if (!item.error.isEmpty() || item.md5.isEmpty())
            return false;
    }
    return true;
}
