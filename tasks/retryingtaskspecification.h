// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/composedtaskspecification.h"

// A composite that works in attempts, one subtask at a time: makeAttempt()
// builds each attempt's subtasks afresh. A handler of a subtask's signal
// decides that the attempt failed with retry() or giveUp(); the decision takes
// effect only once the attempt's subtasks have all ended, so no work is ever
// dropped while it runs. Without a decision the task ends as its subtasks did.
// A retry ends the task instead when the user asked to cancel or a sibling
// failed meanwhile: starting over would lose that.
class RetryingTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    RetryingTaskSpecification(double weight, QObject* parent);

    // 0 for the first attempt of an execution.
    int attempt() const { return m_attempt; }

public slots:
    // Drops the subtasks; the next execute() starts again with attempt 0.
    void reset() override;
    void handleOtherTaskCancelled(TaskSpecification* other) override;

protected:
    // Adds this attempt's subtasks with addSubTask().
    virtual void makeAttempt() = 0;
    // Another attempt once this one's subtasks have ended.
    void retry();
    // An error end once this one's subtasks have ended.
    void giveUp();

    void run() override;
    void subtasksDone() override;

private:
    enum class Decision { None, Retry, GiveUp };

    void startAttempt();

    Decision m_decision;
    int m_attempt;
    bool m_abandoned;
};
