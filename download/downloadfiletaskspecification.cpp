// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/downloadfiletaskspecification.h"

#include "download/checksignaturetaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/mirrors.h"
#include "release/filehash.h"

#include <QFile>

#include <sys/stat.h>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const FileDownloadSpecification& fileSpec,
                                                             QNetworkAccessManager* manager, Mirrors* mirrors,
                                                             const TaskContext& context, QObject* parent,
                                                             double weight)
    : TaskSpecification(parent, weight)
    , fileSpec(fileSpec)
    , manager(manager)
    , mirrors(mirrors)
    , context(context)
{
}

QString DownloadFileTaskSpecification::localPath() const
{
    return context.tempDir + QLatin1Char('/') + fileSpec.fileName;
}

void DownloadFileTaskSpecification::run()
{
    m_attempt = 0;
    startAttempt();
}

void DownloadFileTaskSpecification::startAttempt()
{
    m_decision = Decision::None;
    const QString path = localPath();
    // Only a continued part needs the read-back check; without one the
    // transfer carries the whole share.
    struct stat st;
    const bool part = ::stat(QFile::encodeName(path).constData(), &st) == 0 && st.st_size > 0;
    const double share = part ? 0.8 : 1.0;
    m_transfer = new DownloadTaskSpecification(manager, mirrors, fileSpec.dir + QLatin1Char('/') + fileSpec.fileName,
                                               path, fileSpec.size, this, share);
    m_transfer->setResumable(true);
    connectSubTask(m_transfer);
    connect(m_transfer, &TaskSpecification::finished, this, &DownloadFileTaskSpecification::onDownloaded);
    // Started at once: the list already waited for its turn in the event loop.
    m_transfer->execute();
}

void DownloadFileTaskSpecification::connectSubTask(TaskSpecification* task)
{
    connect(task, &TaskSpecification::canceled, this, &DownloadFileTaskSpecification::onSubTaskCanceled);
    connect(task, &TaskSpecification::error, this, &TaskSpecification::error);
    connect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(task, &TaskSpecification::updateProgress, this, &DownloadFileTaskSpecification::onSubTaskProgress);
}

void DownloadFileTaskSpecification::onDownloaded()
{
    const QByteArray md5 = m_transfer->streamedMd5();
    if (md5.isEmpty()) {
        // A part was continued, and its bytes never passed this run's hash.
        m_check = new CheckSignatureTaskSpecification(localPath(), fileSpec.md5, false, this,
                                                      1.0 - m_transfer->parentProgressRange());
        connect(m_check, &CheckSignatureTaskSpecification::checkDone, this,
                &DownloadFileTaskSpecification::onSigCheckDone);
        connectSubTask(m_check);
        connect(m_check, &TaskSpecification::finished, this, &DownloadFileTaskSpecification::onCheckFinished);
        m_check->execute();
        return;
    }
    if (!FileHash::md5Matches(md5, fileSpec.md5)) {
        // The same lines as a failed check on the pool.
        emit message(QStringLiteral("Signature check failed for %1").arg(localPath()));
        checkFailed();
    }
    attemptDone();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*)
{
    if (!pass)
        checkFailed();
}

void DownloadFileTaskSpecification::onCheckFinished()
{
    attemptDone();
}

void DownloadFileTaskSpecification::checkFailed()
{
    // Never continued from bytes that failed: the next attempt starts whole.
    QFile::remove(localPath());
    m_decision = Decision::Retry;
    if (m_transfer->resumedFrom() > 0) {
        // The bad bytes may be the part an earlier run left or another mirror
        // sent before it stalled: the mirror that sent the rest keeps its
        // place. Within a run a part only comes from a transfer that broke
        // off and was charged for it, so this cannot go on for ever.
        emit message(
            QStringLiteral("md5 sum for %1 failed after resuming, downloading it whole").arg(fileSpec.fileName));
        return;
    }
    emit message(QStringLiteral("md5 sum for %1 failed, invalidating mirror and retrying").arg(fileSpec.fileName));
    mirrors->removeMirror(m_transfer->servingMirror().name);
}

void DownloadFileTaskSpecification::attemptDone()
{
    if (state() != TaskState::Running)
        return;
    const Decision decision = m_decision;
    m_decision = Decision::None;
    if (decision == Decision::None) {
        finish();
        return;
    }
    // Starting over would lose a sibling's failure or the user's cancel.
    if (m_abandoned) {
        errorCancel();
        return;
    }
    if (userCancelRequested()) {
        userCancel();
        return;
    }
    dropSubTasks();
    setProgress(0.0);
    ++m_attempt;
    startAttempt();
}

void DownloadFileTaskSpecification::onSubTaskCanceled(TaskSpecification* task)
{
    // A transfer's or check's own cancel ends the task for good.
    m_decision = Decision::None;
    if (state() != TaskState::Running)
        return;
    if (task->state() == TaskState::UserCanceled)
        userCancel();
    else
        errorCancel();
}

void DownloadFileTaskSpecification::onSubTaskProgress()
{
    double sum = 0.0;
    if (m_transfer)
        sum += m_transfer->progress();
    if (m_check)
        sum += m_check->progress();
    setProgress(sum);
}

TaskSpecification* DownloadFileTaskSpecification::runningSubTask() const
{
    if (m_check && m_check->state() == TaskState::Running)
        return m_check;
    if (m_transfer && m_transfer->state() == TaskState::Running)
        return m_transfer;
    return nullptr;
}

void DownloadFileTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    if (state() != TaskState::Running)
        return;
    if (TaskSpecification* task = runningSubTask())
        task->userCanceled();
}

void DownloadFileTaskSpecification::handleOtherTaskCancelled(TaskSpecification* other)
{
    m_abandoned = true;
    TaskSpecification* task = runningSubTask();
    if (task && task != other)
        task->handleOtherTaskCancelled(other);
}

void DownloadFileTaskSpecification::timeTick(quint64& done, quint64& total, quint64& delta, bool& active)
{
    active = false;
    for (TaskSpecification* task : { static_cast<TaskSpecification*>(m_transfer), static_cast<TaskSpecification*>(m_check) }) {
        if (task)
            addSubTaskTick(task, done, total, delta, active);
    }
}

void DownloadFileTaskSpecification::dropSubTasks()
{
    for (TaskSpecification* task : { static_cast<TaskSpecification*>(m_transfer), static_cast<TaskSpecification*>(m_check) }) {
        if (!task)
            continue;
        disconnect(task, nullptr, this, nullptr);
        task->deleteLater();
    }
    m_transfer = nullptr;
    m_check = nullptr;
}

void DownloadFileTaskSpecification::reset()
{
    Q_ASSERT_X(!runningSubTask(), "DownloadFileTaskSpecification::reset",
               "the transfer or check is still running: cancel and let the task end first");
    m_decision = Decision::None;
    m_attempt = 0;
    m_abandoned = false;
    dropSubTasks();
    TaskSpecification::reset();
}
