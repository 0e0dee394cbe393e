// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "release/filespecifications.h"

#include "config/configuration.h"

#include <QRegularExpression>
#include <QStringList>

bool FileReplaceSpecification::hasUnzip() const
{
    return !unzipFileName.isEmpty();
}

QString FileReplaceSpecification::pureDestFilePath() const
{
    return hasUnzip() ? unzipFileName : fileName;
}

QString FileReplaceSpecification::destFileName(const QString& prefix) const
{
    const QString path = pureDestFilePath();
    if (prefix.isEmpty())
        return path;
    // Split as QFileInfo's path() and fileName() do, without its private
    // data for every file of a release.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = prefix + path.mid(slash + 1);
    if (slash < 0 || (slash == 1 && path.at(0) == QLatin1Char('.')))
        return name;
    return (slash == 0 ? QStringLiteral("/") : path.left(slash)) + QLatin1Char('/') + name;
}

QString FileReplaceSpecification::oldDestFileName() const
{
    return destFileName(QStringLiteral("_old_"));
}

void FileSpecifications::clear()
{
    downloadList.clear();
    replaceList.clear();
    deleteList.clear();
    patchList.clear();
    installedMd5.clear();
    signedVersion = 0;
}

FileReplaceSpecification FileSpecifications::installedAsStored(const FileReplaceSpecification& entry)
{
    FileReplaceSpecification stored = entry;
    if (stored.hasUnzip()) {
        stored.fileName = stored.unzipFileName;
        stored.unzipFileName.clear();
    }
    return stored;
}

bool FileSpecifications::staysInside(const QString& relativePath)
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/')) || relativePath.contains(QChar(0)))
        return false;
    const QStringList parts = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool FileSpecifications::isUpdatersOwn(const QString& relativePath)
{
    const QStringList parts = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    if (parts.first() == Configuration::getStateDirectoryName())
        return true;
    if (parts.size() != 1)
        return false;
    // Written beside update.ini by every run: a release that replaced or
    // deleted them would pull the lock from under the run holding it, or
    // rotate its log away.
    static const QRegularExpression runtimeFile(
        QStringLiteral("^(update\\.lock|update\\.ini\\.lock|update\\.log(\\.[0-9]+)?)$"));
    return runtimeFile.match(parts.first()).hasMatch();
}
