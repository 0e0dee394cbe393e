// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/filedeletelisttaskspecification.h"

#include "fileops/filedeletetaskspecification.h"

#include <QDir>
#include <QFileInfo>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<QString>* fileNames,
                                                                 const TaskContext& context, QObject* parent,
                                                                 double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , fileNames(fileNames)
    , context(context)
{
}

void FileDeleteListTaskSpecification::run()
{
    emit message("Starting deleting files");
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    const QString root = context.installDir;
    // Each file gets an equal share of the weight, and a failed delete is not an error. The
    // division only runs inside the loop, so an empty list never divides by zero.
    for (const QString& name : *fileNames)
        addSubTask(new FileDeleteTaskSpecification(false, root + "/" + name, this, 1.0 / fileNames->size()));
    executeSubTasks();
}

void FileDeleteListTaskSpecification::reset()
{
    clearSubTasksAndReset();
}

void FileDeleteListTaskSpecification::subtasksDone()
{
    // Runs only when every subtask finished; with a null list there is nothing to clean up.
    if (fileNames && getStateFromSubTasks() == TaskState::Finished)
        removeEmptiedDirectories(context.installDir, *fileNames);
    ComposedTaskSpecification::subtasksDone();
}

void FileDeleteListTaskSpecification::removeEmptiedDirectories(const QString& root, const QList<QString>& relativePaths)
{
    // Cleaned so the prefix test matches the cleaned child paths: root "/opt/app/" becomes
    // "/opt/app".
    const QString top = QDir::cleanPath(root);
    QDir dir;
    for (const QString& relative : relativePaths) {
        // Starts at the file's own directory and climbs while rmdir succeeds. For "lib/x/a.so":
        // "/opt/app/lib/x" is removed, then "/opt/app/lib" if it is now empty; "/opt/app" fails
        // the length test and stays.
        QString path = QFileInfo(QDir::cleanPath(top + "/" + relative)).path();
        // rmdir removes only an empty directory and never follows a link.
        while (path.size() > top.size() && path.startsWith(top + "/") && dir.rmdir(path))
            path = QFileInfo(path).path();
    }
}
