// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QObject>
#include <QString>

// The numeric values are compared and logged as integers by callers.
enum class TaskState {
    Idle = 0,
    Running = 1,
    Finished = 2,
    ErrorCanceled = 3,
    UserCanceled = 4
};

// Abstract unit of work of an update run. Lives on the event-loop thread and is
// owned by its QObject parent. execute() sets Running and starts run(), which
// ends the task later (or synchronously) with exactly one of finish(),
// errorCancel(), userCancel().
class TaskSpecification : public QObject
{
    Q_OBJECT
public:
    TaskSpecification(QObject* parent, double weight);

    TaskState state() const { return m_state; }
    // The weighted progress: last fraction times parentProgressRange().
    double progress() const { return m_progress; }
    double parentProgressRange() const { return m_parentProgressRange; }
    bool userCancelRequested() const { return m_userCancelRequested; }
    void setParentProgressRange(double range);

    void execute();

public slots:
    // Back to Idle, flag cleared, emits updateProgress(0).
    virtual void reset();
    // Byte counters of the subtree; the caller passes zeroes and false.
    virtual void timeTick(quint64& done, quint64& total, quint64& delta, bool& active);
    // Base only sets userCancelRequested; uninterruptible work runs to its end.
    virtual void userCanceled();
    virtual void handleOtherTaskCancelled(TaskSpecification* other);

signals:
    void finished(TaskSpecification* task);
    void canceled(TaskSpecification* task);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void message(QString message);
    // Carries the canceled task, not the emitter.
    void otherTaskCancelled(TaskSpecification* task);

protected:
    // The work of one execution; the task is Running when it is called.
    virtual void run() = 0;
    void setProgress(double fraction);
    void finish();
    void errorCancel();
    void userCancel();
    // Adds a subtask's timeTick() to a parent's sums; its bytes count only
    // when it knows their total.
    static void addSubTaskTick(TaskSpecification* task, quint64& done, quint64& total, quint64& delta, bool& active);

protected slots:
    // Reacts only while Running and only to another task's cancel.
    void onOtherTaskCancelled(TaskSpecification* other);

private:
    bool m_userCancelRequested;
    double m_parentProgressRange;
    double m_progress;
    TaskState m_state;
};
