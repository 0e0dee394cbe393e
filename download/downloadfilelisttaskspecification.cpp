// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/downloadfilelisttaskspecification.h"

#include "download/downloadfiletaskspecification.h"
#include "download/mirrors.h"

#include <QDir>
#include <QSet>

#include <limits>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(QList<FileDownloadSpecification>* fileList,
                                                                     QNetworkAccessManager* manager,
                                                                     Mirrors* mirrors,
                                                                     const TaskContext& context,
                                                                     QObject* parent, double weight)
    // A concurrency of 0 (settings not read yet) would start nothing and never end.
    : ComposedTaskSpecification(qMax(1, context.downloadStreams), weight, parent)
    , fileList(fileList)
    , manager(manager)
    , mirrors(mirrors)
    , context(context)
    , totalBytes(0)
{
}

void DownloadFileListTaskSpecification::run()
{
    makeSubtasksAndStart();
}

void DownloadFileListTaskSpecification::makeSubtasksAndStart()
{
    // As many transfers as the pool serves at once, unless update.ini caps them:
    // more would only wait for a mirror, each waking at every reply's end.
    setMaxParallel(context.downloadStreams >= 1 ? context.downloadStreams : qMax(1, mirrors->slotCount()));
    if (fileList->isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        finish();
        return;
    }
    if (!makeSubDirs())
        return;
    emit message(QStringLiteral("Downloading files"));

    const double weight = 1.0 / fileList->size();
    for (const FileDownloadSpecification& entry : std::as_const(*fileList)) {
        addSubTask(new DownloadFileTaskSpecification(entry, manager, mirrors, context, this, weight));
        // Each size fits a qint64 (the list builder refuses others); their sum
        // need not.
        const qint64 size = qMax<qint64>(0, entry.size);
        totalBytes = totalBytes > std::numeric_limits<qint64>::max() - size ? std::numeric_limits<qint64>::max()
                                                                            : totalBytes + size;
    }
    executeSubTasks();
}

bool DownloadFileListTaskSpecification::makeSubDirs()
{
    const QDir tempDir(context.tempDir);
    QSet<QString> handled;
    handled.insert(QStringLiteral("."));
    for (const FileDownloadSpecification& entry : std::as_const(*fileList)) {
        const int slash = entry.fileName.lastIndexOf(QLatin1Char('/'));
        const QString dirPart = slash < 0 ? QStringLiteral(".") : entry.fileName.left(slash);
        if (handled.contains(dirPart))
            continue;
        if (!tempDir.mkpath(dirPart)) {
            emit message(QStringLiteral("Could not create dir %1").arg(tempDir.canonicalPath() + QLatin1Char('/') + dirPart));
            errorCancel();
            return false;
        }
        handled.insert(dirPart);
    }
    return true;
}

void DownloadFileListTaskSpecification::timeTick(quint64& done, quint64& total, quint64& delta, bool& active)
{
    ComposedTaskSpecification::timeTick(done, total, delta, active);
    total = quint64(totalBytes);
}

void DownloadFileListTaskSpecification::reset()
{
    clearSubTasksAndReset();
    totalBytes = 0;
}
