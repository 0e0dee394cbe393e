// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/filereplacelisttaskspecification.h"

#include "fileops/dircreatetaskspecification.h"
#include "fileops/filereplacebatchtaskspecification.h"
#include "fileops/filereplacetaskspecification.h"
#include "tasks/journalfile.h"

#include <QFileInfo>
#include <QSet>
#include <QStringList>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<FileReplaceSpecification>* replaceList,
                                                                   QList<QString>* deleteList,
                                                                   const TaskContext& context,
                                                                   QObject* parent, double weight)
    : ComposedTaskSpecification(2, weight, parent)
    , replaceList(replaceList)
    , deleteList(deleteList)
    , context(context)
{
}

FileReplaceListTaskSpecification::~FileReplaceListTaskSpecification() = default;

void FileReplaceListTaskSpecification::run()
{
    emit message("Starting file updates");
    staged.clear();
    const QString path = JournalFile::pathIn(context.journalDir);
    // The backups a killed run of this version left open are its way back to
    // the old files: a replacement here must keep them.
    JournalFile::Contents adopted;
    QString reason;
    keptBackups.clear();
    bool readable = JournalFile::read(path, &adopted, &reason);
    for (const RollbackData& e : std::as_const(adopted.open))
        if (e.operation == RollbackData::Rename)
            keptBackups.insert(e.path);
    diskJournal.reset(new JournalFile(path));
    if (!readable || !diskJournal->open(&reason, context.clientVersion)) {
        // Without a journal a kill could not be undone: change nothing.
        emit message(reason);
        errorCancel();
        return;
    }
    makeSubtasksAndStart();
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    makeFileReplaceTasks(makeSubdirTasks() > 0);
    if (diskJournal && !diskJournal->sync()) {
        emit message(QString("Could not write the rollback journal %1").arg(diskJournal->path()));
        errorCancel();
        return;
    }
    executeSubTasks();
}

int FileReplaceListTaskSpecification::makeSubdirTasks()
{
    const QString root = context.installDir;
    QSet<QString> seen;
    QStringList missing;
    for (const FileReplaceSpecification& entry : *replaceList) {
        const QString dir = QFileInfo(root + "/" + entry.destFileName(QString())).path();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!QFileInfo::exists(dir))
            missing.append(dir);
    }
    // Character code order puts a directory before its subdirectories.
    missing.sort(Qt::CaseSensitive);
    for (const QString& dir : missing)
        addSubTask(new DirCreateTaskSpecification(dir, &journal, this, 0.1 / missing.size()));
    if (diskJournal) {
        // Every level that will be created, outermost first, before any is.
        QStringList levels;
        for (const QString& dir : missing) {
            QStringList chain;
            for (QString level = dir; !QFileInfo::exists(level) && !levels.contains(level) && !chain.contains(level);
                 level = QFileInfo(level).path())
                chain.prepend(level);
            levels << chain;
        }
        for (const QString& level : levels)
            diskJournal->add(RollbackData(RollbackData::CreateDir, level));
    }
    return missing.size();
}

void FileReplaceListTaskSpecification::makeFileReplaceTasks(bool haveSubdirTasks)
{
    if (replaceList->isEmpty())
        return;
    const double weight = (haveSubdirTasks ? 0.9 : 1.0) / replaceList->size();
    QList<FileReplaceSpecification> batch;
    qint64 batchBytes = 0;
    const auto addBatch = [&]() {
        if (batch.isEmpty())
            return;
        auto* task = new FileReplaceBatchTaskSpecification(batch, deleteList, &journal, &staged, &keptBackups,
                                                           context, this, weight * batch.size());
        addSubTask(task);
        batch.clear();
        batchBytes = 0;
    };
    for (FileReplaceSpecification& entry : *replaceList) {
        // Named before they exist, after the directories they go in: undoing
        // a kill removes exactly these "_new_" files, never one of the user's.
        if (diskJournal)
            diskJournal->add(RollbackData(RollbackData::CreateFile,
                                          FileReplaceTaskSpecification::installItem(entry, context).staged));
        if (entry.hasUnzip()) {
            addBatch();
            auto* task = new FileReplaceTaskSpecification(entry, deleteList, &journal, context, this, weight);
            // Staged only; subtasksDone() installs them all in one batch.
            task->stagedFiles = &staged;
            task->keptBackups = &keptBackups;
            addSubTask(task);
            continue;
        }
        // Small files share a pool job; a large one is a job of its own, so
        // that two copy side by side and a cancel is not held up long.
        const qint64 bytes = QFileInfo(context.tempDir + "/" + entry.fileName).size();
        if (!batch.isEmpty() && (batch.size() >= MaxBatchFiles || batchBytes + bytes > MaxBatchBytes))
            addBatch();
        batch.append(entry);
        batchBytes += bytes;
    }
    addBatch();
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (getStateFromSubTasks() == TaskState::Finished) {
        if (FileInstaller::install(staged, &journal, diskJournal.get(), this)) {
            staged.clear();
            if (diskJournal) {
                // Committed together with what is left to delete, so that a
                // kill in the delete step is finished by any later run.
                const QString root = context.installDir;
                for (const QString& name : std::as_const(*deleteList))
                    diskJournal->addDeletion(root + "/" + name);
                diskJournal->addMark(JournalFile::Committed);
                diskJournal->sync();
            }
            ComposedTaskSpecification::subtasksDone();
            return;
        }
        rollBack();
        errorCancel();
        return;
    }
    rollBack();
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::rollBack()
{
    emit message("rolling back file updates");
    journal.rollback(this);
    staged.clear();
    if (diskJournal) {
        diskJournal->addMark(JournalFile::Undone);
        diskJournal->flush();
    }
}

void FileReplaceListTaskSpecification::reset()
{
    const bool installed = state() == TaskState::Finished;
    clearSubTasksAndReset();
    staged.clear();
    // A finished list's changes are the update: they stay. Only a run that was
    // left between two steps still owns changes to undo.
    if (installed) {
        journal.clear();
    } else {
        journal.rollback(this);
        if (diskJournal) {
            diskJournal->addMark(JournalFile::Undone);
            diskJournal->flush();
        }
    }
    diskJournal.reset();
}
