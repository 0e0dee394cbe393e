// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

// File helpers shared by the tests: writing and reading fixtures, content
// that does not compress, gzip, listings and a size-limited file system.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class RollbackDataList;

// Writes data to path, making missing parent directories; false when the
// file could not be written completely.
bool writeFile(const QString& path, const QByteArray& data);
// The file's content; empty when it cannot be read.
QByteArray readFile(const QString& path);
// The one writer of the installation's settings files for tests and
// benchmarks; files that are wrong on purpose are written literally instead.
//
// One section of a mirrors.ini: the mirror's name, its url and further lines
// of its section, each ending in "\n" ("retries=1\n", "cafile=...\n").
struct MirrorEntry
{
    QString name;
    QString url;
    QByteArray lines;
};
// A mirrors.ini listing the mirrors in order (a separate name, as a braced
// list of pairs would fit both).
QByteArray mirrorsIniEntries(const QList<MirrorEntry>& mirrors);
// Each mirror as (name, base URL), with a retries and a connections line when
// those are not negative.
QByteArray mirrorsIni(const QList<QPair<QString, QString>>& mirrors, int retries = -1, int connections = -1);
// An update.ini holding the values, each keyed "group/key", with the groups
// in the order they first appear: updateIni({ { "update/server", "127.0.0.1" } }).
QByteArray updateIni(const QList<QPair<QString, QString>>& values);
// Every start of the updater asks its update server for the banner (and, with
// no version given, for the versions). A name left at the default would go to
// the network's DNS: tests name this loopback address instead, where nothing
// answers.
extern const char QuietUpdateServer[];
// The update.ini text with "server=QuietUpdateServer" in [update], unless it
// names a server of its own.
QByteArray withQuietUpdateServer(const QByteArray& updateIniText);
// Lower-case hex MD5 of data, as the product ini and the lists write it.
QString md5Of(const QByteArray& data);
// The one content generator of the tests and benchmarks: bytes that do not
// compress (so a gzip form is about as large as the data), the same for the
// same seed.
QByteArray noise(qint64 size, quint32 seed);
// noise(size, seed) written to path in pieces, so no big buffer is held; its
// lower-case hex MD5 in *md5 when given.
bool writeNoise(const QString& path, qint64 size, quint32 seed, QByteArray* md5 = nullptr);
QByteArray gzipped(const QByteArray& plain);
// Every entry below root, relative and sorted; directories end in "/".
QStringList tree(const QString& root);
// tree() with each file's content: "dir/", "dir/file=content".
QStringList contents(const QString& root);
// The journal's entries, oldest first, with paths relative to root:
// "Rename A -> B", "CreateFile F", "CreateDir D".
QStringList journalText(const RollbackDataList& journal, const QString& root);

// A tmpfs of a few kilobytes mounted on a fresh directory, for disk-full
// faults; unmounted again by the destructor. mounted() is false where
// mounting is not allowed, and reason() tells why.
class SmallFileSystem
{
public:
    SmallFileSystem(const QString& mountPoint, int kiloBytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return m_mounted; }
    QString reason() const { return m_reason; }
    QString path() const { return m_path; }

private:
    QString m_path;
    QString m_reason;
    bool m_mounted = false;
};

// A directory (or a file) made read-only in place by a read-only bind mount
// of itself, so that even root cannot write to it (EROFS); unmounted again by
// the destructor. mounted() is false where mounting is not allowed.
class ReadOnlyDirectory
{
public:
    explicit ReadOnlyDirectory(const QString& path);
    ~ReadOnlyDirectory();
    ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
    ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

    bool mounted() const { return m_mounted; }
    QString reason() const { return m_reason; }

private:
    QString m_path;
    QString m_reason;
    bool m_mounted = false;
};
