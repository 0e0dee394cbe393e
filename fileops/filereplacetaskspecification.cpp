// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/filereplacetaskspecification.h"

#include "config/configuration.h"
#include "fileops/filecopytaskspecification.h"
#include "fileops/fileinstaller.h"
#include "fileops/filedeletetaskspecification.h"
#include "fileops/fileunziptaskspecification.h"
#include "release/md5checktaskspecification.h"

#include <QFile>
#include <QFileInfo>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(FileReplaceSpecification& spec,
                                                           QList<QString>* deleteList,
                                                           RollbackDataList* listJournal,
                                                           const TaskContext& context, QObject* parent,
                                                           double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , spec(spec)
    , deleteList(deleteList)
    , listJournal(listJournal)
    , context(context)
    , movedAside(false)
    , backupKept(false)
    , stagedFiles(nullptr)
    , keptBackups(nullptr)
{
}

void FileReplaceTaskSpecification::run()
{
    emit message(QString("add/replace %1").arg(spec.fileName));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const FileReplaceSpecification& entry = spec;
    const QString source = context.tempDir + "/" + entry.fileName;
    const FileInstaller::Item paths = installItem(entry, context);
    const QString& target = paths.target;
    const QString& backup = paths.backup;
    const QString& staged = paths.staged;

    // Left by a killed run; the copy does not overwrite.
    QFile::remove(staged);

    double remaining = 1.0;
    backupKept = false;
    if (QFileInfo::exists(target)) {
        // Not following links: a dangling link at the backup name is in the
        // way like any other stale backup.
        const QFileInfo existing(backup);
        if (existing.exists() || existing.isSymLink()) {
            if (keptBackups && keptBackups->contains(backup)) {
                backupKept = true;
            } else {
                addSubTask(new FileDeleteTaskSpecification(true, backup, this, 0.1));
                remaining = 0.9;
            }
        }
        movedAside = true;
    }
    // The target is not touched before the new content is complete and
    // checked beside it; installing it is one rename.
    // The staged file gets its installed mode while it is written: the
    // installed name never holds the file without it.
    if (entry.hasUnzip()) {
        FileUnzipTaskSpecification* unzip = new FileUnzipTaskSpecification(&journal, source, staged, this,
                                                                           remaining - 0.2);
        unzip->installedPath = target;
        addSubTask(unzip);
        // Checked against the sum of the uncompressed content.
        addSubTask(new Md5CheckTaskSpecification(staged, entry.md5, this, 0.2));
    } else {
        FileCopyTaskSpecification* copy = new FileCopyTaskSpecification(&journal, source, staged, this, remaining);
        copy->installedPath = target;
        addSubTask(copy);
    }
    executeSubTasks();
}

QString FileReplaceTaskSpecification::stagedFilePath() const
{
    return installItem(spec, context).staged;
}

FileInstaller::Item FileReplaceTaskSpecification::installItem(const FileReplaceSpecification& entry,
                                                              const TaskContext& context)
{
    const QString root = context.installDir + "/";
    return { root + entry.destFileName(stagedFilePrefix()), root + entry.destFileName(QString()),
             root + entry.oldDestFileName() };
}

QString FileReplaceTaskSpecification::stagedFilePrefix()
{
    return QStringLiteral("_new_");
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (getStateFromSubTasks() != TaskState::Finished) {
        journal.rollback(this);
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    FileInstaller::Item item = installItem(spec, context);
    item.backupKept = backupKept;
    if (stagedFiles) {
        stagedFiles->append(item);
    } else if (!FileInstaller::install({ item }, &journal, nullptr, this)) {
        journal.rollback(this);
        errorCancel();
        return;
    }
    listJournal->appendList(journal);
    // The list's journal decides about these changes from now on: undoing
    // them here too would delete whatever the list restored or installed.
    journal.clear();
    const QString name = QFileInfo(spec.pureDestFilePath()).fileName();
    if (movedAside && !Configuration::getSpecialFileNames().contains(name))
        deleteList->append(spec.oldDestFileName());
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    const bool handedOver = state() == TaskState::Finished;
    clearSubTasksAndReset();
    // Only a run that was left between two steps still owns changes to undo.
    if (handedOver)
        journal.clear();
    else
        journal.rollback(this);
    movedAside = false;
}
