// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/taskspecification.h"

#include <QHash>
#include <QList>

// Abstract task made of an ordered list of subtasks, run in order of addition with
// at most maxParallel at once. Owns its subtasks (QObject children). The start of a
// next subtask is always deferred through the event loop; it carries the number of
// its run, so a start queued before a reset never reaches the next run.
// The first subtask to end canceled in a run is announced to the others
// (otherTaskCancelled), and nothing more is started; a subtask that took a
// user cancel this composite passed down is not, as its siblings get the
// cancel themselves. The end ranks a subtask's error above a user cancel.
//
// Rules for subclasses:
// - run() emits the start message, if any, then builds the subtasks (this
//   composite as their parent, each with its weight), adds them with addSubTask()
//   in the order they must run and calls executeSubTasks().
// - A composite that builds its subtasks on every execution resets itself with
//   clearSubTasksAndReset() and its own fields, not with reset() of this class.
//   One that starts over with fresh subtasks is a RetryingTaskSpecification.
// - reset(), clearSubTasks() and clearSubTasksAndReset() refuse with an assertion
//   (checked in every build) while a subtask's work is outstanding: a dropped
//   subtask would keep writing, and its changes could never be undone. Cancel,
//   wait for the composite to end, then reset.
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ComposedTaskSpecification(int maxParallel, double weight, QObject* parent);
    // Drops the subtasks without the running check: the owner is going away.
    ~ComposedTaskSpecification() override;

    TaskState getStateFromSubTasks() const;
    // The end that subtasks in these states and the two flags call for;
    // Running while undecided.
    static TaskState stateFromSubTasks(const QList<TaskSpecification*>& subTasks, bool userCancelRequested,
                                       bool subtaskCanceled);

    // For a composite that builds its subtasks afresh on every execution
    // (reset through clearSubTasksAndReset()), set before it runs: each subtask
    // that finishes is deleted, its progress and byte counts kept as totals.
    // A list of thousands of files then holds only the ones not done yet;
    // subTasks() no longer lists the finished ones.
    void setDropFinishedSubTasks(bool drop) { m_dropFinished = drop; }
    bool dropsFinishedSubTasks() const { return m_dropFinished; }
    // Subtasks finished and deleted in this run.
    int droppedSubTaskCount() const { return m_dropped.count; }

    // In order of addition.
    const QList<TaskSpecification*>& subTasks() const { return m_subTasks; }
    const QList<TaskSpecification*>& pendingTasks() const { return m_pendingTasks; }
    const QList<TaskSpecification*>& runningTasks() const { return m_runningTasks; }
    int maxParallel() const { return m_maxParallel; }
    // Once per run: a subtask was canceled / subtasksDone() was called.
    bool subtaskCanceled() const { return m_subtaskCanceled; }
    bool subtasksDoneCalled() const { return m_subtasksDoneCalled; }

public slots:
    // Resets every subtask in place for another run. Refused while a subtask runs.
    void reset() override;
    void timeTick(quint64& done, quint64& total, quint64& delta, bool& active) override;
    void userCanceled() override;
    void handleOtherTaskCancelled(TaskSpecification* other) override;

signals:
    // run: the number of the run that queued the start.
    void startNextTask(uint run);

protected:
    // Takes a subtask created with this composite as parent; it becomes pending.
    void addSubTask(TaskSpecification* task);
    // Starts a run of the pending subtasks; both once-only flags start cleared.
    void executeSubTasks();
    // Read when subtasks are started; a change leaves running ones running.
    void setMaxParallel(int maxParallel) { m_maxParallel = maxParallel; }
    // Called at most once per run, when nothing is left running; the base ends the
    // composite according to getStateFromSubTasks().
    virtual void subtasksDone();
    virtual void connectSignals(TaskSpecification* task);
    // Disconnects and deleteLater()s every subtask, then empties the lists.
    // The two once-only flags keep their values. Refused while a subtask runs.
    void clearSubTasks();
    // The reset of a composite that rebuilds its subtasks on every execution:
    // drops the subtasks, clears both once-only flags, ends the current run and
    // calls TaskSpecification::reset().
    void clearSubTasksAndReset();

private slots:
    // Ignores a start queued by an earlier run.
    void onStartNextTask(uint run);
    // The argument is ignored: recomputes the sum of all subtasks' progress and
    // emits it. Subtasks themselves are connected to onSubTaskProgress().
    void onUpdateProgress(qreal doneFrac);
    void onSubTaskFinished(TaskSpecification* task);
    void onSubTaskCanceled(TaskSpecification* task);

private:
    void dropSubTasks();
    // Folds a finished subtask into the totals and deletes it; wasRunning
    // when the composite started it (it is then no longer pending).
    void dropFinishedSubTask(TaskSpecification* task, bool wasRunning);
    // Applies the change of one subtask's progress to the running sum: O(1).
    void onSubTaskProgress(TaskSpecification* task);
    double recomputeProgressSum();

    // The sum of the subtasks' weighted progress is kept up to date from each
    // subtask's last reported value, so an update does not walk all siblings.
    QList<TaskSpecification*> m_subTasks;
    QList<TaskSpecification*> m_pendingTasks;
    QList<TaskSpecification*> m_runningTasks;
    int m_maxParallel;
    bool m_subtaskCanceled;
    bool m_subtasksDoneCalled;
    QHash<TaskSpecification*, double> m_knownProgress;
    double m_progressSum;
    // Number of the current run; a reset or a new execution starts the next.
    uint m_run;
    bool m_dropFinished = false;
    // What the subtasks dropped in this run still count for.
    struct Dropped
    {
        int count = 0;
        double progress = 0.0;
        quint64 done = 0;
        quint64 total = 0;
        // Bytes since the last tick, reported once by the next one.
        quint64 delta = 0;
    } m_dropped;
};
