// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/taskcontext.h"
#include "fileops/fileinstaller.h"
#include "release/filespecifications.h"
#include "tasks/asynctaskspecification.h"
#include "tasks/rollback.h"

#include <QList>
#include <QSet>
#include <QString>

#include <memory>

struct FileReplaceBatchWork;

// Stages a run of files installed as stored, one after another in one pool
// job: for each, what a killed run left at its "_new_" name goes, a stale
// backup in the way is deleted (one an adopted journal still needs is kept),
// and the download is copied beside the target as "_new_" + name with its
// installed mode. One task, one hand-off and one result for many small files
// instead of a replacement task each. A user cancel stops the work between
// two files. On success the staged files go to stagedFiles (in list order),
// their journal to the list's and the backups to come to deleteList; on a
// failure or a cancel the task removes what it staged. Nothing passed by
// pointer is owned.
class FileReplaceBatchTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceBatchTaskSpecification(const QList<FileReplaceSpecification>& entries, QList<QString>* deleteList,
                                      RollbackDataList* listJournal, QList<FileInstaller::Item>* stagedFiles,
                                      const QSet<QString>* keptBackups, const TaskContext& context,
                                      QObject* parent, double weight);
    ~FileReplaceBatchTaskSpecification() override;

    QList<FileReplaceSpecification> entries;
    QList<QString>* deleteList;
    RollbackDataList* listJournal;
    QList<FileInstaller::Item>* stagedFiles;
    // May be null.
    const QSet<QString>* keptBackups;
    TaskContext context;
    // The staged files until they are handed to the list.
    RollbackDataList journal;

public slots:
    // Undoes the staging of a run that did not hand over; refused (an
    // assertion in every build) while the work runs.
    void reset() override;
    void userCanceled() override;

protected:
    void run() override;
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

private:
    std::shared_ptr<FileReplaceBatchWork> m_work;
};
