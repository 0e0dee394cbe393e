// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/taskspecification.h"

TaskSpecification::TaskSpecification(QObject* parent, double weight)
    : QObject(parent)
    , m_userCancelRequested(false)
    , m_parentProgressRange(weight)
    , m_progress(0.0)
    , m_state(TaskState::Idle)
{
}

void TaskSpecification::execute()
{
    // Before the work: it may end the task synchronously.
    m_state = TaskState::Running;
    run();
}

void TaskSpecification::setProgress(double fraction)
{
    // Progress is stored already scaled by the weight. A weight of 0.25 at fraction 0.5 emits
    // 0.125.
    m_progress = fraction * m_parentProgressRange;
    emit updateProgress(m_progress);
}

void TaskSpecification::setParentProgressRange(double range)
{
    m_parentProgressRange = range;
}

void TaskSpecification::finish()
{
    m_state = TaskState::Finished;
    // The state changes before the signals, so handlers of updateProgress and finished see
    // Finished. Full progress equals the weight.
    setProgress(1.0);
    emit finished(this);
}

void TaskSpecification::errorCancel()
{
    m_state = TaskState::ErrorCanceled;
    emit canceled(this);
}

void TaskSpecification::userCancel()
{
    m_state = TaskState::UserCanceled;
    emit canceled(this);
}

void TaskSpecification::reset()
{
    // Clears a pending cancel request too, so a reset task runs again from scratch.
    m_userCancelRequested = false;
    m_state = TaskState::Idle;
    setProgress(0.0);
}

void TaskSpecification::timeTick(quint64& done, quint64& total, quint64& delta, bool& active)
{
    // The base task reports nothing measured and not active.
    done = 0;
    total = 0;
    delta = 0;
    active = false;
}

void TaskSpecification::addSubTaskTick(TaskSpecification* task, quint64& done, quint64& total, quint64& delta,
                                       bool& active)
{
    quint64 d = 0, t = 0, s = 0;
    bool a = false;
    task->timeTick(d, t, s, a);
    if (a)
        active = true;
    delta += s;
    // A subtask with total 0 adds its delta and activity but not its done count, so unmeasured
    // work does not skew the done/total ratio.
    if (t != 0) {
        done += d;
        total += t;
    }
}

void TaskSpecification::userCanceled()
{
    // Only records the request; the task acts on it later, as RetryingTaskSpecification does
    // instead of retrying.
    m_userCancelRequested = true;
}

void TaskSpecification::handleOtherTaskCancelled(TaskSpecification*)
{
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification* other)
{
    // The task ignores its own cancel and any cancel that arrives while it is not Running.
    if (other != this && m_state == TaskState::Running)
        handleOtherTaskCancelled(other);
}
