// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/taskcontext.h"
#include "fileops/fileinstaller.h"
#include "release/filespecifications.h"
#include "tasks/composedtaskspecification.h"
#include "tasks/rollback.h"

#include <QList>
#include <QSet>
#include <QString>

#include <memory>

class JournalFile;

// Installs every entry of the replace list: first the missing destination
// directories, then the files, staged beside their targets (files installed
// as stored in runs of up to MaxBatchFiles / MaxBatchBytes per pool job, each
// compressed one on its own; two jobs at a time) and put in place in one
// batch once all are staged, under one journal that is also written to disk
// (in the context's journal directory) before each change. Unless every
// step finished it logs "rolling back file updates" and undoes the journal, so
// the installation ends as it was before the list started. The lists are not
// owned.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<FileReplaceSpecification>* replaceList, QList<QString>* deleteList,
                                     const TaskContext& context, QObject* parent, double weight);
    ~FileReplaceListTaskSpecification() override;

    static const int MaxBatchFiles = 32;
    static const qint64 MaxBatchBytes = 1024 * 1024;

    void makeSubtasksAndStart();
    // Returns the number of directory subtasks added.
    int makeSubdirTasks();
    void makeFileReplaceTasks(bool haveSubdirTasks);

    QList<FileReplaceSpecification>* replaceList;
    QList<QString>* deleteList;
    RollbackDataList journal;
    TaskContext context;
    // Files written beside their targets, in the order they were finished.
    QList<FileInstaller::Item> staged;
    // The journal's copy on disk, open while the list runs.
    std::unique_ptr<JournalFile> diskJournal;
    // Backups that a killed run's journal, adopted by this run, still needs.
    QSet<QString> keptBackups;

public slots:
    // Keeps a finished list's changes (drops the journal) and undoes those of a
    // run left between two steps. Refused while a replacement runs.
    void reset() override;
    void subtasksDone() override;

protected:
    void run() override;

private:
    // Logs "rolling back file updates", undoes the journal, marks it undone.
    void rollBack();
};
