// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/fastfileoptaskspecification.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString& path, RollbackDataList* journal,
                                                         QObject* parent, double weight)
    : TaskSpecification(parent, weight)
    , journal(journal)
    , path(path)
{
}

// With a null journal the entry is dropped.
void FastFileOpTaskSpecification::addRollbackOp(RollbackData entry)
{
    if (journal)
        journal->add(entry);
}

void FastFileOpTaskSpecification::run()
{
    // Both outcomes are reported inside execute(), so the task has ended when execute() returns.
    if (doOp())
        finish();
    else
        errorCancel();
}
