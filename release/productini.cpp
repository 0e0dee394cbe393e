// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "release/productini.h"

#include "config/settingstext.h"

#include <QSettings>

#include <limits>

namespace {

// A path the lists may hold: inside the installation and naming a file. A
// trailing "/" would be read as the same name as the path without it.
bool isFilePath(const QString& path)
{
    return FileSpecifications::staysInside(path) && !path.endsWith(QLatin1Char('/'))
        && !FileSpecifications::isUpdatersOwn(path);
}

// Sizes are unsigned decimal numbers; text that is not a number reads as 0.
// A number that does not fit a signed 64-bit size is no size at all: it would
// turn negative ("unknown") and overflow the sums.
bool readSize(const QString& text, qint64& size)
{
    bool ok = false;
    // When ok holds, the text parsed as an unsigned decimal number that fits 64 bits.
    const qulonglong value = text.toULongLong(&ok, 10);
    if (ok) {
        // For example, 9223372036854775808 parses but exceeds qint64's maximum of
        // 9223372036854775807, so the line is refused rather than given a negative size.
        if (value > qulonglong(std::numeric_limits<qint64>::max()))
            return false;
        size = qint64(value);
        return true;
    }
    // All-digit text that the parse still refused, such as a twenty-digit number beyond the
    // unsigned 64-bit range, is too large and refuses the line.
    QString digits = text.trimmed();
    if (digits.startsWith(QLatin1Char('+')))
        digits.remove(0, 1);
    bool allDigits = !digits.isEmpty();
    for (const QChar c : digits)
        allDigits = allDigits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (allDigits)
        return false;
    // Any other text, such as "", "abc" or "12kb", stands for size 0 and the line stays valid.
    size = 0;
    return true;
}

} // namespace

QString ProductIni::fileName(const QString& clientType)
{
    return clientType + QStringLiteral(".ini");
}

QString ProductIni::path(const QString& dir, const QString& clientType)
{
    return dir + QLatin1Char('/') + fileName(clientType);
}

bool ProductIni::readLine(const QSettings& settings, const QString& section, const QString& key, Line& line)
{
    // Every key of the delete section is a removal, and its value is never read.
    line.isDelete = section == QLatin1String(DeleteSection);
    if (line.isDelete) {
        // Keys are paths below the installation; the settings reader has
        // already decoded escapes such as %2E%2E.
        line.deleteKey = key;
        // Only the path is checked; deleteKey is set even when the line is refused.
        return isFilePath(key);
    }
    // The value is split on "::": "abc::120" gives 2 fields, and "abc::120::def::300::app.dat"
    // gives 5.
    const QStringList fields = settingText(settings, key).split(QLatin1String(FieldSeparator));
    // Both specifications get the section and key before any check, so a refused line still names
    // its file.
    line.download.dir = section;
    line.download.fileName = key;
    line.replace.dir = section;
    line.replace.fileName = key;
    // Any other field count, such as 3 or 4, or a key that is not a file path, refuses the line.
    if (!(fields.size() == 2 || fields.size() == 5) || !isFilePath(key))
        return false;
    // The MD5 text is taken as it stands, without a check of its form.
    line.download.md5 = fields.at(0);
    if (!readSize(fields.at(1), line.download.size))
        return false;
    // With five fields, download describes the stored file and replace the unpacked one installed
    // at the fifth field. An empty installed path passes. With two fields, replace keeps only its
    // dir and fileName.
    if (fields.size() == 5) {
        line.replace.md5 = fields.at(2);
        line.replace.unzipFileName = fields.at(4);
        return readSize(fields.at(3), line.replace.size)
            && (line.replace.unzipFileName.isEmpty() || isFilePath(line.replace.unzipFileName));
    }
    return true;
}

int ProductIni::entryCount(QSettings& settings)
{
    // Only keys inside sections are counted, including lines that readLine would refuse; the
    // version and type keys before the first section are not.
    int count = 0;
    const QStringList groups = settings.childGroups();
    for (const QString& section : groups) {
        settings.beginGroup(section);
        count += settings.allKeys().size();
        settings.endGroup();
    }
    return count;
}

QList<FileReplaceSpecification> ProductIni::replaceEntries(const QString& path)
{
    QList<FileReplaceSpecification> entries;
    QSettings settings(path, QSettings::IniFormat);
    const QStringList groups = settings.childGroups();
    for (const QString& section : groups) {
        settings.beginGroup(section);
        const QStringList keys = settings.allKeys();
        for (const QString& key : keys) {
            Line line;
            // Delete lines and lines that readLine refuses are skipped without a message.
            if (readLine(settings, section, key, line) && !line.isDelete)
                entries.append(line.replace);
        }
        settings.endGroup();
    }
    return entries;
}

QMap<QString, QMap<QString, QString>> ProductIni::sections(const QString& path)
{
    QMap<QString, QMap<QString, QString>> result;
    QSettings settings(path, QSettings::IniFormat);
    const QStringList groups = settings.childGroups();
    for (const QString& section : groups) {
        settings.beginGroup(section);
        const QStringList keys = settings.allKeys();
        // result[section] creates the section's map even when the section has no keys.
        QMap<QString, QString>& entries = result[section];
        for (const QString& key : keys)
            entries.insert(key, settingText(settings, key));
        settings.endGroup();
    }
    return result;
}

QMap<QString, QString> ProductIni::releaseKeys(const QString& path)
{
    QMap<QString, QString> result;
    QSettings settings(path, QSettings::IniFormat);
    // At the top level, childKeys gives only the keys before the first section.
    const QStringList keys = settings.childKeys();
    for (const QString& key : keys)
        result.insert(key, settingText(settings, key));
    return result;
}

QString ProductIni::entryValue(const QString& md5, qint64 size)
{
    // For example, entryValue("abc", 120) gives "abc::120".
    return md5 + QLatin1String(FieldSeparator) + QString::number(size);
}

QString ProductIni::entryValue(const QString& md5, qint64 size, const QString& unpackedMd5, qint64 unpackedSize,
                               const QString& installedPath)
{
    // The five fields are written in the order readLine reads them back.
    return QStringList { md5, QString::number(size), unpackedMd5, QString::number(unpackedSize), installedPath }
        .join(QLatin1String(FieldSeparator));
}

QByteArray ProductIni::text(int version, const QString& type, const QString& section,
                            const QMap<QString, QString>& entries, const QStringList& deletes)
{
    // The release's version and client type go before the first section,
    // where updaters that do not check them ignore them.
    QByteArray text = QByteArray(VersionKey) + '=' + QByteArray::number(version) + '\n' + TypeKey + '='
        + type.toUtf8() + "\n\n[" + section.toUtf8() + "]\n";
    // Keys and values are written unescaped, one per line, in the map's sorted key order.
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        text += it.key().toUtf8() + '=' + it.value().toUtf8() + '\n';
    // The delete section is written only when there is something to remove, each path with an
    // empty value.
    if (!deletes.isEmpty()) {
        text += QByteArray("\n[") + DeleteSection + "]\n";
        for (const QString& path : deletes)
            text += path.toUtf8() + "=\n";
    }
    return text;
}

QString ProductIni::nameProblem(const QString& path)
{
    // The checks run in order, so a path holding both a line break and "=" reports the line break.
    if (path.contains(QLatin1Char('\n')) || path.contains(QLatin1Char('\r')))
        return QStringLiteral("it contains a line break");
    if (path.contains(QLatin1Char('=')))
        return QStringLiteral("it contains \"=\"");
    if (path.contains(QLatin1String(FieldSeparator)))
        return QStringLiteral("it contains \"::\", the field separator");
    return QString();
}
