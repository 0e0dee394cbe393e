// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/composedtaskspecification.h"

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, double weight, QObject* parent)
    : TaskSpecification(parent, weight)
    , m_maxParallel(maxParallel)
    , m_subtaskCanceled(false)
    , m_subtasksDoneCalled(false)
    , m_progressSum(0.0)
    , m_run(0)
{
    connect(this, &ComposedTaskSpecification::startNextTask, this, &ComposedTaskSpecification::onStartNextTask,
            Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    // QObject's destructor drops this composite's connections, both ways and
    // in one pass, and then deletes the subtasks at once. A disconnect per
    // subtask would search all of this composite's connections each time,
    // and a deleteLater() each the whole event queue: both quadratic in a
    // list of thousands of files.
}

void ComposedTaskSpecification::addSubTask(TaskSpecification* task)
{
    m_subTasks.append(task);
    m_pendingTasks.append(task);
    m_knownProgress.insert(task, task->progress());
    m_progressSum += task->progress();
    connectSignals(task);
    setProgress(m_progressSum);
}

void ComposedTaskSpecification::connectSignals(TaskSpecification* task)
{
    connect(task, &TaskSpecification::finished, this, &ComposedTaskSpecification::onSubTaskFinished);
    connect(task, &TaskSpecification::canceled, this, &ComposedTaskSpecification::onSubTaskCanceled);
    connect(task, &TaskSpecification::error, this, &TaskSpecification::error);
    // The subtask travels with the connection: sender() would walk every
    // connection made to this composite, an O(n) cost on every update.
    connect(task, &TaskSpecification::updateProgress, this, [this, task](qreal) { onSubTaskProgress(task); });
    connect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(this, &TaskSpecification::otherTaskCancelled, task, &ComposedTaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::executeSubTasks()
{
    ++m_run;
    m_subtaskCanceled = false;
    m_subtasksDoneCalled = false;
    const int n = qMin(int(m_pendingTasks.size()), m_maxParallel);
    if (n == 0) {
        subtasksDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask(m_run);
}

void ComposedTaskSpecification::onStartNextTask(uint run)
{
    if (run != m_run)
        return;
    if (m_pendingTasks.isEmpty() || m_subtaskCanceled || userCancelRequested()) {
        if (m_runningTasks.isEmpty() && !m_subtasksDoneCalled) {
            m_subtasksDoneCalled = true;
            subtasksDone();
        }
        return;
    }
    TaskSpecification* task = m_pendingTasks.takeFirst();
    m_runningTasks.append(task);
    task->execute();
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification* task)
{
    const bool wasRunning = m_runningTasks.removeOne(task);
    if (m_dropFinished && task->state() == TaskState::Finished)
        dropFinishedSubTask(task, wasRunning);
    emit startNextTask(m_run);
}

void ComposedTaskSpecification::dropFinishedSubTask(TaskSpecification* task, bool wasRunning)
{
    quint64 done = 0, total = 0, delta = 0;
    bool active = false;
    task->timeTick(done, total, delta, active);
    if (total != 0) {
        m_dropped.done += done;
        m_dropped.total += total;
    }
    m_dropped.delta += delta;
    m_dropped.progress += m_knownProgress.take(task);
    ++m_dropped.count;
    // Finished subtasks sit at the front: the search ends early.
    m_subTasks.removeOne(task);
    // A task started from the list left it then: searching the thousands
    // still waiting for each file done would be quadratic.
    if (!wasRunning)
        m_pendingTasks.removeOne(task);
    disconnect(task, nullptr, this, nullptr);
    // The other way needs no disconnect: a finished task ignores another's
    // cancel, and its deletion unlinks it at once, where a disconnect here
    // would search all of this composite's connections per dropped file.
    // It is still emitting the signal that brought it here.
    task->deleteLater();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification* task)
{
    m_runningTasks.removeOne(task);
    // While the user's cancel is being passed down, a subtask that took it is
    // no failure of its siblings: told of it first, a transfer would end as
    // for an error and the run would fail instead of being canceled. Each of
    // them gets the user's cancel itself.
    const bool tookUserCancel = userCancelRequested() && task->state() == TaskState::UserCanceled;
    if (!m_subtaskCanceled) {
        m_subtaskCanceled = true;
        if (!tookUserCancel)
            emit otherTaskCancelled(task);
    }
    if (m_runningTasks.isEmpty() && !m_subtasksDoneCalled) {
        m_subtasksDoneCalled = true;
        subtasksDone();
    }
}

TaskState ComposedTaskSpecification::getStateFromSubTasks() const
{
    return stateFromSubTasks(m_subTasks, userCancelRequested(), m_subtaskCanceled);
}

TaskState ComposedTaskSpecification::stateFromSubTasks(const QList<TaskSpecification*>& subTasks,
                                                       bool userCancelRequested, bool subtaskCanceled)
{
    bool someUserCanceled = false;
    bool allFinished = true;
    for (TaskSpecification* task : subTasks) {
        if (task->state() == TaskState::ErrorCanceled)
            return TaskState::ErrorCanceled;
        if (task->state() == TaskState::UserCanceled)
            someUserCanceled = true;
        if (task->state() != TaskState::Finished)
            allFinished = false;
    }
    if (someUserCanceled)
        return TaskState::UserCanceled;
    if (allFinished)
        return TaskState::Finished;
    if (userCancelRequested)
        return TaskState::UserCanceled;
    if (subtaskCanceled)
        return TaskState::ErrorCanceled;
    return TaskState::Running;
}

void ComposedTaskSpecification::subtasksDone()
{
    switch (getStateFromSubTasks()) {
    case TaskState::Finished:
        finish();
        break;
    case TaskState::UserCanceled:
        userCancel();
        break;
    default:
        errorCancel();
        break;
    }
}

void ComposedTaskSpecification::onUpdateProgress(qreal)
{
    m_progressSum = recomputeProgressSum();
    setProgress(m_progressSum);
}

void ComposedTaskSpecification::onSubTaskProgress(TaskSpecification* task)
{
    auto known = m_knownProgress.find(task);
    if (known == m_knownProgress.end()) {
        onUpdateProgress(0);
        return;
    }
    m_progressSum += task->progress() - known.value();
    known.value() = task->progress();
    setProgress(m_progressSum);
}

double ComposedTaskSpecification::recomputeProgressSum()
{
    double sum = m_dropped.progress;
    m_knownProgress.clear();
    for (TaskSpecification* task : m_subTasks) {
        m_knownProgress.insert(task, task->progress());
        sum += task->progress();
    }
    return sum;
}

void ComposedTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    if (state() != TaskState::Running)
        return;
    // A copy: a subtask that finishes meanwhile may be dropped from the list.
    const QList<TaskSpecification*> tasks = m_subTasks;
    for (TaskSpecification* task : tasks)
        task->userCanceled();
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification* other)
{
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::reset()
{
    Q_ASSERT_X(m_runningTasks.isEmpty(), "ComposedTaskSpecification::reset",
               "a subtask is still running: cancel and let the composite end first");
    Q_ASSERT_X(m_dropped.count == 0, "ComposedTaskSpecification::reset",
               "finished subtasks were dropped: rebuild them with clearSubTasksAndReset()");
    ++m_run;
    for (TaskSpecification* task : m_subTasks)
        task->reset();
    m_pendingTasks = m_subTasks;
    m_runningTasks.clear();
    m_subtaskCanceled = false;
    m_subtasksDoneCalled = false;
    // Starts the next run from an exact sum rather than the accumulated one.
    m_progressSum = recomputeProgressSum();
    TaskSpecification::reset();
}

void ComposedTaskSpecification::timeTick(quint64& done, quint64& total, quint64& delta, bool& active)
{
    active = false;
    done += m_dropped.done;
    total += m_dropped.total;
    delta += m_dropped.delta;
    m_dropped.delta = 0;
    const QList<TaskSpecification*> tasks = m_subTasks;
    for (TaskSpecification* task : tasks)
        addSubTaskTick(task, done, total, delta, active);
}

void ComposedTaskSpecification::clearSubTasks()
{
    Q_ASSERT_X(m_runningTasks.isEmpty(), "ComposedTaskSpecification::clearSubTasks",
               "a subtask is still running: cancel and let the composite end first");
    dropSubTasks();
}

void ComposedTaskSpecification::clearSubTasksAndReset()
{
    Q_ASSERT_X(m_runningTasks.isEmpty(), "ComposedTaskSpecification::clearSubTasksAndReset",
               "a subtask is still running: cancel and let the composite end first");
    dropSubTasks();
    m_subtaskCanceled = false;
    m_subtasksDoneCalled = false;
    TaskSpecification::reset();
}

void ComposedTaskSpecification::dropSubTasks()
{
    for (TaskSpecification* task : m_subTasks) {
        disconnect(task, nullptr, this, nullptr);
        disconnect(this, nullptr, task, nullptr);
        task->deleteLater();
    }
    // A start still queued would pick from subtasks that are gone.
    ++m_run;
    m_subTasks.clear();
    m_pendingTasks.clear();
    m_runningTasks.clear();
    m_knownProgress.clear();
    m_progressSum = 0.0;
    m_dropped = Dropped();
}
