// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/taskcontext.h"
#include "release/filespecifications.h"
#include "tasks/retryingtaskspecification.h"

class CheckSignatureTaskSpecification;
class DownloadTaskSpecification;
class Mirrors;
class QNetworkAccessManager;

// Fetches one list entry into the temporary directory and checks its MD5 sum.
// A transfer that wrote the whole file brings the sum it computed on the way,
// and the file is judged at once; only a file continued from a part is read
// back by a check on the thread pool (transfer 0.8, check 0.2 of the progress
// when a part is there to continue). A wrong sum retires the mirror that
// served the file and starts over with a fresh transfer, so the attempts end
// only when the file is right or the pool is empty. A part of the file left
// by an earlier attempt or run is continued, not fetched again; a resumed
// file that fails its check is fetched whole.
// Event-loop thread only; manager and mirrors outlive the task.
class DownloadFileTaskSpecification : public RetryingTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileTaskSpecification(const FileDownloadSpecification& fileSpec, QNetworkAccessManager* manager,
                                  Mirrors* mirrors, const TaskContext& context, QObject* parent, double weight);

public slots:
    // Drops the subtasks; the next execute() makes fresh ones.
    void reset() override;

protected:
    void makeAttempt() override;

private slots:
    void onDownloaded();
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    QString localPath() const;
    void checkFailed();

    FileDownloadSpecification fileSpec;
    QNetworkAccessManager* manager;
    Mirrors* mirrors;
    TaskContext context;
    DownloadTaskSpecification* downloadTask;
};
