// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/testfiles.h"

#include "tasks/rollback.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <zlib.h>

bool writeFile(const QString& path, const QByteArray& data)
{
    // Parent directories are made first, so a fixture can be written to a nested path in one call.
    // If mkpath fails, the open below fails too.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write and a failed flush both count as failure, so a full disk (as with
    // SmallFileSystem) is reported rather than leaving a partial fixture behind.
    return file.write(data) == data.size() && file.flush();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, which callers cannot tell apart from an
    // empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray mirrorsIniEntries(const QList<MirrorEntry>& mirrors)
{
    // The [mirrors] section lists the names as a 1-based array in the form QSettings uses for
    // arrays (size=2, 1\mirror=a, 2\mirror=b). Each mirror's own section follows, with its url and
    // its extra lines appended verbatim.
    QByteArray ini = "[mirrors]\nsize=" + QByteArray::number(mirrors.size()) + "\n";
    for (int i = 0; i < mirrors.size(); ++i)
        ini += QByteArray::number(i + 1) + "\\mirror=" + mirrors[i].name.toUtf8() + "\n";
    for (const MirrorEntry& mirror : mirrors)
        ini += "[" + mirror.name.toUtf8() + "]\nurl=" + mirror.url.toUtf8() + "\n" + mirror.lines;
    return ini;
}

QByteArray mirrorsIni(const QList<QPair<QString, QString>>& mirrors, int retries, int connections)
{
    QByteArray lines;
    // The same retries and connections lines go into every mirror's section. A negative value
    // leaves its line out.
    if (retries >= 0)
        lines += "retries=" + QByteArray::number(retries) + "\n";
    if (connections >= 0)
        lines += "connections=" + QByteArray::number(connections) + "\n";
    QList<MirrorEntry> entries;
    for (const auto& mirror : mirrors)
        entries.append({ mirror.first, mirror.second, lines });
    return mirrorsIniEntries(entries);
}

QByteArray updateIni(const QList<QPair<QString, QString>>& values)
{
    QStringList groups;
    for (const auto& value : values) {
        // The group is the text before the first '/'. Groups are collected once each, in the order
        // they first appear, so each header is written once.
        const QString group = value.first.section('/', 0, 0);
        if (!groups.contains(group))
            groups.append(group);
    }
    QByteArray ini;
    for (const QString& group : std::as_const(groups)) {
        ini += "[" + group.toUtf8() + "]\n";
        // Values are rescanned for each group, so a group's keys stay in input order even when
        // they are interleaved with other groups. section('/', 1) keeps everything after the first
        // slash, so "update/a/b" gives the key a/b.
        for (const auto& value : values)
            if (value.first.section('/', 0, 0) == group)
                ini += value.first.section('/', 1).toUtf8() + "=" + value.second.toUtf8() + "\n";
    }
    return ini;
}

const char QuietUpdateServer[] = "127.0.53.250";

QByteArray withQuietUpdateServer(const QByteArray& updateIniText)
{
    QList<QByteArray> lines = updateIniText.split('\n');
    QByteArray section;
    int updateHeader = -1;
    // Tracks the current section line by line. Only a server key inside [update] counts, so
    // server= in another section does not stop the insertion.
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.startsWith('[') && line.endsWith(']')) {
            section = line.mid(1, line.size() - 2).trimmed();
            // Only the first [update] header is remembered, as the insertion point.
            if (section == "update" && updateHeader < 0)
                updateHeader = i;
        } else if (section == "update" && line.split('=').first().trimmed() == "server") {
            // A server already named in [update] is kept, and the text is returned unchanged.
            return updateIniText;
        }
    }
    const QByteArray entry = QByteArray("server=") + QuietUpdateServer;
    if (updateHeader >= 0) {
        lines.insert(updateHeader + 1, entry);
        return lines.join('\n');
    }
    QByteArray text = updateIniText;
    // With no [update] section, one is appended. A newline is added first if the text lacks a
    // final one, so the header starts its own line.
    if (!text.isEmpty() && !text.endsWith('\n'))
        text += '\n';
    return text + "[update]\n" + entry + "\n";
}

QString md5Of(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

namespace {
// Whole 32-bit words, so a file written in pieces of whole words holds the
// same bytes as one piece.
void fillNoise(QRandomGenerator& gen, char* data, qint64 size)
{
    // Fills (size + 3) / 4 words, which is size rounded up to whole words, so the buffer must hold
    // that many bytes. For size 5 that is 2 words, or 8 bytes.
    gen.fillRange(reinterpret_cast<quint32*>(data), (size + 3) / 4);
}
} // namespace

QByteArray noise(qint64 size, quint32 seed)
{
    QRandomGenerator gen(seed);
    // The buffer is rounded up to whole words for fillNoise and then cut back: size 5 allocates 8
    // bytes and keeps 5.
    QByteArray data((size + 3) / 4 * 4, Qt::Uninitialized);
    fillNoise(gen, data.data(), size);
    data.truncate(size);
    return data;
}

bool writeNoise(const QString& path, qint64 size, quint32 seed, QByteArray* md5)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QRandomGenerator gen(seed);
    QCryptographicHash hash(QCryptographicHash::Md5);
    // A 1 MiB piece is a multiple of four bytes, so each piece uses the generator exactly as one
    // noise() call does, and the file equals noise(size, seed). Only the last piece may end
    // mid-word, and its extra bytes are not written.
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= piece.size()) {
        const qint64 n = qMin<qint64>(left, piece.size());
        fillNoise(gen, piece.data(), n);
        if (file.write(piece.constData(), n) != n)
            return false;
        // The hash covers only the n bytes written, so it matches the file.
        hash.addData(QByteArrayView(piece.constData(), n));
    }
    if (md5)
        *md5 = hash.result().toHex();
    return file.flush();
}

QByteArray gzipped(const QByteArray& plain)
{
    z_stream zs = {};
    // Window bits 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper.
    deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus a margin sizes the output so that one deflate call with Z_FINISH can hold
    // the whole stream. total_out then gives its real length.
    QByteArray out(int(deflateBound(&zs, uLong(plain.size()))) + 32, Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    zs.avail_in = uInt(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(int(zs.total_out));
    deflateEnd(&zs);
    return out;
}

QStringList tree(const QString& root)
{
    QStringList out;
    // Hidden and System also list dot files and special entries. Subdirectories are walked without
    // following symlinks, so a link is listed but not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        QString rel = QDir(root).relativeFilePath(info.filePath());
        // Only real directories get the trailing slash; a symlink to a directory is listed as a
        // plain entry.
        if (info.isDir() && !info.isSymLink())
            rel += "/";
        out << rel;
    }
    // Sorting makes the listing independent of the order in which the file system returns entries.
    out.sort();
    return out;
}

QStringList contents(const QString& root)
{
    QStringList out;
    for (const QString& entry : tree(root))
        out << (entry.endsWith("/") ? entry : entry + "=" + QString::fromUtf8(readFile(root + "/" + entry)));
    return out;
}

QStringList journalText(const RollbackDataList& journal, const QString& root)
{
    QStringList out;
    for (const RollbackData& e : journal.entries) {
        // Paths are made relative to root, so the text does not depend on which temporary
        // directory a test ran in.
        const QString p = QDir(root).relativeFilePath(e.path);
        switch (e.operation) {
        case RollbackData::Rename:
            out << "Rename " + QDir(root).relativeFilePath(e.oldPath) + " -> " + p;
            break;
        case RollbackData::CreateFile:
            out << "CreateFile " + p;
            break;
        case RollbackData::CreateDir:
            out << "CreateDir " + p;
            break;
        }
    }
    return out;
}

SmallFileSystem::SmallFileSystem(const QString& mountPoint, int kiloBytes)
    : m_path(mountPoint)
{
    QDir().mkpath(m_path);
    QProcess mount;
    // size=Nk limits the tmpfs to N kibibytes (64 gives size=64k), so writes beyond that fail with
    // a full disk.
    mount.start("mount", { "-t", "tmpfs", "-o", QString("size=%1k").arg(kiloBytes), "tmpfs", m_path });
    // Success needs a normal exit with code 0 within 10 seconds. Otherwise mount's stderr becomes
    // the reason, and the destructor leaves the path alone.
    m_mounted = mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
    if (!m_mounted)
        m_reason = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
}

SmallFileSystem::~SmallFileSystem()
{
    // Unmounts only what this object mounted, waiting up to 10 seconds.
    if (m_mounted) {
        QProcess umount;
        umount.start("umount", { m_path });
        umount.waitForFinished(10000);
    }
}

namespace {
bool runMount(const QStringList& args, QString* reason)
{
    QProcess mount;
    mount.start("mount", args);
    const bool ok = mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
    // The reason is filled only on failure, and only when a pointer is given.
    if (!ok && reason)
        *reason = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
    return ok;
}
} // namespace

ReadOnlyDirectory::ReadOnlyDirectory(const QString& path)
    : m_path(path)
{
    // First binds the path onto itself; the bind is made read-only by a second remount afterwards.
    if (!runMount({ "--bind", m_path, m_path }, &m_reason))
        return;
    // Set before the remount, so a failure there is known to leave a mount that must be undone.
    m_mounted = true;
    if (!runMount({ "-o", "remount,bind,ro", m_path }, &m_reason)) {
        // Half done: a writable bind mount is of no use.
        QProcess umount;
        umount.start("umount", { m_path });
        umount.waitForFinished(10000);
        m_mounted = false;
    }
}

ReadOnlyDirectory::~ReadOnlyDirectory()
{
    if (m_mounted) {
        QProcess umount;
        umount.start("umount", { m_path });
        umount.waitForFinished(10000);
    }
}
