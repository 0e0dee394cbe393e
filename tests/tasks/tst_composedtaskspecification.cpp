// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/composedtaskspecification.h"
#include "tasks/retryingtaskspecification.h"
#include "testlib/assertionchild.h"
#include "testlib/faketasks.h"
#include "testlib/signalrecorder.h"

#include <QPointer>
#include <QtTest>

#include <random>

namespace {

// Turns the letters used in the data rows into states; any other letter stops the run through
// qFatal.
TaskState stateFromLetter(QChar c)
{
    switch (c.toLatin1()) {
    case 'I': return TaskState::Idle;
    case 'R': return TaskState::Running;
    case 'F': return TaskState::Finished;
    case 'E': return TaskState::ErrorCanceled;
    case 'U': return TaskState::UserCanceled;
    }
    qFatal("bad state letter");
    return TaskState::Idle;
}

// Indexes "IRFEU" by the enum value. It needs Idle, Running, Finished, ErrorCanceled and
// UserCanceled to be 0 to 4 in that order, matching the letters stateFromLetter reads.
QChar letterFromState(TaskState s)
{
    return QLatin1Char("IRFEU"[int(s)]);
}

// A composite "C" whose subtasks are named a, b, c, ... Subtasks are watched
// before they are added so that their own lines precede the composite's reaction.
struct Tree
{
    // The composite has no parent and is deleted by the destructor; the leaves are created with it
    // as their QObject parent, so they go with it.
    Tree(int maxParallel, double weight = 1.0)
        : composite(new FakeComposite(maxParallel, weight, nullptr))
    {
        recorder.watch(composite, "C");
    }
    ~Tree() { delete composite; }

    // Names the leaf by its position, so the third added is c. leaf() maps the letter back, and
    // QList::value gives nullptr for a letter with no leaf.
    FakeTask* add(double weight, FakeTask::OnExecute onExecute = FakeTask::Wait)
    {
        auto* task = new FakeTask(composite, weight, onExecute);
        recorder.watch(task, QString(QLatin1Char('a' + leaves.size())));
        leaves.append(task);
        composite->addSubTask(task);
        return task;
    }
    FakeTask* leaf(const QString& name) const { return leaves.value(name.at(0).toLatin1() - 'a'); }
    // One letter per leaf in order of addition, e.g. FUI for finished, user-canceled, idle.
    QString states() const
    {
        QString s;
        for (FakeTask* t : leaves)
            s += letterFromState(t->state());
        return s;
    }
    // Total executions over all leaves, used to see how many were started.
    int executed() const
    {
        int n = 0;
        for (FakeTask* t : leaves)
            n += t->executeCount;
        return n;
    }

    FakeComposite* composite;
    QList<FakeTask*> leaves;
    SignalRecorder recorder;
};

// Signal names that close a task's run, plus the composite's relay of a subtask's cancel; used to
// filter logs down to outcomes.
const QStringList endings = {"finished", "canceled", "otherTaskCancelled"};

// Builds a fetch and a check subtask for every attempt, as a step does whose
// download may turn out bad. The check's message decides the attempt: "retry"
// or "give up".
class RetryingStep : public RetryingTaskSpecification
{
    Q_OBJECT
public:
    // Weight 0.5 and no parent; each attempt's fetch and check get weights 0.8 and 0.2.
    RetryingStep()
        : RetryingTaskSpecification(0.5, nullptr)
    {
    }

    FakeTask* fetch = nullptr;
    FakeTask* check = nullptr;
    int builds = 0;
    int subtasksDoneCount = 0;

    using TaskSpecification::onOtherTaskCancelled;

public slots:
    // Clears the pointers so they never point at an earlier attempt's subtasks.
    void reset() override
    {
        RetryingTaskSpecification::reset();
        fetch = check = nullptr;
    }

protected:
    // Called once per attempt, and builds counts the calls. The check's message handler is
    // connected before addSubTask. Any text other than retry or give up leaves the outcome to the
    // attempt's normal end.
    void makeAttempt() override
    {
        ++builds;
        fetch = new FakeTask(this, 0.8);
        addSubTask(fetch);
        check = new FakeTask(this, 0.2);
        connect(check, &TaskSpecification::message, this, [this](const QString& text) {
            if (text == QLatin1String("retry"))
                retry();
            else if (text == QLatin1String("give up"))
                giveUp();
        });
        addSubTask(check);
    }
    // Counts how often the base learns that all subtasks have ended, then passes it on.
    void subtasksDone() override
    {
        ++subtasksDoneCount;
        RetryingTaskSpecification::subtasksDone();
    }
};

} // namespace

class TestComposedTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void emptyCompositeFinishesInsideExecute();
    void boundedParallelStart_data();
    void boundedParallelStart();
    void synchronousEndDoesNotStartNextInSameCall();
    void cancelMatrix_data();
    void cancelMatrix();
    void sidewaysCancelReachesEveryRunningLeafOnce();
    void outcomeFromSubTasks_data();
    void outcomeFromSubTasks();
    void userCanceledOnIdleCompositeOnlySetsFlag();
    void forwardsTextsUnchanged();
    void addSubTaskEmitsWeightedSum_data();
    void addSubTaskEmitsWeightedSum();
    void progressClimbsTheTree();
    void runningSumMatchesPlainSum();
    void timeTickSums_data();
    void timeTickSums();
    void resetAfterCanceledRun();
    void dropsFinishedSubTasks_data();
    void dropsFinishedSubTasks();
    void clearSubTasksDisconnectsAndDeletesLater();
    void endsOncePerRun_data();
    void endsOncePerRun();
    void retryAfterTheAttemptEnds();
    void attemptDecisions_data();
    void attemptDecisions();
    void refusedWhileWorkIsOutstanding_data();
    void refusedWhileWorkIsOutstanding();
};

// With no subtasks, execute() itself emits the full weight 0.5 and finished. A later turn must not
// call subtasksDone() a second time.
void TestComposedTaskSpecification::emptyCompositeFinishesInsideExecute()
{
    Tree tree(2, 0.5);
    tree.composite->execute();
    QCOMPARE(tree.recorder.log, (QStringList{"C updateProgress 0.5", "C finished"}));
    QCOMPARE(tree.composite->state(), TaskState::Finished);
    QCOMPARE(tree.composite->subtasksDoneCount, 1);
    eventLoopTurn();
    QCOMPARE(tree.composite->subtasksDoneCount, 1);
}

void TestComposedTaskSpecification::boundedParallelStart_data()
{
    QTest::addColumn<int>("maxParallel");
    QTest::addColumn<int>("count");
    // Bounds below, equal to and above the subtask count.
    QTest::newRow("one at a time") << 1 << 3;
    QTest::newRow("two of five") << 2 << 5;
    QTest::newRow("bound equals count") << 3 << 3;
    QTest::newRow("bound above count") << 6 << 4;
}

// Each finish frees one slot, which is refilled one event-loop turn later, in
// order of addition; the composite ends in the turn after the last finish.
void TestComposedTaskSpecification::boundedParallelStart()
{
    QFETCH(int, maxParallel);
    QFETCH(int, count);

    Tree tree(maxParallel);
    for (int i = 0; i < count; ++i)
        tree.add(1.0 / count);

    // execute() only queues the start. Nothing runs until the first turn, which starts min(count,
    // maxParallel) subtasks; for two of five that is a and b.
    tree.composite->execute();
    QCOMPARE(tree.composite->state(), TaskState::Running);
    QCOMPARE(tree.executed(), 0);
    eventLoopTurn();
    int started = qMin(count, maxParallel);
    QCOMPARE(tree.executed(), started);
    QCOMPARE(tree.composite->runningTasks().size(), started);

    for (int next = 0; next < count; ++next) {
        FakeTask* task = tree.leaves.at(next);
        QCOMPARE(task->state(), TaskState::Running);
        // finish() frees a slot without refilling it in the same call. The next turn starts the
        // next pending subtask: with two of five, finishing a starts c and executed goes from 2 to
        // 3.
        task->finish();
        QCOMPARE(tree.executed(), started);
        eventLoopTurn();
        if (started < count)
            ++started;
        QCOMPARE(tree.executed(), started);
        QVERIFY(tree.composite->runningTasks().size() <= maxParallel);
        for (int i = started; i < count; ++i)
            QCOMPARE(tree.leaves.at(i)->executeCount, 0);
    }
    // The turn after the last finish ends the composite once, at its full weight 1.0.
    QCOMPARE(tree.composite->state(), TaskState::Finished);
    QCOMPARE(tree.composite->subtasksDoneCount, 1);
    QCOMPARE(tree.composite->progress(), 1.0);
}

void TestComposedTaskSpecification::synchronousEndDoesNotStartNextInSameCall()
{
    // Each leaf finishes inside its own execute(). With bound 1 this gives one end per turn, and
    // the composite ends one turn after c, not chained within a single call.
    Tree tree(1);
    for (int i = 0; i < 3; ++i)
        tree.add(1.0 / 3, FakeTask::FinishAtOnce);
    tree.composite->execute();

    QStringList perTurn;
    for (int turn = 0; turn < 5; ++turn) {
        tree.recorder.clear();
        eventLoopTurn();
        perTurn.append(tree.recorder.lines(endings).join(", "));
    }
    QCOMPARE(perTurn, (QStringList{"a finished", "b finished", "c finished", "C finished", ""}));
    QCOMPARE(tree.composite->subtasksDoneCount, 1);
}

// kinds: W waits for the test, U cannot be interrupted (same as W, named for the
// reader), T behaves like a transfer (aborts on a user or a sibling cancel),
// X ends with an error inside its execute().
// actions: turn, userCanceled (on the composite), finish:x, error:x, user:x.
void TestComposedTaskSpecification::cancelMatrix_data()
{
    QTest::addColumn<int>("maxParallel");
    QTest::addColumn<QString>("kinds");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("expectedLog");
    QTest::addColumn<QString>("expectedStates");
    QTest::addColumn<int>("expectedState");

    // Each transfer takes the user's cancel itself: the first one's is not
    // announced to the second as a failure.
    QTest::newRow("user cancel of two transfers")
        << 2 << "TTW" << QStringList{"turn", "userCanceled"}
        << QStringList{"a canceled", "b canceled", "C canceled"}
        << "UUI" << int(TaskState::UserCanceled);
    // a aborts on the cancel; b cannot and finishes afterwards. The composite still ends
    // UserCanceled, and c never starts.
    QTest::newRow("user cancel of a transfer beside an uninterruptible subtask")
        << 2 << "TUW" << QStringList{"turn", "userCanceled", "finish:b", "turn"}
        << QStringList{"a canceled", "b finished", "C canceled"} << "UFI" << int(TaskState::UserCanceled);
    // After a user cancel, a's error still decides the end: the error outranks the user's cancel.
    QTest::newRow("an error while the user cancel runs is still an error")
        << 2 << "UU" << QStringList{"turn", "userCanceled", "error:a", "finish:b", "turn"}
        << QStringList{"a canceled", "C otherTaskCancelled a", "b finished", "C canceled"} << "EF"
        << int(TaskState::ErrorCanceled);
    // With bound 1 only a ran. Its finish after the cancel ends the composite in the next turn,
    // leaving b and c idle.
    QTest::newRow("uninterruptible subtask finishes after the cancel, others pending")
        << 1 << "UWW" << QStringList{"turn", "userCanceled", "finish:a", "turn"}
        << QStringList{"a finished", "C canceled"} << "FII" << int(TaskState::UserCanceled);
    // The cancel arrives while the last subtask runs. Once it finishes, every subtask is finished,
    // and that outranks the user flag.
    QTest::newRow("last subtask finishes despite the cancel")
        << 1 << "WU" << QStringList{"turn", "finish:a", "turn", "userCanceled", "finish:b", "turn"}
        << QStringList{"a finished", "b finished", "C finished"} << "FF" << int(TaskState::Finished);
    QTest::newRow("two uninterruptible subtasks both finish despite the cancel")
        << 2 << "UU" << QStringList{"turn", "userCanceled", "finish:b", "turn", "finish:a", "turn"}
        << QStringList{"b finished", "a finished", "C finished"} << "FF" << int(TaskState::Finished);
    // The error is relayed as otherTaskCancelled through the composite. The uninterruptible b and
    // c finish, d is never started, and the end comes only after the last running sibling.
    QTest::newRow("sibling error, last running sibling finishes")
        << 3 << "UUUW" << QStringList{"turn", "error:a", "finish:b", "turn", "finish:c", "turn"}
        << QStringList{"a canceled", "C otherTaskCancelled a", "b finished", "c finished", "C canceled"}
        << "EFFI" << int(TaskState::ErrorCanceled);
    QTest::newRow("sibling error, last running sibling cancels too")
        << 3 << "UUUW" << QStringList{"turn", "error:a", "finish:b", "turn", "user:c"}
        << QStringList{"a canceled", "C otherTaskCancelled a", "b finished", "c canceled", "C canceled"}
        << "EFUI" << int(TaskState::ErrorCanceled);
    // A subtask's own user cancel is relayed like an error, but it makes the composite end
    // UserCanceled.
    QTest::newRow("a user-canceled subtask cancels the composite by user")
        << 2 << "WWW" << QStringList{"turn", "user:b", "finish:a", "turn"}
        << QStringList{"b canceled", "C otherTaskCancelled b", "a finished", "C canceled"}
        << "FUI" << int(TaskState::UserCanceled);
    // b's error is relayed to a, which aborts because it reacts to a sibling's cancel. a ends
    // ErrorCanceled and c never starts.
    QTest::newRow("transfer error cancels its running sibling transfer")
        << 2 << "TTT" << QStringList{"turn", "error:b"}
        << QStringList{"b canceled", "C otherTaskCancelled b", "a canceled", "C canceled"}
        << "EEI" << int(TaskState::ErrorCanceled);
    // X fails inside its execute() during the first turn, and the composite ends within that same
    // turn; b never starts.
    QTest::newRow("error inside execute ends the composite in the same turn")
        << 1 << "XW" << QStringList{"turn"}
        << QStringList{"a canceled", "C otherTaskCancelled a", "C canceled"} << "EI" << int(TaskState::ErrorCanceled);
}

void TestComposedTaskSpecification::cancelMatrix()
{
    QFETCH(int, maxParallel);
    QFETCH(QString, kinds);
    QFETCH(QStringList, actions);
    QFETCH(QStringList, expectedLog);
    QFETCH(QString, expectedStates);
    QFETCH(int, expectedState);

    Tree tree(maxParallel);
    // Builds the tree from kinds, executes it, replays the actions in order, then checks ends,
    // leaf states and counters.
    for (QChar kind : kinds) {
        FakeTask* task = tree.add(1.0 / kinds.size());
        // T sets both abort flags; U and W keep them false; X changes only what execute() does.
        task->abortOnUserCancel = task->abortOnOtherCancel = (kind == QLatin1Char('T'));
        if (kind == QLatin1Char('X'))
            task->onExecute = FakeTask::ErrorCancelAtOnce;
    }
    tree.composite->execute();

    bool userCanceled = false;
    // Each leaf action first checks that the named leaf is running, so a row naming an idle or
    // ended leaf fails at once.
    for (const QString& action : actions) {
        if (action == "turn") {
            eventLoopTurn();
        } else if (action == "userCanceled") {
            tree.composite->userCanceled();
            userCanceled = true;
        } else {
            FakeTask* task = tree.leaf(action.section(':', 1));
            QVERIFY2(task && task->state() == TaskState::Running, qPrintable(action));
            const QString what = action.section(':', 0, 0);
            if (what == "finish")
                task->finish();
            else if (what == "error")
                task->errorCancel();
            else
                task->userCancel();
        }
    }
    // Nothing more may happen later.
    for (int i = 0; i < 3; ++i)
        eventLoopTurn();

    QCOMPARE(tree.recorder.lines(endings), expectedLog);
    QCOMPARE(tree.states(), expectedStates);
    QCOMPARE(int(tree.composite->state()), expectedState);
    // subtasksDone() runs exactly once when the composite has ended and never while it still runs.
    // Each leaf was executed once unless it stayed idle.
    const bool ended = expectedState != int(TaskState::Running);
    QCOMPARE(tree.composite->subtasksDoneCount, ended ? 1 : 0);
    for (FakeTask* task : tree.leaves) {
        QCOMPARE(task->executeCount, task->state() == TaskState::Idle ? 0 : 1);
        // A user cancel reaches every subtask once, pending and ended ones too.
        QCOMPARE(task->userCanceledCount, userCanceled ? 1 : 0);
        QCOMPARE(task->userCancelRequested(), userCanceled);
    }
}

// R runs a, X and Y; X runs x0 (already finished), x1, x2 and has x3 pending;
// Y runs y1 and has y2 pending. When a fails, every running leaf below R hears
// of it exactly once, naming a; idle, ended and the failed task hear nothing.
void TestComposedTaskSpecification::sidewaysCancelReachesEveryRunningLeafOnce()
{
    // Bounds: R runs three at once, X three and Y one, so x3 and y2 are still pending when a
    // fails.
    FakeComposite root(3, 1.0, nullptr);
    auto* a = root.addFake(0.2);
    auto* x = new FakeComposite(3, 0.4, &root);
    root.addSubTask(x);
    auto* y = new FakeComposite(1, 0.4, &root);
    root.addSubTask(y);
    auto* x0 = x->addFake(0.25, FakeTask::FinishAtOnce);
    auto* x1 = x->addFake(0.25);
    auto* x2 = x->addFake(0.25);
    auto* x3 = x->addFake(0.25);
    auto* y1 = y->addFake(0.5);
    auto* y2 = y->addFake(0.5);

    root.execute();
    eventLoopTurn(); // root starts a, x, y; x and y queue their starts
    eventLoopTurn(); // x starts x0 (ends at once), x1, x2; y starts y1
    QCOMPARE(x0->state(), TaskState::Finished);
    QCOMPARE(x1->state(), TaskState::Running);
    QCOMPARE(x2->state(), TaskState::Running);
    QCOMPARE(y1->state(), TaskState::Running);

    // a's error is relayed down through X and Y. The checks below record which leaves heard of it,
    // and from whom.
    a->errorCancel();

    const QList<TaskSpecification*> once{a};
    const QList<TaskSpecification*> none;
    QCOMPARE(a->otherCancelled, none);
    QCOMPARE(x0->otherCancelled, none);
    QCOMPARE(x1->otherCancelled, once);
    QCOMPARE(x2->otherCancelled, once);
    QCOMPARE(x3->otherCancelled, none);
    QCOMPARE(y1->otherCancelled, once);
    QCOMPARE(y2->otherCancelled, none);

    // Only R saw a cancel of its own: x and y run everything to the end, and R,
    // having started nothing after the cancel, ends with the error of a.
    x1->finish();
    x2->finish();
    y1->finish();
    // The turns after x1, x2 and y1 finish give X and Y the chance to start x3 and y2, which are
    // then finished in turn.
    for (int i = 0; i < 6; ++i)
        eventLoopTurn();
    y2->finish();
    x3->finish();
    for (int i = 0; i < 3; ++i)
        eventLoopTurn();
    QCOMPARE(x->state(), TaskState::Finished);
    QCOMPARE(y->state(), TaskState::Finished);
    // R's end is decided from its subtasks: X and Y finished but a failed, so R ends
    // ErrorCanceled.
    QCOMPARE(root.state(), TaskState::ErrorCanceled);
    QCOMPARE(root.subtasksDoneCount, 1);
}

// subtaskCanceled stands for the flag a subtask's cancel sets; endState is the state after
// subtasksDone().
void TestComposedTaskSpecification::outcomeFromSubTasks_data()
{
    QTest::addColumn<QString>("states");
    QTest::addColumn<bool>("userCancelRequested");
    QTest::addColumn<bool>("subtaskCanceled");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("endState");

    // Precedence read off the rows: all finished, or no subtasks, wins over both flags. Any
    // ErrorCanceled subtask gives ErrorCanceled. A user-canceled subtask or the user flag gives
    // UserCanceled. The cancel flag alone gives ErrorCanceled. Otherwise the outcome is Running,
    // which subtasksDone() turns into ErrorCanceled.
    QTest::newRow("no subtasks") << "" << false << false << int(TaskState::Finished) << int(TaskState::Finished);
    QTest::newRow("all finished") << "FF" << false << false << int(TaskState::Finished) << int(TaskState::Finished);
    QTest::newRow("all finished beats the user flag") << "FF" << true << false << int(TaskState::Finished) << int(TaskState::Finished);
    QTest::newRow("all finished beats the cancel flag") << "FF" << false << true << int(TaskState::Finished) << int(TaskState::Finished);
    QTest::newRow("error") << "FE" << false << false << int(TaskState::ErrorCanceled) << int(TaskState::ErrorCanceled);
    QTest::newRow("error after user") << "UE" << true << true << int(TaskState::ErrorCanceled) << int(TaskState::ErrorCanceled);
    QTest::newRow("error before user") << "EU" << false << true << int(TaskState::ErrorCanceled) << int(TaskState::ErrorCanceled);
    QTest::newRow("user-canceled subtask") << "FU" << false << true << int(TaskState::UserCanceled) << int(TaskState::UserCanceled);
    QTest::newRow("user-canceled subtask, rest idle") << "UI" << false << false << int(TaskState::UserCanceled) << int(TaskState::UserCanceled);
    QTest::newRow("user flag, rest idle") << "FI" << true << false << int(TaskState::UserCanceled) << int(TaskState::UserCanceled);
    QTest::newRow("user flag before cancel flag") << "FI" << true << true << int(TaskState::UserCanceled) << int(TaskState::UserCanceled);
    QTest::newRow("cancel flag, rest idle") << "FI" << false << true << int(TaskState::ErrorCanceled) << int(TaskState::ErrorCanceled);
    QTest::newRow("nothing decided") << "FI" << false << false << int(TaskState::Running) << int(TaskState::ErrorCanceled);
    QTest::newRow("still running") << "RF" << false << false << int(TaskState::Running) << int(TaskState::ErrorCanceled);
}

// subtasksDone() ends the composite from getStateFromSubTasks(); an undecided
// outcome ends it with an error.
void TestComposedTaskSpecification::outcomeFromSubTasks()
{
    QFETCH(QString, states);
    QFETCH(bool, userCancelRequested);
    QFETCH(bool, subtaskCanceled);
    QFETCH(int, expected);
    QFETCH(int, endState);

    FakeComposite composite(1, 1.0, nullptr);
    QList<TaskSpecification*> subtasks;
    for (QChar s : states) {
        auto* task = new FakeTask(&composite, 1.0);
        // bringTo drives each fake into the lettered state before the outcome is asked for.
        bringTo(task, stateFromLetter(s));
        subtasks.append(task);
    }
    // The static stateFromSubTasks takes the list and flags directly; the member
    // getStateFromSubTasks below must agree for the same setup.
    QCOMPARE(int(ComposedTaskSpecification::stateFromSubTasks(subtasks, userCancelRequested, subtaskCanceled)),
             expected);
    // The cancel flag comes only from a subtask's cancel; without it the
    // composite itself can be set up and ended.
    if (subtaskCanceled)
        return;
    for (TaskSpecification* task : std::as_const(subtasks))
        composite.addSubTask(task);
    // The user flag is set through userCanceled() on the idle composite, which only records it.
    if (userCancelRequested)
        composite.userCanceled();
    QCOMPARE(int(composite.getStateFromSubTasks()), expected);
    // subtasksDone() is called directly, without a run, to see how it ends the composite from that
    // outcome.
    composite.subtasksDone();
    QCOMPARE(int(composite.state()), endState);
}

// On a composite not yet executed, userCanceled() records the request but passes nothing on to the
// subtasks.
void TestComposedTaskSpecification::userCanceledOnIdleCompositeOnlySetsFlag()
{
    Tree tree(1);
    tree.add(0.5);
    tree.add(0.5);
    tree.composite->userCanceled();
    QCOMPARE(tree.composite->userCancelRequested(), true);
    for (FakeTask* task : tree.leaves) {
        QCOMPARE(task->userCanceledCount, 0);
        QCOMPARE(task->userCancelRequested(), false);
    }
}

void TestComposedTaskSpecification::forwardsTextsUnchanged()
{
    // The last constructor argument is a text the composite emits as it starts. Both start texts
    // and the leaf's texts reach the root unchanged, with %1 left unfilled.
    FakeComposite root(1, 1.0, nullptr, "starting root");
    auto* inner = new FakeComposite(1, 1.0, &root, "starting inner");
    root.addSubTask(inner);
    auto* leaf = inner->addFake(1.0);
    SignalRecorder recorder;
    recorder.watch(&root, "R");

    root.execute();
    eventLoopTurn();
    eventLoopTurn();
    emit leaf->message("line %1 stays");
    emit leaf->error("an error text");
    QCOMPARE(recorder.withoutProgress(),
             (QStringList{"R message starting root", "R message starting inner", "R message line %1 stays",
                          "R error an error text"}));
}

void TestComposedTaskSpecification::addSubTaskEmitsWeightedSum_data()
{
    QTest::addColumn<double>("weight");
    QTest::addColumn<QList<double>>("subWeights");
    QTest::addColumn<QList<double>>("subFractions");
    QTest::addColumn<QStringList>("expectedLog");

    // Each addSubTask emits weight times the sum of subtask weight times fraction. In the third
    // row: 0.5 * 0.5 * 0.4 = 0.1, then 0.5 * 0.25 * 1.0 is added for 0.225, and a fresh subtask
    // leaves 0.225.
    QTest::newRow("fresh subtasks") << 0.5 << QList<double>{0.5, 0.5} << QList<double>{0.0, 0.0}
                                    << QStringList{"C updateProgress 0", "C updateProgress 0"};
    QTest::newRow("half-done subtask of weight 0.4")
        << 0.5 << QList<double>{0.4} << QList<double>{0.5} << QStringList{"C updateProgress 0.1"};
    QTest::newRow("progress already made adds up")
        << 0.5 << QList<double>{0.5, 0.25, 0.25} << QList<double>{0.4, 1.0, 0.0}
        << QStringList{"C updateProgress 0.1", "C updateProgress 0.225", "C updateProgress 0.225"};
}

void TestComposedTaskSpecification::addSubTaskEmitsWeightedSum()
{
    QFETCH(double, weight);
    QFETCH(QList<double>, subWeights);
    QFETCH(QList<double>, subFractions);
    QFETCH(QStringList, expectedLog);

    Tree tree(1, weight);
    for (int i = 0; i < subWeights.size(); ++i) {
        auto* task = new FakeTask(nullptr, subWeights.at(i));
        // Progress is set while the subtask has no parent, then it is reparented and added, so the
        // composite must count progress made before it knew the subtask. Adding starts nothing, so
        // the state stays Idle.
        task->setProgress(subFractions.at(i));
        task->setParent(tree.composite);
        tree.composite->addSubTask(task);
    }
    QCOMPARE(tree.recorder.log, expectedLog);
    QCOMPARE(tree.composite->state(), TaskState::Idle);
}

void TestComposedTaskSpecification::progressClimbsTheTree()
{
    // mid has weight 0.5, and its leaves of weight 0.4 and 0.6 run together. Each change is
    // emitted on M, then on R with R's weight 1.0 applied.
    FakeComposite root(1, 1.0, nullptr);
    auto* mid = new FakeComposite(2, 0.5, &root);
    auto* left = mid->addFake(0.4);
    auto* right = mid->addFake(0.6);
    SignalRecorder recorder;
    recorder.watch(&root, "R");
    recorder.watch(mid, "M");
    root.addSubTask(mid);
    recorder.clear();

    // Two turns: root starts mid, then mid starts both leaves.
    root.execute();
    eventLoopTurn();
    eventLoopTurn();
    // left at half gives 0.5 * 0.4 * 0.5 = 0.1. right at half adds 0.5 * 0.6 * 0.5 = 0.15, for
    // 0.25. left finished gives 0.35 and right finished 0.5, M's full weight. R reports 1 after M
    // finishes.
    left->setProgress(0.5);
    right->setProgress(0.5);
    left->finish();
    right->finish();
    eventLoopTurn();
    eventLoopTurn();
    QCOMPARE(recorder.lines({"updateProgress", "finished"}),
             (QStringList{"M updateProgress 0.1", "R updateProgress 0.1", "M updateProgress 0.25",
                          "R updateProgress 0.25", "M updateProgress 0.35", "R updateProgress 0.35",
                          "M updateProgress 0.5", "R updateProgress 0.5", "M updateProgress 0.5",
                          "R updateProgress 0.5", "M finished", "R updateProgress 1", "R finished"}));
}

// The composite keeps a running sum; whatever happens to its subtasks, its value
// must stay the plain sum of their weighted progress times its own weight.
void TestComposedTaskSpecification::runningSumMatchesPlainSum()
{
    const double weight = 0.7;
    FakeComposite composite(4, weight, nullptr);
    double lastEmitted = -1;
    // lastEmitted tracks the most recent updateProgress, so each check also proves the emitted
    // value equals progress().
    QObject::connect(&composite, &TaskSpecification::updateProgress, [&](qreal v) { lastEmitted = v; });

    // A fixed seed makes the random sequence, and so any failure, repeat exactly.
    std::mt19937 random(20261211);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    int checks = 0;
    auto verifySum = [&](const char* where) {
        double plain = 0;
        for (TaskSpecification* t : composite.subTasks())
            plain += t->progress();
        plain *= weight;
        ++checks;
        QVERIFY2(qAbs(composite.progress() - plain) < 1e-9,
                 qPrintable(QString("%1: composite %2, plain sum %3").arg(where).arg(composite.progress(), 0, 'g', 17)
                                .arg(plain, 0, 'g', 17)));
        QVERIFY2(lastEmitted == composite.progress(), where);
    };
    // Weights are 0.1 plus a random fraction, divided by their total so that the n subtasks sum to
    // 1.
    auto build = [&](int n) {
        QList<double> weights;
        double total = 0;
        for (int i = 0; i < n; ++i) {
            weights.append(0.1 + fraction(random));
            total += weights.last();
        }
        for (double w : weights)
            composite.addFake(w / total);
    };

    build(200);
    verifySum("after build");
    composite.execute();
    for (int round = 0; round < 3; ++round) {
        for (int step = 0; step < 4000; ++step) {
            eventLoopTurn();
            if (composite.runningTasks().isEmpty())
                break;
            // Picks a running subtask at random: about 5 % of steps finish it, 1 % reset it, and
            // the rest set a new fraction. A subtask left idle by the reset is executed again at
            // once.
            auto* task = static_cast<FakeTask*>(composite.runningTasks().at(int(random() % composite.runningTasks().size())));
            const double r = fraction(random);
            if (r < 0.05)
                task->finish();
            else if (r < 0.06)
                task->reset(); // a subtask restarting on its own
            else
                task->setProgress(fraction(random));
            if (task->state() == TaskState::Idle)
                task->execute();
            verifySum("during the run");
            // Stops at the first mismatch rather than repeating the failure for thousands of
            // steps.
            if (QTest::currentTestFailed())
                return;
        }
        // A reset is refused while subtasks run: let them end first.
        while (!composite.runningTasks().isEmpty())
            static_cast<FakeTask*>(composite.runningTasks().first())->finish();
        // Round 0 exercises the composite's reset and a rerun, round 1 clearing and rebuilding
        // with 57 subtasks, and round 2 only runs.
        if (round == 0) {
            composite.reset();
            verifySum("after reset");
            composite.execute();
        } else if (round == 1) {
            composite.clearSubTasks();
            // Cleared subtasks are deleted later, so they are flushed before the base-class reset
            // readies the empty composite for new ones.
            flushDeferredDeletes();
            composite.TaskSpecification::reset();
            verifySum("after clearSubTasks");
            build(57);
            verifySum("after rebuild");
            composite.execute();
        }
    }
    // More than 1000 checks shows the run did not stop early on an empty running list.
    QVERIFY2(checks > 1000, "the sequence must exercise many updates");
}

void TestComposedTaskSpecification::timeTickSums_data()
{
    QTest::addColumn<QList<QList<quint64>>>("figures"); // done, total, delta, active per subtask
    QTest::addColumn<QList<quint64>>("initial");        // done, total, delta, active passed in
    QTest::addColumn<QList<quint64>>("expected");

    // done counts only where total is non-zero: 10 + 20 = 30. Total is 100 + 0 + 50 = 150, delta 5
    // + 7 + 0 = 12, and no subtask is active.
    QTest::newRow("example") << QList<QList<quint64>>{{10, 100, 5, 0}, {0, 0, 7, 0}, {20, 50, 0, 0}}
                             << QList<quint64>{0, 0, 0, 0} << QList<quint64>{30, 150, 12, 0};
    QTest::newRow("one active transfer") << QList<QList<quint64>>{{10, 100, 5, 0}, {3, 9, 1, 1}, {0, 0, 0, 0}}
                                         << QList<quint64>{0, 0, 0, 0} << QList<quint64>{13, 109, 6, 1};
    QTest::newRow("no total, done is not counted") << QList<QList<quint64>>{{10, 0, 4, 1}}
                                                   << QList<quint64>{0, 0, 0, 0} << QList<quint64>{0, 0, 4, 1};
    // Figures add to what the caller passes in, but active is set from the subtasks, so the
    // passed-in true comes back false.
    QTest::newRow("adds to what the caller passes, active starts false")
        << QList<QList<quint64>>{{1, 2, 3, 0}} << QList<quint64>{100, 200, 300, 1} << QList<quint64>{101, 202, 303, 0};
    QTest::newRow("no subtasks") << QList<QList<quint64>>{} << QList<quint64>{0, 0, 0, 1} << QList<quint64>{0, 0, 0, 0};
}

void TestComposedTaskSpecification::timeTickSums()
{
    QFETCH(QList<QList<quint64>>, figures);
    QFETCH(QList<quint64>, initial);
    QFETCH(QList<quint64>, expected);

    FakeComposite root(1, 1.0, nullptr);
    // Nested once, so the inner composite's own sums feed the outer one.
    auto* inner = new FakeComposite(1, 1.0, &root);
    root.addSubTask(inner);
    for (const auto& f : figures)
        inner->addFake(1.0)->setTickFigures(f[0], f[1], f[2], f[3] != 0);

    quint64 done = initial[0], total = initial[1], delta = initial[2];
    bool active = initial[3] != 0;
    root.timeTick(done, total, delta, active);
    QCOMPARE(done, expected[0]);
    QCOMPARE(total, expected[1]);
    QCOMPARE(delta, expected[2]);
    QCOMPARE(active, expected[3] != 0);
}

void TestComposedTaskSpecification::resetAfterCanceledRun()
{
    // Composite weight 0.5, bound 2, so a runs with b while c waits. a's error and b's finish end
    // the run in the next turn without starting c.
    Tree tree(2, 0.5);
    auto* a = tree.add(0.5);
    auto* b = tree.add(0.25);
    auto* c = tree.add(0.25);
    tree.composite->execute();
    eventLoopTurn();
    a->setProgress(0.5);
    a->errorCancel();
    b->finish();
    eventLoopTurn();
    QCOMPARE(tree.composite->state(), TaskState::ErrorCanceled);
    QVERIFY(tree.composite->subtaskCanceled());
    QVERIFY(tree.composite->subtasksDoneCalled());

    tree.recorder.clear();
    // reset() clears both flags, makes every subtask pending again in its order, resets each leaf
    // once and brings progress back to 0.
    tree.composite->reset();
    QCOMPARE(tree.composite->state(), TaskState::Idle);
    QCOMPARE(tree.composite->subtaskCanceled(), false);
    QCOMPARE(tree.composite->subtasksDoneCalled(), false);
    QCOMPARE(tree.composite->pendingTasks(), tree.composite->subTasks());
    QVERIFY(tree.composite->runningTasks().isEmpty());
    QCOMPARE(tree.states(), QString("III"));
    for (FakeTask* t : tree.leaves)
        QCOMPARE(t->resetCount, 1);
    QCOMPARE(tree.recorder.log.last(), QString("C updateProgress 0"));
    QCOMPARE(tree.composite->progress(), 0.0);

    // The same subtasks run again, in order, and the composite finishes.
    tree.composite->execute();
    tree.recorder.clear();
    // Bound 2 again: a and b start in this turn and c after they finish. The composite ends at its
    // full weight 0.5.
    eventLoopTurn();
    a->finish();
    b->finish();
    eventLoopTurn();
    c->finish();
    eventLoopTurn();
    QCOMPARE(tree.recorder.lines(endings), (QStringList{"a finished", "b finished", "c finished", "C finished"}));
    QCOMPARE(tree.composite->progress(), 0.5);
}

void TestComposedTaskSpecification::dropsFinishedSubTasks_data()
{
    QTest::addColumn<int>("failing"); // the leaf that fails, -1 for none
    QTest::newRow("all finish") << -1;
    QTest::newRow("the fourth fails") << 3;
    QTest::newRow("the first fails") << 0;
}

// A list of thousands of files holds only the subtasks not finished yet, and
// counts the finished ones in its progress, its byte totals and its end.
void TestComposedTaskSpecification::dropsFinishedSubTasks()
{
    // Six leaves of weight 1/6 run two at a time with dropping on. Each reports done 10, total 10
    // and delta 1.
    QFETCH(int, failing);
    const int count = 6;
    Tree tree(2);
    tree.composite->setDropFinishedSubTasks(true);
    QList<QPointer<FakeTask>> leaves;
    for (int i = 0; i < count; ++i) {
        leaves.append(tree.add(1.0 / count));
        leaves.last()->setTickFigures(10, 10, 1, false);
    }
    tree.composite->execute();
    eventLoopTurn();

    int dropped = 0;
    for (int i = 0; i < count; ++i) {
        // The failing leaf cancels, its running neighbour finishes and is dropped, and the loop
        // stops; later leaves never start.
        if (i == failing) {
            leaves.at(i)->errorCancel();
            // The one running beside it still ends on its own.
            if (i + 1 < count) {
                leaves.at(i + 1)->finish();
                ++dropped;
            }
            eventLoopTurn();
            break;
        }
        leaves.at(i)->finish();
        ++dropped;
        eventLoopTurn();
        flushDeferredDeletes();
        // After each drop, children, subtask list and dropped count agree: with two drops, 4
        // subtasks remain and progress is 2/6.
        QVERIFY2(!leaves.at(i), "a finished subtask is deleted");
        QCOMPARE(tree.composite->children().size(), count - dropped);
        QCOMPARE(tree.composite->subTasks().size(), count - dropped);
        QCOMPARE(tree.composite->droppedSubTaskCount(), dropped);
        QVERIFY(qAbs(tree.composite->progress() - double(dropped) / count) < 1e-12);
        // Bytes of dropped subtasks still count; their last delta is reported once.
        quint64 done = 0, total = 0, delta = 0;
        bool active = false;
        tree.composite->timeTick(done, total, delta, active);
        QCOMPARE(done, quint64(10 * count));
        QCOMPARE(total, quint64(10 * count));
        // done and total stay 60 because dropped bytes still count. delta is 1 from each remaining
        // leaf plus 1 from the one just dropped, e.g. 4 + 1 = 5 after two drops.
        QCOMPARE(delta, quint64(1 + count - dropped));
    }
    flushDeferredDeletes();
    QCOMPARE(tree.composite->droppedSubTaskCount(), dropped);
    if (failing < 0) {
        QCOMPARE(tree.composite->state(), TaskState::Finished);
        QCOMPARE(tree.composite->progress(), 1.0);
        QVERIFY(tree.composite->subTasks().isEmpty());
        QVERIFY(tree.composite->children().isEmpty());
    } else {
        QCOMPARE(tree.composite->state(), TaskState::ErrorCanceled);
        QVERIFY2(leaves.at(failing), "a failed subtask stays");
        // The failed leaf is kept in the list, and the leaves after its neighbour were never
        // executed.
        QVERIFY(tree.composite->subTasks().contains(leaves.at(failing).data()));
        for (int i = failing + 2; i < count; ++i)
            QCOMPARE(leaves.at(i)->executeCount, 0);
    }

    // Cleared for another run: nothing of the dropped ones counts any more.
    tree.composite->clearSubTasks();
    QCOMPARE(tree.composite->droppedSubTaskCount(), 0);
    quint64 done = 0, total = 0, delta = 0;
    bool active = false;
    tree.composite->timeTick(done, total, delta, active);
    // After clearSubTasks() the dropped count is 0 and timeTick adds nothing, so earlier drops
    // leave no trace.
    QCOMPARE(done + total + delta, quint64(0));
}

void TestComposedTaskSpecification::clearSubTasksDisconnectsAndDeletesLater()
{
    Tree tree(2);
    // Bound 2: a and b start in the first turn and c waits.
    QPointer<FakeTask> a = tree.add(0.4);
    QPointer<FakeTask> b = tree.add(0.2);
    QPointer<FakeTask> c = tree.add(0.4);
    tree.composite->execute();
    eventLoopTurn();
    // b's cancel sets a flag, which is not the clearing's business.
    b->errorCancel();
    a->setProgress(0.5);
    // Cleared after a's end and before c's start: nothing runs, a start is queued.
    a->finish();
    tree.composite->clearSubTasks();

    QVERIFY(tree.composite->subTasks().isEmpty());
    QVERIFY(tree.composite->pendingTasks().isEmpty());
    QVERIFY(tree.composite->runningTasks().isEmpty());
    // Clearing empties all three lists but keeps the cancel flag set by b's error, and it deletes
    // nothing yet.
    QCOMPARE(tree.composite->subtaskCanceled(), true);
    QVERIFY2(a && b && c, "subtasks are deleted later, not at once");

    // The discarded subtasks reach the composite no more, nor does the start
    // queued for them.
    tree.recorder.clear();
    // a's signals still show under its own name, but no C line appears, and the start queued for c
    // does nothing.
    emit a->message("stale");
    a->finish();
    eventLoopTurn();
    QCOMPARE(tree.recorder.log.filter(QRegularExpression("^C ")), QStringList());
    QCOMPARE(c->executeCount, 0);
    // A relay from the composite no longer reaches a, whose record still holds only b from before
    // the clearing. The composite stays Running.
    emit tree.composite->otherTaskCancelled(c);
    QCOMPARE(tree.recorder.withoutProgress(), (QStringList{"a message stale", "a finished", "C otherTaskCancelled c"}));
    QCOMPARE(a->otherCancelled, QList<TaskSpecification*>{b});
    QCOMPARE(tree.composite->state(), TaskState::Running);

    flushDeferredDeletes();
    QVERIFY2(!a && !b && !c, "subtasks must be gone after the deferred deletion");

    // Rebuilt subtasks start from a clean sum, and a new run with clear flags.
    tree.composite->TaskSpecification::reset();
    // d alone, weight 1.0, in a composite of weight 1.0: d at a quarter makes the composite 0.25.
    auto* d = tree.composite->addFake(1.0);
    tree.composite->execute();
    eventLoopTurn();
    d->setProgress(0.25);
    QCOMPARE(tree.composite->progress(), 0.25);
    d->finish();
    eventLoopTurn();
    QCOMPARE(tree.composite->state(), TaskState::Finished);
}

// Every order of a subtask's finish or cancel, a user cancel and a reset: the
// composite ends at most once per run, never runs more than maxParallel
// subtasks, and a start queued before a reset never reaches the next run.
// actions: turn, finish:x, error:x, userCanceled, reset, execute (a and b run
// one at a time; the composite has already been executed).
void TestComposedTaskSpecification::endsOncePerRun_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("expectedLog");
    QTest::addColumn<QString>("expectedExecutes"); // per subtask
    QTest::addColumn<int>("expectedState");

    QTest::newRow("start queued by execute, then reset: the stale start is dropped")
        << QStringList{"reset", "turn", "turn"} << QStringList{"-- reset"} << "00" << int(TaskState::Idle);
    QTest::newRow("finish, then reset before the next start: the stale start is dropped")
        << QStringList{"turn", "finish:a", "reset", "turn", "turn"}
        << QStringList{"a finished", "-- reset"} << "10" << int(TaskState::Idle);
    QTest::newRow("finish, reset, execute: the new run starts one subtask at a time")
        << QStringList{"turn", "finish:a", "reset", "execute", "turn", "turn", "finish:a", "turn", "finish:b", "turn"}
        << QStringList{"a finished", "-- reset", "a finished", "b finished", "C finished"} << "21" << int(TaskState::Finished);
    // A user cancel between a's finish and b's start ends the composite UserCanceled without
    // starting b.
    QTest::newRow("finish, then user cancel before the next start")
        << QStringList{"turn", "finish:a", "userCanceled", "turn"}
        << QStringList{"a finished", "C canceled"} << "10" << int(TaskState::UserCanceled);
    QTest::newRow("user cancel, then finish")
        << QStringList{"turn", "userCanceled", "finish:a", "turn"}
        << QStringList{"a finished", "C canceled"} << "10" << int(TaskState::UserCanceled);
    QTest::newRow("finish, then error of the next")
        << QStringList{"turn", "finish:a", "turn", "error:b", "turn"}
        << QStringList{"a finished", "b canceled", "C otherTaskCancelled b", "C canceled"} << "11"
        << int(TaskState::ErrorCanceled);
    // Error and user cancel, in either order, end ErrorCanceled with a single end.
    QTest::newRow("error, then user cancel")
        << QStringList{"turn", "error:a", "userCanceled", "turn"}
        << QStringList{"a canceled", "C otherTaskCancelled a", "C canceled"} << "10" << int(TaskState::ErrorCanceled);
    QTest::newRow("user cancel, then error")
        << QStringList{"turn", "userCanceled", "error:a", "turn"}
        << QStringList{"a canceled", "C otherTaskCancelled a", "C canceled"} << "10" << int(TaskState::ErrorCanceled);
    QTest::newRow("error, then reset")
        << QStringList{"turn", "error:a", "reset", "turn"}
        << QStringList{"a canceled", "C otherTaskCancelled a", "C canceled", "-- reset"} << "10" << int(TaskState::Idle);
    QTest::newRow("user cancel, reset, then a whole run")
        << QStringList{"turn", "userCanceled", "finish:a", "turn", "reset", "execute", "turn", "finish:a", "turn",
                       "finish:b", "turn"}
        << QStringList{"a finished", "C canceled", "-- reset", "a finished", "b finished", "C finished"} << "21"
        << int(TaskState::Finished);
    // Each reset after an ended run adds only its marker; there is no second end.
    QTest::newRow("finished run, then reset twice")
        << QStringList{"turn", "finish:a", "turn", "finish:b", "turn", "reset", "reset", "turn"}
        << QStringList{"a finished", "b finished", "C finished", "-- reset", "-- reset"} << "11" << int(TaskState::Idle);
}

void TestComposedTaskSpecification::endsOncePerRun()
{
    QFETCH(QStringList, actions);
    QFETCH(QStringList, expectedLog);
    QFETCH(QString, expectedExecutes);
    QFETCH(int, expectedState);

    Tree tree(1);
    tree.add(0.5);
    tree.add(0.5);
    tree.composite->execute();
    for (const QString& action : actions) {
        if (action == "turn") {
            eventLoopTurn();
        } else if (action == "userCanceled") {
            tree.composite->userCanceled();
        } else if (action == "reset") {
            // The marker goes into the log before reset(), so lines emitted by the reset follow
            // it.
            tree.recorder.log.append("-- reset");
            tree.composite->reset();
        } else if (action == "execute") {
            tree.composite->execute();
        } else {
            FakeTask* task = tree.leaf(action.section(':', 1));
            QVERIFY2(task->state() == TaskState::Running, qPrintable(action));
            if (action.startsWith("finish"))
                task->finish();
            else
                task->errorCancel();
        }
        // With bound 1, no step may leave more than one subtask running.
        QVERIFY2(tree.composite->runningTasks().size() <= 1, qPrintable("more than one running after " + action));
    }
    for (int i = 0; i < 3; ++i)
        eventLoopTurn();

    // Adding reset to the filter keeps the -- reset markers.
    const QStringList log = tree.recorder.lines(endings + QStringList{"reset"});
    QCOMPARE(log, expectedLog);
    QString executes;
    for (FakeTask* task : tree.leaves)
        executes += QString::number(task->executeCount);
    QCOMPARE(executes, expectedExecutes);
    QCOMPARE(int(tree.composite->state()), expectedState);
    // Once per run: never two ends without a reset between them.
    int ends = 0;
    // The count restarts at each marker; a second C end before the next marker fails.
    for (const QString& line : log) {
        if (line == "-- reset")
            ends = 0;
        else if (line == "C finished" || line == "C canceled")
            QVERIFY2(++ends == 1, qPrintable(log.join(", ")));
    }
}

// A step whose check asks for another attempt starts over once that attempt
// has ended: the old subtasks reach it no more, the new attempt starts from
// zero and the step ends once, after the second attempt.
void TestComposedTaskSpecification::retryAfterTheAttemptEnds()
{
    // A step of weight 0.5. The first turn starts the fetch, and the check starts only once the
    // fetch has finished.
    RetryingStep step;
    SignalRecorder recorder;
    recorder.watch(&step, "P");
    step.execute();
    eventLoopTurn();
    QPointer<FakeTask> oldFetch = step.fetch;
    QPointer<FakeTask> oldCheck = step.check;
    // The old fetch reaches half, so the step's progress is above zero before the retry.
    oldFetch->setProgress(0.5);
    oldFetch->finish();
    eventLoopTurn();
    QCOMPARE(oldCheck->state(), TaskState::Running);

    recorder.clear();
    emit oldCheck->message("retry");
    // Asking for a retry rebuilds nothing while the old check still runs.
    QCOMPARE(step.builds, 1);
    // The old check ends after its verdict, as a check does; the next attempt
    // starts when the composite learns that nothing runs any more.
    oldCheck->finish();
    // After the old check finishes and a turn passes, attempt 1 is built and subtasksDone() has
    // run once. No end was emitted, and progress starts again at 0.
    eventLoopTurn();
    QCOMPARE(step.attempt(), 1);
    QCOMPARE(step.builds, 2);
    QCOMPARE(step.state(), TaskState::Running);
    QCOMPARE(step.subtasksDoneCount, 1);
    QCOMPARE(step.progress(), 0.0);
    QVERIFY(step.fetch != oldFetch && step.check != oldCheck);
    QCOMPARE(recorder.lines(endings), QStringList());

    // The next turn starts the new fetch; the check waits for it.
    eventLoopTurn();
    QCOMPARE(step.fetch->state(), TaskState::Running);
    QCOMPARE(step.check->executeCount, 0);
    step.fetch->finish();
    eventLoopTurn();
    // fine is neither retry nor give up, so the attempt ends normally and the step finishes at its
    // full weight 0.5.
    emit step.check->message("fine");
    step.check->finish();
    for (int i = 0; i < 3; ++i)
        eventLoopTurn();
    QCOMPARE(recorder.lines(endings), QStringList{"P finished"});
    QCOMPARE(step.state(), TaskState::Finished);
    QCOMPARE(step.subtasksDoneCount, 2);
    QCOMPARE(step.progress(), 0.5);
    QCOMPARE(step.builds, 2);

    flushDeferredDeletes();
    QVERIFY2(!oldFetch && !oldCheck, "the first attempt's subtasks must be deleted");

    // A reset goes back to the first attempt.
    step.reset();
    step.execute();
    QCOMPARE(step.attempt(), 0);
    // reset() restores attempt 0, and execute() builds a third pair of subtasks.
    QCOMPARE(step.builds, 3);
}

// What becomes of an attempt whose check has spoken, with what else happened
// before the attempt's subtasks ended. actions: verdict:<message>,
// userCanceled, sibling (a sibling's cancel reaches the step), error (the
// check itself ends canceled instead of finishing).
void TestComposedTaskSpecification::attemptDecisions_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<int>("expectedBuilds");
    QTest::addColumn<int>("expectedState");

    // Only a plain retry builds a second attempt, which is then still running; every other row
    // ends after one.
    QTest::newRow("pass") << QStringList{"verdict:fine"} << 1 << int(TaskState::Finished);
    QTest::newRow("retry") << QStringList{"verdict:retry"} << 2 << int(TaskState::Running);
    QTest::newRow("give up") << QStringList{"verdict:give up"} << 1 << int(TaskState::ErrorCanceled);
    QTest::newRow("give up after a retry was asked")
        << QStringList{"verdict:retry", "verdict:give up"} << 1 << int(TaskState::ErrorCanceled);
    QTest::newRow("retry does not undo a give up")
        << QStringList{"verdict:give up", "verdict:retry"} << 1 << int(TaskState::ErrorCanceled);
    QTest::newRow("a user cancel is not lost by starting over")
        << QStringList{"verdict:retry", "userCanceled"} << 1 << int(TaskState::UserCanceled);
    QTest::newRow("a user cancel before the verdict")
        << QStringList{"userCanceled", "verdict:retry"} << 1 << int(TaskState::UserCanceled);
    QTest::newRow("a sibling failed: the run is being abandoned")
        << QStringList{"verdict:retry", "sibling"} << 1 << int(TaskState::ErrorCanceled);
    QTest::newRow("a give up beats a user cancel")
        << QStringList{"verdict:give up", "userCanceled"} << 1 << int(TaskState::ErrorCanceled);
    QTest::newRow("the check's own cancel ends the attempt for good")
        << QStringList{"verdict:retry", "error"} << 1 << int(TaskState::ErrorCanceled);
}

void TestComposedTaskSpecification::attemptDecisions()
{
    QFETCH(QStringList, actions);
    QFETCH(int, expectedBuilds);
    QFETCH(int, expectedState);

    RetryingStep step;
    SignalRecorder recorder;
    recorder.watch(&step, "P");
    // The sibling stands outside the step. Connecting its otherTaskCancelled to the step's slot,
    // made public by the using declaration, delivers a sibling's cancel.
    FakeTask sibling(nullptr, 1.0);
    connect(&sibling, &TaskSpecification::otherTaskCancelled, &step, &RetryingStep::onOtherTaskCancelled);
    step.execute();
    eventLoopTurn();
    // Once the fetch is done and a turn has passed, the check runs; the actions below all happen
    // while it runs.
    step.fetch->finish();
    eventLoopTurn();
    FakeTask* check = step.check;
    bool checkCanceled = false;
    for (const QString& action : actions) {
        if (action.startsWith("verdict:"))
            emit check->message(action.mid(8));
        else if (action == "userCanceled")
            step.userCanceled();
        else if (action == "sibling")
            emit sibling.otherTaskCancelled(&sibling);
        else if (action == "error")
            checkCanceled = true;
    }
    // The check ends only after all actions: canceled for the error row and finished otherwise.
    if (checkCanceled)
        check->errorCancel();
    else
        check->finish();
    for (int i = 0; i < 3; ++i)
        eventLoopTurn();

    QCOMPARE(step.builds, expectedBuilds);
    QCOMPARE(int(step.state()), expectedState);
    const QStringList ends = recorder.lines({"finished", "canceled"});
    // Exactly one end unless the step is still Running; a Running step must be on attempt 1 with
    // its new fetch running.
    QCOMPARE(ends.size(), expectedState == int(TaskState::Running) ? 0 : 1);
    if (expectedState == int(TaskState::Running)) {
        QCOMPARE(step.attempt(), 1);
        QCOMPARE(step.fetch->state(), TaskState::Running);
    }
}

// Dropping or resetting subtasks whose work is outstanding would orphan it:
// the composite refuses with an assertion, which ends the (child) process.
void TestComposedTaskSpecification::refusedWhileWorkIsOutstanding_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("expected");

    const QString running = "a subtask is still running";
    // Expected text: the refusing function's name, then the quoted reason.
    QTest::newRow("reset while a subtask runs") << "reset" << "ComposedTaskSpecification::reset: \"" + running;
    QTest::newRow("clearSubTasks while a subtask runs")
        << "clearSubTasks" << "ComposedTaskSpecification::clearSubTasks: \"" + running;
    QTest::newRow("rebuilding reset while a subtask runs")
        << "rebuildingReset" << "ComposedTaskSpecification::clearSubTasksAndReset: \"" + running;
    QTest::newRow("rebuilding reset from the running subtask's own signal")
        << "resetFromTheSubtask" << "ComposedTaskSpecification::clearSubTasksAndReset: \"" + running;
}

void TestComposedTaskSpecification::refusedWhileWorkIsOutstanding()
{
    QFETCH(QString, action);
    QFETCH(QString, expected);
    EXPECT_ASSERTION_IN_CHILD(expected);

    // After one of two leaves finishes, the other still runs when reset() or clearSubTasks() is
    // called.
    if (action == "reset" || action == "clearSubTasks") {
        Tree tree(2);
        tree.add(0.5);
        tree.add(0.5);
        tree.composite->execute();
        eventLoopTurn();
        tree.leaves.first()->finish();
        if (action == "reset")
            tree.composite->reset();
        else
            tree.composite->clearSubTasks();
        return;
    }
    RetryingStep step;
    step.execute();
    eventLoopTurn();
    // With its fetch running, the step's reset goes through clearSubTasksAndReset, as the expected
    // text names.
    if (action == "rebuildingReset") {
        step.reset();
        return;
    }
    // Starting over belongs to retry(): a reset from inside the signal would
    // drop the subtask that is still reporting.
    connect(step.fetch, &TaskSpecification::message, &step, &RetryingStep::reset);
    // Emitting the message calls the step's reset while the fetch is still reporting, which must
    // also be refused.
    emit step.fetch->message("start over");
}

QTEST_GUILESS_MAIN(TestComposedTaskSpecification)
#include "tst_composedtaskspecification.moc"
