// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/taskcontext.h"
#include "tasks/composedtaskspecification.h"

#include <QList>
#include <QString>

// Deletes every listed file (relative to the installation directory), one at a
// time, ignoring failures, then removes the directories this left empty, up
// to but never including the installation directory; always finishes.
// fileNames is not owned and is read only when the task executes.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteListTaskSpecification(QList<QString>* fileNames, const TaskContext& context, QObject* parent,
                                    double weight);

    void makeSubtasksAndStart();

    QList<QString>* fileNames;
    TaskContext context;

    // Removes the parent directories of relativePaths below root that are
    // empty now, each climbing until a directory is not empty (or not a
    // directory). root itself stays.
    static void removeEmptiedDirectories(const QString& root, const QList<QString>& relativePaths);

public slots:
    void reset() override;

protected:
    void run() override;
    void subtasksDone() override;
};
