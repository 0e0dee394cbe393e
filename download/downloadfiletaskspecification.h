// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/taskcontext.h"
#include "release/filespecifications.h"
#include "tasks/taskspecification.h"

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
// It works in attempts as a RetryingTaskSpecification does (a retry takes
// effect once the attempt's work has ended, and ends the task instead when the
// user asked to cancel or a sibling failed meanwhile), but holds its one
// transfer and check itself: a list of thousands of files pays for no
// composite, no queued start and no connections per file beyond the
// transfer's own.
// Event-loop thread only; manager and mirrors outlive the task.
class DownloadFileTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    DownloadFileTaskSpecification(const FileDownloadSpecification& fileSpec, QNetworkAccessManager* manager,
                                  Mirrors* mirrors, const TaskContext& context, QObject* parent, double weight);

    // 0 for the first attempt of an execution.
    int attempt() const { return m_attempt; }
    // The current or last attempt's transfer and read-back check; null when
    // the attempt has none (yet).
    DownloadTaskSpecification* transfer() const { return m_transfer; }
    CheckSignatureTaskSpecification* readBackCheck() const { return m_check; }

public slots:
    // Drops the attempt's transfer and check; the next execute() starts again
    // with attempt 0. Refused while either runs.
    void reset() override;
    void timeTick(quint64& done, quint64& total, quint64& delta, bool& active) override;
    void userCanceled() override;
    void handleOtherTaskCancelled(TaskSpecification* other) override;

protected:
    void run() override;

private slots:
    void onDownloaded();
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* task);
    void onCheckFinished();
    void onSubTaskCanceled(TaskSpecification* task);
    void onSubTaskProgress();

private:
    enum class Decision { None, Retry };

    QString localPath() const;
    void startAttempt();
    // Ends the attempt once its work has ended: the task ends, or another attempt starts.
    void attemptDone();
    void checkFailed();
    void connectSubTask(TaskSpecification* task);
    void dropSubTasks();
    TaskSpecification* runningSubTask() const;

    FileDownloadSpecification fileSpec;
    QNetworkAccessManager* manager;
    Mirrors* mirrors;
    TaskContext context;
    DownloadTaskSpecification* m_transfer = nullptr;
    CheckSignatureTaskSpecification* m_check = nullptr;
    Decision m_decision = Decision::None;
    int m_attempt = 0;
    bool m_abandoned = false;
};
