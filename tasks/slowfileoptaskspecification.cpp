// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/slowfileoptaskspecification.h"

SlowFileOpSpecification::SlowFileOpSpecification(QString failMessage, RollbackDataList* journal,
                                                 const QString& source, const QString& destination,
                                                 QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , journal(journal)
    , source(source)
    , destination(destination)
    , failMessage(failMessage)
{
}

void SlowFileOpSpecification::runDone(bool ok)
{
    // A result left over from before a reset belongs to no run: journalling it
    // would let a later rollback delete whatever then carries that name.
    if (state() != TaskState::Running)
        return;
    if (!ok)
        emit message(m_reason.isEmpty() ? failMessage : failMessage + ": " + m_reason);
    else if (journal)
        journal->add(RollbackData(RollbackData::CreateFile, destination));
    ASyncTaskSpecification::runDone(ok);
}

void SlowFileOpSpecification::connectDefaultSignals(ASyncFunc* func)
{
    m_reason.clear();
    ASyncTaskSpecification::connectDefaultSignals(func);
    // Queued like the result, so it arrives first.
    connect(static_cast<SlowFileOpFunc*>(func), &SlowFileOpFunc::failed, this, &SlowFileOpSpecification::onFailed,
            Qt::QueuedConnection);
}

void SlowFileOpSpecification::onFailed(QString reason)
{
    m_reason = reason;
}

SlowFileOpFunc::SlowFileOpFunc(const QString& source, const QString& destination)
    : source(source)
    , destination(destination)
{
}
