// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/makerelease/patchmaker.h"

#include "fileops/zstdpatch.h"
#include "release/filehash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

QString md5Of(const QString& path)
{
    QFile file(path);
    QByteArray md5;
    if (!file.open(QIODevice::ReadOnly) || !FileHash::md5OfFile(file, md5))
        return QString();
    return QString::fromLatin1(md5.toHex());
}

// Directories left empty by patches not worth keeping; true when dir is gone.
bool removeEmptyDirs(const QString& dir)
{
    const QFileInfoList children = QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    bool empty = true;
    for (const QFileInfo& child : children)
        empty = child.isDir() && !child.isSymLink() && removeEmptyDirs(child.filePath()) && empty;
    return empty && QDir().rmdir(dir);
}

} // namespace

PatchMaker::PatchMaker(const QStringList& previousDirs, double share)
    : m_previousDirs(previousDirs)
    , m_share(share)
{
}

bool PatchMaker::make(const QList<PatchTarget>& targets, const QString& releaseDir, const QString& type,
                      const std::atomic<bool>* stop, QList<PatchEntry>* entries, qint64* bytesSaved,
                      QString* error)
{
    entries->clear();
    *bytesSaved = 0;
    const QString patchRoot = releaseDir + QLatin1Char('/') + PatchIndex::directoryName(type);
    const QString checkPath = releaseDir + QStringLiteral("/.patch-check");
    for (const PatchTarget& target : targets) {
        const qint64 limit = qint64(double(target.wholeSize) * m_share);
        if (target.size < ZstdPatch::MinFileSize || target.size > ZstdPatch::MaxFileSize || limit <= 0)
            continue;
        QSet<QString> bases;
        for (const QString& previousDir : m_previousDirs) {
            if (stop && stop->load()) {
                *error = QStringLiteral("interrupted");
                return false;
            }
            const QString basePath = previousDir + QLatin1Char('/') + target.path;
            const QFileInfo base(basePath);
            if (!base.isFile() || base.size() < ZstdPatch::MinFileSize || base.size() > ZstdPatch::MaxFileSize)
                continue;
            const QString baseMd5 = md5Of(basePath);
            if (baseMd5.isEmpty()) {
                *error = QStringLiteral("cannot read %1").arg(basePath);
                return false;
            }
            if (baseMd5 == target.md5 || bases.contains(baseMd5))
                continue;
            bases.insert(baseMd5);
            PatchEntry entry;
            entry.path = target.path;
            entry.baseMd5 = baseMd5;
            entry.resultMd5 = target.md5;
            entry.resultSize = target.size;
            const QString patchPath = releaseDir + QLatin1Char('/') + entry.mirrorPath(type);
            if (!QDir().mkpath(QFileInfo(patchPath).path())) {
                *error = QStringLiteral("cannot create %1").arg(QFileInfo(patchPath).path());
                return false;
            }
            QString problem;
            if (!ZstdPatch::make(basePath, target.file, patchPath, limit, &problem)) {
                if (!problem.isEmpty()) {
                    *error = problem;
                    return false;
                }
                continue;
            }
            const bool applies = ZstdPatch::apply(basePath, patchPath, checkPath, target.size, &problem)
                && md5Of(checkPath) == target.md5;
            QFile::remove(checkPath);
            if (!applies) {
                *error = QStringLiteral("the patch from %1 does not give %2 as released (did it change while "
                                        "the release was made?)").arg(basePath, target.path);
                return false;
            }
            entry.patchSize = QFileInfo(patchPath).size();
            *bytesSaved += target.wholeSize - entry.patchSize;
            entries->append(entry);
        }
    }
    std::sort(entries->begin(), entries->end(), [](const PatchEntry& a, const PatchEntry& b) {
        return a.path != b.path ? a.path < b.path : a.baseMd5 < b.baseMd5;
    });
    removeEmptyDirs(patchRoot);
    return true;
}
