// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/downloadfiletaskspecification.h"

#include "download/checksignaturetaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/mirrors.h"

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
    addSubTask(downloadTask);

    auto* check = new CheckSignatureTaskSpecification(localPath, fileSpec.md5, false, this, 0.2);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &DownloadFileTaskSpecification::onSigCheckDone);
    addSubTask(check);
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*)
{
    if (pass)
        return;
    emit message(QStringLiteral("md5 sum for %1 failed, invalidating mirror and retrying").arg(fileSpec.fileName));
    mirrors->removeMirror(downloadTask->servingMirror().name);
    retry();
}

void DownloadFileTaskSpecification::reset()
{
    RetryingTaskSpecification::reset();
    downloadTask = nullptr;
}
