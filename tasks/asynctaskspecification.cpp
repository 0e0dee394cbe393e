// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/asynctaskspecification.h"

#include <QThreadPool>

ASyncFunc::ASyncFunc()
    : QObject(nullptr)
{
}

void ASyncFunc::execute()
{
    // This runs on the pool thread through ASyncRun::run; runResult reaches the task through the
    // queued connection.
    const bool ok = run();
    emit runResult(ok);
}

ASyncRun::ASyncRun(ASyncFunc* func)
    : func(func)
{
    // The pool deletes this runnable after run(), and its destructor deletes func with it, on the
    // pool thread.
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    delete func;
}

void ASyncRun::run()
{
    func->execute();
}

ASyncTaskSpecification::ASyncTaskSpecification(QObject* parent, double weight)
    : TaskSpecification(parent, weight)
{
}

void ASyncTaskSpecification::run()
{
    // A new function is created for each execution and connected before it is started, so none of
    // its signals is missed.
    ASyncFunc* func = createFunction();
    connectDefaultSignals(func);
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
}

void ASyncTaskSpecification::connectDefaultSignals(ASyncFunc* func)
{
    connect(func, &ASyncFunc::runResult, this, &ASyncTaskSpecification::onRunResult, Qt::QueuedConnection);
    connect(func, &ASyncFunc::message, this, &TaskSpecification::message, Qt::QueuedConnection);
    connect(func, &ASyncFunc::error, this, &TaskSpecification::error, Qt::QueuedConnection);
    connect(func, &ASyncFunc::progress, this, &ASyncTaskSpecification::onProgress, Qt::QueuedConnection);
}

void ASyncTaskSpecification::onRunResult(bool res)
{
    runDone(res);
}

void ASyncTaskSpecification::onProgress(qreal progress)
{
    // Progress of an execution that was reset belongs to no run.
    if (state() != TaskState::Running)
        return;
    setProgress(progress);
}

void ASyncTaskSpecification::runDone(bool ok)
{
    // A result that arrives from an execution interrupted by a reset finds the task no longer
    // Running and is dropped.
    if (state() != TaskState::Running)
        return;
    if (ok)
        finish();
    else
        errorCancel();
}

void ASyncTaskSpecification::reset()
{
    // This waits for every runnable of the global pool, not only this task's, so no earlier
    // function is still running when the base reset clears the state.
    QThreadPool::globalInstance()->waitForDone();
    TaskSpecification::reset();
}
