// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "release/patchindex.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <limits>

namespace {

// The index's first line must equal this text exactly.
const char* const kMagic = "corvane-patches 1";
// Far more than a release carries; a bigger index is not read into memory.
const qint64 kMaxIndexSize = qint64(16) * 1024 * 1024;

bool isMd5(const QString& text)
{
    // Lowercase only: an index with uppercase sums is invalid. find() lowercases the installed sum
    // to match.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
    return hex.match(text).hasMatch();
}

bool readSize(const QString& text, qint64* size)
{
    // At most 18 digits, so the value always fits in qint64. Leading zeros are allowed; a sign is
    // not.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    if (!digits.match(text).hasMatch())
        return false;
    *size = text.toLongLong();
    return true;
}

// Relative, inside the installation, naming a file.
bool isInsidePath(const QString& path)
{
    // A trailing slash names a directory, and empty parts such as "a//b" are refused.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/'))
        || path.contains(QChar(0)))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace

QString PatchEntry::mirrorPath(const QString& type) const
{
    // Type "t", base sum b and path "bin/x" give "t.patches/b/bin/x.zst".
    return PatchIndex::directoryName(type) + QLatin1Char('/') + baseMd5 + QLatin1Char('/') + path
        + QStringLiteral(".zst");
}

QString PatchIndex::fileName(const QString& type)
{
    return type + QStringLiteral(".patches.ini");
}

QString PatchIndex::directoryName(const QString& type)
{
    return type + QStringLiteral(".patches");
}

// Writes what parse() reads back: three header lines, then one line per entry, each line ending in
// a newline. The path is percent-encoded except '/', so "a b/c" becomes "a%20b/c" and no space
// splits its fields.
QByteArray PatchIndex::text(int version, const QString& type, const QList<PatchEntry>& entries)
{
    QByteArray out = QByteArray(kMagic) + '\n';
    out += "version " + QByteArray::number(version) + '\n';
    out += "type " + type.toUtf8() + '\n';
    for (const PatchEntry& entry : entries) {
        out += entry.baseMd5.toLatin1() + ' ' + entry.resultMd5.toLatin1() + ' '
            + QByteArray::number(entry.resultSize) + ' ' + QByteArray::number(entry.patchSize) + ' '
            + QUrl::toPercentEncoding(entry.path, "/") + '\n';
    }
    return out;
}

bool PatchIndex::parse(const QByteArray& text, int version, const QString& type, QString* problem)
{
    // Cleared first, so a failed parse leaves an empty index.
    m_entries.clear();
    m_byBase.clear();
    // An index with no entries splits into four elements: the magic line, the version line, the
    // type line and the empty text after the final newline. Text without a final newline is
    // refused.
    const QList<QByteArray> lines = text.split('\n');
    // The last element is what follows the final newline: nothing.
    if (lines.size() < 4 || !lines.last().isEmpty() || lines.at(0) != kMagic) {
        *problem = QStringLiteral("not a patch index");
        return false;
    }
    // An index of another version or type is refused even when it is well formed.
    if (lines.at(1) != "version " + QByteArray::number(version) || lines.at(2) != "type " + type.toUtf8()) {
        *problem = QStringLiteral("it is not the index of version %1 of %2").arg(version).arg(type);
        return false;
    }
    QList<PatchEntry> entries;
    QSet<QString> seen;
    // Entry lines run from index 3 to the one before the trailing empty element. The line number
    // in problem counts from 1. An empty line in between has one field and is invalid.
    for (int i = 3; i < lines.size() - 1; ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        PatchEntry entry;
        // Fields are read only when there are five, so the checks below never index past the list.
        if (fields.size() == 5) {
            entry.baseMd5 = QString::fromLatin1(fields.at(0));
            entry.resultMd5 = QString::fromLatin1(fields.at(1));
            entry.path = QUrl::fromPercentEncoding(fields.at(4));
        }
        // An entry whose base sum equals its result sum is invalid.
        if (fields.size() != 5 || !isMd5(entry.baseMd5) || !isMd5(entry.resultMd5)
            || !readSize(QString::fromLatin1(fields.at(2)), &entry.resultSize)
            || !readSize(QString::fromLatin1(fields.at(3)), &entry.patchSize) || !isInsidePath(entry.path)
            || entry.baseMd5 == entry.resultMd5) {
            *problem = QStringLiteral("line %1 is invalid").arg(i + 1);
            return false;
        }
        // One file may have patches from several bases, but only one per base.
        const QString key = entry.path + QLatin1Char('\n') + entry.baseMd5;
        if (seen.contains(key)) {
            *problem = QStringLiteral("line %1 repeats a patch").arg(i + 1);
            return false;
        }
        seen.insert(key);
        entries.append(entry);
    }
    // Entries are stored only after every line passed.
    m_entries = entries;
    // The map holds positions in m_entries, valid until the next parse or read.
    for (int i = 0; i < m_entries.size(); ++i)
        m_byBase.insert(m_entries.at(i).path + QLatin1Char('\n') + m_entries.at(i).baseMd5, i);
    return true;
}

bool PatchIndex::read(const QString& path, int version, const QString& type, QString* problem)
{
    m_entries.clear();
    m_byBase.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.errorString();
        return false;
    }
    // The size is checked before readAll, so an oversized file is never loaded. problem is
    // dereferenced on every failure, so it must not be null.
    if (file.size() > kMaxIndexSize) {
        *problem = QStringLiteral("it is larger than %1 bytes").arg(kMaxIndexSize);
        return false;
    }
    return parse(file.readAll(), version, type, problem);
}

const PatchEntry* PatchIndex::find(const QString& path, const QString& installedMd5) const
{
    // The installed sum is lowercased to match the lowercase sums of the index. The returned
    // pointer holds until the next parse or read.
    const auto it = m_byBase.constFind(path + QLatin1Char('\n') + installedMd5.toLower());
    return it == m_byBase.constEnd() ? nullptr : &m_entries.at(it.value());
}
