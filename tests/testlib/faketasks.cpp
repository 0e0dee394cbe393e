// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/faketasks.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTest>

// Counters start at zero and the tick figures at zero and false until setTickFigures().
FakeTask::FakeTask(QObject* parent, double weight, OnExecute onExecute)
    : TaskSpecification(parent, weight)
    , onExecute(onExecute)
    , abortOnUserCancel(false)
    , abortOnOtherCancel(false)
    , executeCount(0)
    , resetCount(0)
    , userCanceledCount(0)
    , m_done(0)
    , m_total(0)
    , m_delta(0)
    , m_active(false)
{
}

void FakeTask::setTickFigures(quint64 done, quint64 total, quint64 delta, bool active)
{
    m_done = done;
    m_total = total;
    m_delta = delta;
    m_active = active;
}

void FakeTask::run()
{
    // Counted before the reaction, so a leaf that ends at once still counts one execution.
    ++executeCount;
    switch (onExecute) {
    case Wait:
        break;
    case FinishAtOnce:
        // The leaf ends inside the same call stack that ran it.
        finish();
        break;
    case ErrorCancelAtOnce:
        errorCancel();
        break;
    case UserCancelAtOnce:
        userCancel();
        break;
    }
}

void FakeTask::reset()
{
    ++resetCount;
    // The base reset still runs; the override only counts.
    TaskSpecification::reset();
}

void FakeTask::timeTick(quint64& done, quint64& total, quint64& delta, bool& active)
{
    done = m_done;
    total = m_total;
    delta = m_delta;
    active = m_active;
}

void FakeTask::userCanceled()
{
    ++userCanceledCount;
    // The base handling runs first; only a Running leaf with abortOnUserCancel then ends itself
    // UserCanceled.
    TaskSpecification::userCanceled();
    if (abortOnUserCancel && state() == TaskState::Running)
        userCancel();
}

void FakeTask::handleOtherTaskCancelled(TaskSpecification* other)
{
    // Recorded whether or not the leaf aborts.
    otherCancelled.append(other);
    if (abortOnOtherCancel)
        errorCancel();
}

FakeComposite::FakeComposite(int maxParallel, double weight, QObject* parent, const QString& startMessage)
    : ComposedTaskSpecification(maxParallel, weight, parent)
    , startMessage(startMessage)
    , subtasksDoneCount(0)
{
}

FakeTask* FakeComposite::addFake(double weight, FakeTask::OnExecute onExecute)
{
    auto* task = new FakeTask(this, weight, onExecute);
    // The composite is both the QObject parent and the holder of the subtask.
    addSubTask(task);
    return task;
}

void FakeComposite::run()
{
    // The start message goes out before any subtask starts.
    if (!startMessage.isEmpty())
        emit message(startMessage);
    executeSubTasks();
}

void FakeComposite::subtasksDone()
{
    ++subtasksDoneCount;
    // Counted, then the base ending runs.
    ComposedTaskSpecification::subtasksDone();
}

void eventLoopTurn()
{
    QCoreApplication::sendPostedEvents();
}

void flushDeferredDeletes()
{
    // Deferred deletes must be named explicitly: the plain sendPostedEvents() in eventLoopTurn()
    // leaves them queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void bringTo(FakeTask* task, TaskState state)
{
    // Running needs only execute(); each end state adds its own call after it.
    if (state == TaskState::Idle)
        return;
    task->execute();
    if (state == TaskState::Finished)
        task->finish();
    else if (state == TaskState::ErrorCanceled)
        task->errorCancel();
    else if (state == TaskState::UserCanceled)
        task->userCancel();
}

bool ended(const TaskSpecification* task)
{
    return task->state() == TaskState::Finished || task->state() == TaskState::ErrorCanceled
        || task->state() == TaskState::UserCanceled;
}

bool runTask(TaskSpecification* task, int ms)
{
    task->execute();
    // qWaitFor spins the event loop while polling ended(); on timeout the task is left as it is.
    return QTest::qWaitFor([task]() { return ended(task); }, ms);
}
