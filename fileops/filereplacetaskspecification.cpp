// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/filereplacetaskspecification.h"

#include "config/configuration.h"
#include "download/checksignaturetaskspecification.h"
#include "fileops/filecopytaskspecification.h"
#include "fileops/fileinstaller.h"
#include "fileops/filedeletetaskspecification.h"
#include "fileops/fileunziptaskspecification.h"

#include <QFile>
#include <QFileInfo>

const QStringList FileReplaceTaskSpecification::executableFiles {
    "cvxclient_linux_x86", "cvxclient_linux_amd64", "cvxclient_runscript.sh", "update", "crash_notice",
    "plugin_setup"
};
const QStringList FileReplaceTaskSpecification::executableSuffixes { "so", "so.4" };

FileReplaceTaskSpecification::FileReplaceTaskSpecification(FileReplaceSpecification& spec,
                                                           QList<QString>* deleteList,
                                                           RollbackDataList* listJournal,
                                                           Configuration* configuration, QObject* parent,
                                                           double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , spec(spec)
    , deleteList(deleteList)
    , listJournal(listJournal)
    , configuration(configuration)
    , movedAside(false)
    , backupKept(false)
    , stagedFiles(nullptr)
    , keptBackups(nullptr)
{
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QString("add/replace %1").arg(spec.fileName));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const FileReplaceSpecification& entry = spec;
    const QString root = Configuration::getAppRootPath();
    const QString source = configuration->m_tempDir + "/" + entry.fileName;
    const QString target = root + "/" + entry.destFileName(QString());
    const QString backup = root + "/" + entry.oldDestFileName();
    const QString staged = stagedFilePath();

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
    if (entry.hasUnzip()) {
        addSubTask(new FileUnzipTaskSpecification(&journal, source, staged, this, remaining - 0.2));
        // Checked against the sum of the uncompressed content.
        addSubTask(new CheckSignatureTaskSpecification(staged, entry.md5, true, this, 0.2));
    } else {
        addSubTask(new FileCopyTaskSpecification(&journal, source, staged, this, remaining));
    }
    executeSubTasks();
}

QString FileReplaceTaskSpecification::stagedFilePath() const
{
    return Configuration::getAppRootPath() + "/" + spec.destFileName(stagedFilePrefix());
}

QString FileReplaceTaskSpecification::stagedFilePrefix()
{
    return QStringLiteral("_new_");
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (getStateFromSubTasks() != Finished) {
        journal.rollback(this);
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    const QString root = Configuration::getAppRootPath();
    const FileInstaller::Item item { stagedFilePath(), root + "/" + spec.destFileName(QString()),
                                     root + "/" + spec.oldDestFileName(), backupKept };
    // Marked while it is still the staged file: the installed name never
    // holds the file without its mode.
    markExecutable(item.staged, item.target);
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
    if (movedAside && !configuration->isSpecialFileName(QFileInfo(spec.pureDestFilePath()).fileName()))
        deleteList->append(spec.oldDestFileName());
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    const bool handedOver = state == Finished;
    clearSubTasksAndReset();
    // Only a run that was left between two steps still owns changes to undo.
    if (handedOver)
        journal.clear();
    else
        journal.rollback(this);
    movedAside = false;
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString& filePath)
{
    markExecutable(filePath, filePath);
}

void FileReplaceTaskSpecification::markExecutable(const QString& filePath, const QString& installedPath)
{
    const QFileInfo info(installedPath);
    if (!executableFiles.contains(info.fileName()) && !executableSuffixes.contains(info.completeSuffix()))
        return;
    // Never world-writable: any local user could then replace the client's
    // programs and libraries.
    QFile::setPermissions(filePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                        | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                        | QFileDevice::ReadOther | QFileDevice::ExeOther);
}
