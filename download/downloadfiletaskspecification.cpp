// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/downloadfiletaskspecification.h"

#include "download/checksignaturetaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/mirrors.h"
#include "release/filehash.h"

#include <QFile>
#include <QFileInfo>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const FileDownloadSpecification& fileSpec,
                                                             QNetworkAccessManager* manager, Mirrors* mirrors,
                                                             const TaskContext& context, QObject* parent,
                                                             double weight)
    : RetryingTaskSpecification(weight, parent)
    , fileSpec(fileSpec)
    , manager(manager)
    , mirrors(mirrors)
    , context(context)
    , downloadTask(nullptr)
{
}

QString DownloadFileTaskSpecification::localPath() const
{
    return context.tempDir + QLatin1Char('/') + fileSpec.fileName;
}

void DownloadFileTaskSpecification::makeAttempt()
{
    const QString remotePath = fileSpec.dir + QLatin1Char('/') + fileSpec.fileName;
    // Only a continued part needs the read-back check; without one the
    // transfer carries the whole share.
    const double share = QFileInfo(localPath()).size() > 0 ? 0.8 : 1.0;
    downloadTask = new DownloadTaskSpecification(manager, mirrors, remotePath, localPath(), fileSpec.size, this, share);
    downloadTask->setResumable(true);
    addSubTask(downloadTask);
    // After the list's own connection: the check added here is the next to start.
    connect(downloadTask, &TaskSpecification::finished, this, &DownloadFileTaskSpecification::onDownloaded);
}

void DownloadFileTaskSpecification::onDownloaded()
{
    const QByteArray md5 = downloadTask->streamedMd5();
    if (md5.isEmpty()) {
        // A part was continued, and its bytes never passed this run's hash.
        auto* check = new CheckSignatureTaskSpecification(localPath(), fileSpec.md5, false, this,
                                                          1.0 - downloadTask->parentProgressRange());
        connect(check, &CheckSignatureTaskSpecification::checkDone, this,
                &DownloadFileTaskSpecification::onSigCheckDone);
        addSubTask(check);
        return;
    }
    if (FileHash::md5Matches(md5, fileSpec.md5))
        return;
    // The same lines as a failed check on the pool.
    emit message(QStringLiteral("Signature check failed for %1").arg(localPath()));
    checkFailed();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*)
{
    if (!pass)
        checkFailed();
}

void DownloadFileTaskSpecification::checkFailed()
{
    // Never continued from bytes that failed: the next attempt starts whole.
    QFile::remove(localPath());
    if (downloadTask->resumedFrom() > 0) {
        // The bad bytes may be the part an earlier run left or another mirror
        // sent before it stalled: the mirror that sent the rest keeps its
        // place. Within a run a part only comes from a transfer that broke
        // off and was charged for it, so this cannot go on for ever.
        emit message(
            QStringLiteral("md5 sum for %1 failed after resuming, downloading it whole").arg(fileSpec.fileName));
        retry();
        return;
    }
    emit message(QStringLiteral("md5 sum for %1 failed, invalidating mirror and retrying").arg(fileSpec.fileName));
    mirrors->removeMirror(downloadTask->servingMirror().name);
    retry();
}

void DownloadFileTaskSpecification::reset()
{
    RetryingTaskSpecification::reset();
    downloadTask = nullptr;
}
