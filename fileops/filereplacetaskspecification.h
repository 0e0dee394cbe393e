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
#include <QStringList>

// Installs one downloaded file: writes the new content beside the installed
// file as "_new_" + its name (copy, or decompression and MD5 check) with its
// installed mode (FileModes), then puts it in place with one rename, keeping the old file as
// the backup (FileInstaller); on success it hands its journal to the list's
// journal and queues the backup for deletion. With stagedFiles set, the file
// is only staged and appended there for the list to install in one batch.
// On failure or a user cancel with steps left it undoes its own changes at
// once; the installed file is never touched before its replacement is
// complete. deleteList, listJournal and stagedFiles are not
// owned and must outlive the task.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceTaskSpecification(FileReplaceSpecification& spec, QList<QString>* deleteList,
                                 RollbackDataList* listJournal, const TaskContext& context, QObject* parent,
                                 double weight);

    void makeSubtasksAndStart();
    // Where the new content is written before it is renamed over the target.
    QString stagedFilePath() const;
    static QString stagedFilePrefix();
    // An entry's staged, target and backup paths in the installation (the
    // backup not yet known to be kept): the one place they are named.
    static FileInstaller::Item installItem(const FileReplaceSpecification& entry, const TaskContext& context);

    FileReplaceSpecification spec;
    QList<QString>* deleteList;
    RollbackDataList* listJournal;
    RollbackDataList journal;
    TaskContext context;
    bool movedAside;
    // The backup name already holds an older version that an adopted journal
    // restores on failure; it is kept instead of made again.
    bool backupKept;
    QList<FileInstaller::Item>* stagedFiles;
    // Backups that must not be deleted; may be null. Not owned.
    const QSet<QString>* keptBackups;

public slots:
    // Undoes the changes of a run left between two steps; a finished run's
    // changes belong to the list. Refused while a step runs.
    void reset() override;
    void subtasksDone() override;
protected:
    void run() override;

};
