// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/composedtaskspecification.h"
#include "tasks/taskspecification.h"

#include <QList>
#include <QString>

// A leaf task driven by the test. run() counts the call; depending on
// onExecute it then waits for the test (Wait) or ends at once, inside
// execute(), the way the fast file operations do.
//
// Reactions to cancels: by default the leaf behaves like uninterruptible work
// (a user cancel only sets the flag, a sibling's cancel is ignored). With
// abortOnUserCancel it ends UserCanceled as soon as userCanceled() reaches it
// while Running, and with abortOnOtherCancel it ends ErrorCanceled when told of a
// sibling's cancel: that is how transfers behave.
//
// The test ends a waiting leaf with finish(), errorCancel(), userCancel() and
// reports progress with setProgress(), all made public here.
class FakeTask : public TaskSpecification
{
    Q_OBJECT
public:
    enum OnExecute {
        Wait,
        FinishAtOnce,
        ErrorCancelAtOnce,
        UserCancelAtOnce
    };

    FakeTask(QObject* parent, double weight, OnExecute onExecute = Wait);

    using TaskSpecification::errorCancel;
    using TaskSpecification::finish;
    using TaskSpecification::onOtherTaskCancelled;
    using TaskSpecification::setProgress;
    using TaskSpecification::userCancel;

    // Figures reported by timeTick() (all zero / false by default).
    void setTickFigures(quint64 done, quint64 total, quint64 delta, bool active);

    OnExecute onExecute;
    bool abortOnUserCancel;
    bool abortOnOtherCancel;

    int executeCount;
    int resetCount;
    int userCanceledCount;
    // Argument of every handleOtherTaskCancelled() call, in order.
    QList<TaskSpecification*> otherCancelled;

public slots:
    void reset() override;
    void timeTick(quint64& done, quint64& total, quint64& delta, bool& active) override;
    void userCanceled() override;
    void handleOtherTaskCancelled(TaskSpecification* other) override;

protected:
    void run() override;

private:
    quint64 m_done;
    quint64 m_total;
    quint64 m_delta;
    bool m_active;
};

// The smallest concrete composite: run() emits an optional start message and
// runs the subtasks added so far. Counts subtasksDone() calls.
class FakeComposite : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FakeComposite(int maxParallel, double weight, QObject* parent, const QString& startMessage = QString());

    // Adds a new FakeTask owned by this composite and returns it.
    FakeTask* addFake(double weight, FakeTask::OnExecute onExecute = FakeTask::Wait);
    using ComposedTaskSpecification::addSubTask;
    using ComposedTaskSpecification::clearSubTasks;

    QString startMessage;
    int subtasksDoneCount;

    // Public: tests end a composite they set up by hand.
    void subtasksDone() override;

protected:
    void run() override;
};

// Delivers the events posted so far, but none posted while doing so: exactly one
// turn of the event loop for queued calls such as a composite's next start.
void eventLoopTurn();
// Deletes every object whose deleteLater() was called.
void flushDeferredDeletes();
// Brings a leaf that belongs to no composite yet into a state through its own
// calls (Idle: none).
void bringTo(FakeTask* task, TaskState state);
// Finished, ErrorCanceled or UserCanceled.
bool ended(const TaskSpecification* task);
// Executes task and spins the event loop until it has ended; false when it has
// not ended within ms.
bool runTask(TaskSpecification* task, int ms = 10000);
