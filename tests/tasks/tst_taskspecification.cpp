// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/taskspecification.h"
#include "testlib/faketasks.h"
#include "testlib/signalrecorder.h"

#include <QtTest>

namespace {

// Uses every base behaviour; its work does nothing, the test ends it.
class PlainTask : public TaskSpecification
{
    Q_OBJECT
public:
    // The weight becomes parentProgressRange, as construction checks with 0.3.
    PlainTask(QObject* parent, double weight)
        : TaskSpecification(parent, weight)
    {
    }

    using TaskSpecification::errorCancel;
    using TaskSpecification::finish;
    using TaskSpecification::setProgress;
    using TaskSpecification::userCancel;

protected:
    // The work is empty, so after execute the task stays Running until the test calls an ending
    // method.
    void run() override { }
};

// Ends inside its work with the given call, noting the state it ran in.
class EndsAtOnce : public TaskSpecification
{
    Q_OBJECT
public:
    // With end set to Running (or Idle), run makes no call and the task keeps running.
    explicit EndsAtOnce(TaskState end)
        : TaskSpecification(nullptr, 1.0)
        , end(end)
    {
    }

    TaskState end;
    QList<TaskState> runIn;

protected:
    void run() override
    {
        // Recording the state from inside run lets the test see that execute set Running before
        // the work started.
        runIn.append(state());
        if (end == TaskState::Finished)
            finish();
        else if (end == TaskState::ErrorCanceled)
            errorCancel();
        else if (end == TaskState::UserCanceled)
            userCancel();
    }
};

} // namespace

class TestTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void construction();
    void lifecycle_data();
    void lifecycle();
    void executeSetsRunningBeforeTheWork_data();
    void executeSetsRunningBeforeTheWork();
    void otherTaskCancelled_data();
    void otherTaskCancelled();
    void baseTimeTickClearsCounters();
    void baseUserCanceledOnlySetsFlag();
};

void TestTaskSpecification::construction()
{
    QObject owner;
    // The owner is the QObject parent and deletes the task when it goes out of scope.
    auto* task = new PlainTask(&owner, 0.3);
    QCOMPARE(task->parent(), &owner);
    QCOMPARE(task->state(), TaskState::Idle);
    // A new task is Idle with progress 0, its range equal to the weight and no cancel request.
    QCOMPARE(task->progress(), 0.0);
    QCOMPARE(task->parentProgressRange(), 0.3);
    QCOMPARE(task->userCancelRequested(), false);
}

// Each row is a sequence of calls on one task, then its whole signal log and
// the resulting fields. Calls: execute, finish, errorCancel, userCancel, reset,
// userCanceled, progress:<fraction>, range:<weight>.
void TestTaskSpecification::lifecycle_data()
{
    QTest::addColumn<double>("weight");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("expectedLog");
    QTest::addColumn<int>("expectedState");
    QTest::addColumn<double>("expectedProgress");
    QTest::addColumn<bool>("expectedFlag");

    // finish sets progress to the full weight (0.25) and emits it before finished.
    QTest::newRow("finish emits weight then finished")
        << 0.25 << QStringList{"execute", "finish"}
        << QStringList{"t updateProgress 0.25", "t finished"} << int(TaskState::Finished) << 0.25 << false;
    // Progress is the fraction times the weight: 0.5 × 0.4 = 0.2.
    QTest::newRow("setProgress is weighted")
        << 0.4 << QStringList{"execute", "progress:0.5"}
        << QStringList{"t updateProgress 0.2"} << int(TaskState::Running) << 0.2 << false;
    // With weight 0.5: 1.5 gives 0.75, emitted twice, and −1 gives −0.5, which becomes the stored
    // progress.
    QTest::newRow("setProgress neither clamps nor suppresses repeats")
        << 0.5 << QStringList{"execute", "progress:1.5", "progress:1.5", "progress:-1"}
        << QStringList{"t updateProgress 0.75", "t updateProgress 0.75", "t updateProgress -0.5"}
        << int(TaskState::Running) << -0.5 << false;
    QTest::newRow("errorCancel keeps progress")
        << 0.4 << QStringList{"execute", "progress:0.5", "errorCancel"}
        << QStringList{"t updateProgress 0.2", "t canceled"} << int(TaskState::ErrorCanceled) << 0.2 << false;
    QTest::newRow("userCancel keeps progress")
        << 0.4 << QStringList{"execute", "progress:0.5", "userCancel"}
        << QStringList{"t updateProgress 0.2", "t canceled"} << int(TaskState::UserCanceled) << 0.2 << false;
    QTest::newRow("reset after finish")
        << 0.25 << QStringList{"execute", "finish", "reset"}
        << QStringList{"t updateProgress 0.25", "t finished", "t updateProgress 0"} << int(TaskState::Idle) << 0.0
        << false;
    // userCanceled emits nothing; userCancel emits canceled; reset emits progress 0 and clears the
    // flag.
    QTest::newRow("reset clears the cancel request")
        << 1.0 << QStringList{"execute", "userCanceled", "userCancel", "reset"}
        << QStringList{"t canceled", "t updateProgress 0"} << int(TaskState::Idle) << 0.0 << false;
    // The flag stays set through finish, and finish with weight 1 emits 1.
    QTest::newRow("user cancel request survives the end of the task")
        << 1.0 << QStringList{"execute", "userCanceled", "finish"}
        << QStringList{"t updateProgress 1", "t finished"} << int(TaskState::Finished) << 1.0 << true;
    // Changing the range to 0.8 leaves the stored 0.2 as it is and sends no signal.
    QTest::newRow("range change neither recomputes nor emits")
        << 0.4 << QStringList{"execute", "progress:0.5", "range:0.8"}
        << QStringList{"t updateProgress 0.2"} << int(TaskState::Running) << 0.2 << false;
    // With the range now 0.8, 0.5 gives 0.4 and finish gives 0.8.
    QTest::newRow("changed range weights later progress and finish")
        << 0.4 << QStringList{"execute", "range:0.8", "progress:0.5", "finish"}
        << QStringList{"t updateProgress 0.4", "t updateProgress 0.8", "t finished"} << int(TaskState::Finished)
        << 0.8 << false;
    // finish works without execute, and a later errorCancel still emits canceled and overrides the
    // state, keeping progress 0.5.
    QTest::newRow("ending calls are not guarded by state")
        << 0.5 << QStringList{"finish", "errorCancel"}
        << QStringList{"t updateProgress 0.5", "t finished", "t canceled"} << int(TaskState::ErrorCanceled) << 0.5
        << false;
}

void TestTaskSpecification::lifecycle()
{
    QFETCH(double, weight);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, expectedLog);
    QFETCH(int, expectedState);
    QFETCH(double, expectedProgress);
    QFETCH(bool, expectedFlag);

    PlainTask task(nullptr, weight);
    SignalRecorder recorder;
    recorder.watch(&task, "t");

    // Each call name maps to one method; "progress:" is 9 characters and "range:" is 6, which is
    // why the number is read from those offsets.
    for (const QString& call : calls) {
        if (call == "execute")
            task.execute();
        else if (call == "finish")
            task.finish();
        else if (call == "errorCancel")
            task.errorCancel();
        else if (call == "userCancel")
            task.userCancel();
        else if (call == "reset")
            task.reset();
        else if (call == "userCanceled")
            task.userCanceled();
        else if (call.startsWith("progress:"))
            task.setProgress(call.mid(9).toDouble());
        else if (call.startsWith("range:"))
            task.setParentProgressRange(call.mid(6).toDouble());
        else
            QFAIL(qPrintable("unknown call " + call));
    }

    QCOMPARE(recorder.log, expectedLog);
    QCOMPARE(int(task.state()), expectedState);
    // A tolerance is used because products such as 0.4 × 0.5 are not exact in floating point.
    QVERIFY2(qAbs(task.progress() - expectedProgress) < 1e-12,
             qPrintable(QString("progress %1, expected %2").arg(task.progress()).arg(expectedProgress)));
    QCOMPARE(task.userCancelRequested(), expectedFlag);
}

void TestTaskSpecification::executeSetsRunningBeforeTheWork_data()
{
    QTest::addColumn<TaskState>("end");
    QTest::newRow("work goes on") << TaskState::Running;
    QTest::newRow("finishes at once") << TaskState::Finished;
    QTest::newRow("error at once") << TaskState::ErrorCanceled;
    QTest::newRow("user cancel at once") << TaskState::UserCanceled;
}

// A task that ends inside its work keeps that end: Running is set before.
void TestTaskSpecification::executeSetsRunningBeforeTheWork()
{
    QFETCH(TaskState, end);
    EndsAtOnce task(end);
    task.execute();
    QCOMPARE(task.runIn, QList<TaskState>{TaskState::Running});
    QCOMPARE(task.state(), end);
    // After reset a second execute runs the work again, and again in Running.
    task.reset();
    task.execute();
    QCOMPARE(task.runIn.size(), 2);
    QCOMPARE(task.runIn.last(), TaskState::Running);
}

void TestTaskSpecification::otherTaskCancelled_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("otherIsSelf");
    QTest::addColumn<bool>("handled");

    const QList<QPair<TaskState, const char*>> states = {
        {TaskState::Idle, "idle"}, {TaskState::Running, "running"}, {TaskState::Finished, "finished"},
        {TaskState::ErrorCanceled, "error-canceled"}, {TaskState::UserCanceled, "user-canceled"}};
    // Each of the five states gives two rows: a sibling's cancel is handled only by a Running
    // receiver, and a receiver never handles its own.
    for (const auto& s : states) {
        QTest::newRow(qPrintable(QString("%1, sibling").arg(s.second)))
            << int(s.first) << false << (s.first == TaskState::Running);
        QTest::newRow(qPrintable(QString("%1, itself").arg(s.second))) << int(s.first) << true << false;
    }
}

void TestTaskSpecification::otherTaskCancelled()
{
    QFETCH(int, state);
    QFETCH(bool, otherIsSelf);
    QFETCH(bool, handled);

    FakeTask receiver(nullptr, 1.0);
    FakeTask sibling(nullptr, 1.0);
    bringTo(&receiver, TaskState(state));
    // The broadcast arrives through the connection a composite makes.
    connect(&sibling, &TaskSpecification::otherTaskCancelled, &receiver, &FakeTask::onOtherTaskCancelled);
    // The cast gives both branches of the conditional the same pointer type.
    TaskSpecification* canceled = otherIsSelf ? static_cast<TaskSpecification*>(&receiver) : &sibling;
    emit sibling.otherTaskCancelled(canceled);

    const QList<TaskSpecification*> expected = handled ? QList<TaskSpecification*>{canceled} : QList<TaskSpecification*>{};
    QCOMPARE(receiver.otherCancelled, expected);
    // Whether handled or not, the broadcast leaves the receiver's state unchanged.
    QCOMPARE(int(receiver.state()), state);
}

void TestTaskSpecification::baseTimeTickClearsCounters()
{
    PlainTask task(nullptr, 1.0);
    task.execute();
    // The counters start nonzero so that the reset to zero can be seen.
    quint64 done = 11, total = 22, delta = 33;
    bool active = true;
    task.timeTick(done, total, delta, active);
    QCOMPARE(done, quint64(0));
    QCOMPARE(total, quint64(0));
    QCOMPARE(delta, quint64(0));
    QCOMPARE(active, false);
}

void TestTaskSpecification::baseUserCanceledOnlySetsFlag()
{
    PlainTask task(nullptr, 1.0);
    SignalRecorder recorder;
    recorder.watch(&task, "t");
    task.execute();
    // The base userCanceled only sets the flag: the task stays Running and emits no signal.
    task.userCanceled();
    QCOMPARE(task.userCancelRequested(), true);
    QCOMPARE(task.state(), TaskState::Running);
    QCOMPARE(recorder.log, QStringList());
}

QTEST_GUILESS_MAIN(TestTaskSpecification)
#include "tst_taskspecification.moc"
