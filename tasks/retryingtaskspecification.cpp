// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/retryingtaskspecification.h"

RetryingTaskSpecification::RetryingTaskSpecification(double weight, QObject* parent)
    : ComposedTaskSpecification(1, weight, parent)
    , m_decision(Decision::None)
    , m_attempt(0)
    , m_abandoned(false)
{
}

void RetryingTaskSpecification::run()
{
    // Each execution counts its attempts from 0.
    m_attempt = 0;
    startAttempt();
}

void RetryingTaskSpecification::startAttempt()
{
    // Clearing the decision before makeAttempt stops a decision from the previous attempt from
    // carrying over. makeAttempt must add the subtasks before executeSubTasks runs them.
    m_decision = Decision::None;
    makeAttempt();
    executeSubTasks();
}

void RetryingTaskSpecification::retry()
{
    // A retry never replaces a giveUp made in the same attempt, so giveUp wins.
    if (m_decision == Decision::None)
        m_decision = Decision::Retry;
}

void RetryingTaskSpecification::giveUp()
{
    m_decision = Decision::GiveUp;
}

void RetryingTaskSpecification::subtasksDone()
{
    const Decision decision = m_decision;
    m_decision = Decision::None;
    // A subtask's own cancel ends the attempt for good.
    if (decision == Decision::None || subtaskCanceled()) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    // m_abandoned, set when a sibling cancels, turns a pending retry into an error end.
    if (decision == Decision::GiveUp || m_abandoned) {
        errorCancel();
        return;
    }
    if (userCancelRequested()) {
        userCancel();
        return;
    }
    // Before the next attempt, the old subtasks are dropped and progress is reset. The first retry
    // makes attempt() return 1.
    clearSubTasks();
    setProgress(0.0);
    ++m_attempt;
    startAttempt();
}

void RetryingTaskSpecification::handleOtherTaskCancelled(TaskSpecification* other)
{
    m_abandoned = true;
    ComposedTaskSpecification::handleOtherTaskCancelled(other);
}

void RetryingTaskSpecification::reset()
{
    m_decision = Decision::None;
    m_attempt = 0;
    m_abandoned = false;
    clearSubTasksAndReset();
}
