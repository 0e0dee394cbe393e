// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/downloadfiletaskspecification.h"

#include "download/checksignaturetaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/mirrors.h"

#include <QFile>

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

void DownloadFileTaskSpecification::makeAttempt()
{
    const QString remotePath = fileSpec.dir + QLatin1Char('/') + fileSpec.fileName;
    const QString localPath = context.tempDir + QLatin1Char('/') + fileSpec.fileName;

    downloadTask = new DownloadTaskSpecification(manager, mirrors, remotePath, localPath, fileSpec.size, this, 0.8);
    downloadTask->setResumable(true);
    addSubTask(downloadTask);

    auto* check = new CheckSignatureTaskSpecification(localPath, fileSpec.md5, false, this, 0.2);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &DownloadFileTaskSpecification::onSigCheckDone);
    addSubTask(check);
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*)
{
    if (pass)
        return;
    // Never continued from bytes that failed: the next attempt starts whole.
    QFile::remove(context.tempDir + QLatin1Char('/') + fileSpec.fileName);
    if (downloadTask->resumedFrom() > 0 && !m_resumeFailed) {
        // The bad bytes may be the part an earlier attempt or run left, so the
        // mirror that sent the rest keeps its place, once.
        m_resumeFailed = true;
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
    m_resumeFailed = false;
}
