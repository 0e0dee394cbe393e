// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/journalfile.h"

#include "tasks/disksync.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const char* const journalName = "rollback.journal";
const char* const legacyJournalName = "_old_rollback.journal";
const QByteArray header = "H\tcorvane-rollback-journal\t1";

// CRC-32 of the body as eight zero-padded lowercase hex digits; a crc of 0x1a2b becomes
// "00001a2b". read() compares this text exactly, so the padding matters.
QByteArray checksum(const QByteArray& body)
{
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()));
    return QByteArray::number(quint32(crc), 16).rightJustified(8, '0');
}

// Fields are percent-encoded and hold no tab, so the last tab of a line always separates the body
// from its checksum.
QByteArray line(const QByteArray& body)
{
    return body + '\t' + checksum(body) + '\n';
}

QByteArray field(const QString& path)
{
    // Tabs, newlines and "%" in names cannot break the line structure.
    return QUrl::toPercentEncoding(path, "/");
}

// Uses lstat, so a dangling symbolic link still counts as present.
bool exists(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Cuts the file back to the end of its last complete line: appending to a
// torn line would join it with the next one into a damaged line for good.
bool cutTornTail(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    off_t end = st.st_size;
    char buffer[4096];
    // Scans backwards in 4096-byte windows for the last newline. For a size of 10000, it reads
    // 5904..10000 first, then 1808..5904, then 0..1808. With no newline anywhere, end reaches 0
    // and the whole file is cut.
    while (end > 0) {
        const off_t start = end > off_t(sizeof buffer) ? end - off_t(sizeof buffer) : 0;
        const ssize_t got = ::pread(fd, buffer, size_t(end - start), start);
        if (got < 0 && errno == EINTR)
            continue;
        // A short read or a real error fails instead of guessing where the last line ends.
        if (got != ssize_t(end - start))
            return false;
        const void* newline = ::memrchr(buffer, '\n', size_t(got));
        if (newline) {
            // end points one past the newline, so the complete last line keeps its newline.
            end = start + (static_cast<const char*>(newline) - buffer) + 1;
            break;
        }
        end = start;
    }
    // The file is truncated only when bytes follow the last newline.
    return end == st.st_size || ::ftruncate(fd, end) == 0;
}

} // namespace

QString JournalFile::pathIn(const QString& directory)
{
    return directory + "/" + journalName;
}

QString JournalFile::legacyPathIn(const QString& sessionDir)
{
    return sessionDir + "/" + legacyJournalName;
}

JournalFile::JournalFile(const QString& path)
    : m_path(path)
    , m_fd(-1)
{
}

JournalFile::~JournalFile()
{
    if (m_fd >= 0) {
        // Queued lines are written but not synced, and a failed write here goes unreported.
        flush();
        ::close(m_fd);
    }
}

bool JournalFile::open(QString* error, int version)
{
    // On an already open journal, only a new segment is started.
    if (m_fd < 0) {
        // The mkdir result is ignored; if the directory is really missing, the open below fails
        // and reports errno.
        const QString dir = QFileInfo(m_path).path();
        // Only the updater reads it; nobody else needs to see what changes.
        ::mkdir(QFile::encodeName(dir).constData(), 0700);
        // Read as well: a torn tail is found by reading it.
        do {
            // O_APPEND puts every write at the end; the pread calls in cutTornTail are unaffected
            // by it.
            m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        } while (m_fd < 0 && errno == EINTR);
        if (m_fd < 0) {
            if (error)
                *error = QString("Could not open the rollback journal %1: %2")
                             .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        struct stat st;
        if (!cutTornTail(m_fd) || ::fstat(m_fd, &st) != 0) {
            if (error)
                *error = QString("Could not open the rollback journal %1: %2")
                             .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
            ::close(m_fd);
            m_fd = -1;
            return false;
        }
        // Only an empty file, new or cut to nothing, gets the header, so reopening an existing
        // journal continues it.
        if (st.st_size == 0)
            m_pending += line(header);
    }
    // Each call starts a new segment even when the file was already open. Version 42 gives the
    // body "B\t42"; version 0 gives just "B".
    m_pending += line(version > 0 ? "B\t" + QByteArray::number(version) : QByteArray("B"));
    return true;
}

bool JournalFile::isOpen() const
{
    return m_fd >= 0;
}

QString JournalFile::path() const
{
    return m_path;
}

void JournalFile::add(const RollbackData& entry)
{
    switch (entry.operation) {
    case RollbackData::Rename:
        m_pending += line("R\t" + field(entry.oldPath) + '\t' + field(entry.path));
        break;
    case RollbackData::CreateFile:
        m_pending += line("F\t" + field(entry.path));
        break;
    case RollbackData::CreateDir:
        m_pending += line("D\t" + field(entry.path));
        break;
    }
}

void JournalFile::addDeletion(const QString& path)
{
    m_pending += line("X\t" + field(path));
}

void JournalFile::addMark(Mark mark)
{
    switch (mark) {
    case BatchEnd:
        m_pending += line("E");
        break;
    case Committed:
        m_pending += line("C");
        break;
    case Undone:
        m_pending += line("U");
        break;
    }
}

bool JournalFile::flush()
{
    if (m_fd < 0)
        return false;
    const char* data = m_pending.constData();
    qint64 left = m_pending.size();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // What was not written stays queued for the next attempt.
            m_pending.remove(0, int(m_pending.size() - left));
            return false;
        }
        data += written;
        left -= written;
    }
    m_pending.clear();
    return true;
}

bool JournalFile::sync()
{
    // The fdatasync is attempted only once every queued byte reached the file. With DiskSync off,
    // this returns the flush result.
    return flush() && DiskSync::syncDescriptor(m_fd);
}

bool JournalFile::read(const QString& path, Contents* contents, QString* error)
{
    *contents = Contents();
    QFile file(path);
    // A missing journal is not an error: contents stays empty with exists false.
    if (!file.exists())
        return true;
    contents->exists = true;
    const QString unreadable
        = QString("The rollback journal %1 cannot be read (%2). The installation may hold files of two "
                  "versions; reinstall the client.");
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = unreadable.arg(path, file.errorString());
        return false;
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = unreadable.arg(path, file.errorString());
        return false;
    }

    // An empty file splits into one empty piece that is removed below. It then has no lines and
    // reads as an empty success.
    QList<QByteArray> lines = data.split('\n');
    // The piece after the last newline is empty, or a line a kill cut short.
    lines.removeLast();

    struct Segment
    {
        QList<RollbackData> entries;
        QStringList deletions;
    };
    QList<Segment> segments;
    bool inSegment = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray& text = lines.at(i);
        const int lastTab = text.lastIndexOf('\t');
        const QByteArray body = lastTab < 0 ? QByteArray() : text.left(lastTab);
        const QList<QByteArray> fields = body.split('\t');
        // A line is intact only if it has a tab and the text after the last tab equals the
        // checksum of the text before it.
        const bool intact = lastTab >= 0 && text.mid(lastTab + 1) == checksum(body);
        const QByteArray kind = fields.value(0);
        auto pathAt = [&](int n) { return QUrl::fromPercentEncoding(fields.value(n)); };
        bool understood = intact;
        if (understood && i == 0) {
            understood = body == header;
        } else if (understood && kind == "B" && fields.size() <= 2) {
            // Written without a version by the updaters before versions were named.
            bool numeric = fields.size() == 1;
            // "B\t7" gives 7, and "B\tx" fails toInt and is damage. B is the only kind accepted
            // outside a segment, so entries before the first B are damage. Each B overwrites
            // version.
            const int version = fields.size() == 2 ? fields.at(1).toInt(&numeric) : 0;
            understood = numeric;
            contents->version = version;
            segments.append(Segment());
            inSegment = true;
        } else if (understood && inSegment && kind == "R" && fields.size() == 3) {
            segments.last().entries.append(RollbackData(RollbackData::Rename, pathAt(1), pathAt(2)));
        } else if (understood && inSegment && kind == "F" && fields.size() == 2) {
            segments.last().entries.append(RollbackData(RollbackData::CreateFile, pathAt(1)));
        } else if (understood && inSegment && kind == "D" && fields.size() == 2) {
            segments.last().entries.append(RollbackData(RollbackData::CreateDir, pathAt(1)));
        } else if (understood && inSegment && kind == "X" && fields.size() == 2) {
            segments.last().deletions.append(pathAt(1));
        } else if (understood && inSegment && kind == "E" && fields.size() == 1) {
        } else if (understood && inSegment && kind == "U" && fields.size() == 1) {
            // Undone empties only the newest segment, whose changes were put back. inSegment stays
            // true, so later entries go into that emptied segment.
            segments.last() = Segment();
        } else if (understood && inSegment && kind == "C" && fields.size() == 1) {
            // A commit settles every segment so far, in order. Entries after it need a new B.
            for (const Segment& segment : segments) {
                contents->settled.append(segment.entries);
                contents->deletions.append(segment.deletions);
            }
            segments.clear();
            inSegment = false;
        } else {
            understood = false;
        }
        if (!understood) {
            if (error)
                *error = unreadable.arg(path, QString("line %1 is damaged").arg(i + 1));
            *contents = Contents();
            contents->exists = true;
            return false;
        }
    }
    // Segments with no later commit become open entries in written order; their deletions are
    // dropped.
    for (const Segment& segment : segments)
        contents->open.append(segment.entries);
    return true;
}

bool JournalFile::undo(QList<RollbackData> entries, QObject* reporter)
{
    bool result = true;
    while (!entries.isEmpty()) {
        RollbackDataList step;
        const RollbackData entry = entries.takeLast();
        // A CreateFile directly after the Rename that moved that same path away is the new file
        // written over a backup. Both are undone together as one restore.
        if (entry.operation == RollbackData::CreateFile && !entries.isEmpty()
            && entries.last().operation == RollbackData::Rename && entries.last().oldPath == entry.path) {
            const RollbackData backup = entries.takeLast();
            // No backup: the file was never put in place, or was already put back.
            if (!exists(backup.path))
                continue;
            // The backup goes in first, so RollbackDataList::rollback sees the pair and renames
            // the backup over the file.
            step.add(backup);
        } else if (!exists(entry.path)) {
            continue;
        }
        step.add(entry);
        // A failed step is recorded, and the loop still undoes the older entries.
        if (!step.rollback(reporter))
            result = false;
    }
    return result;
}
