// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/filereplacebatchtaskspecification.h"

#include "config/configuration.h"
#include "fileops/filecopytaskspecification.h"
#include "fileops/filereplacetaskspecification.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>

// Shared by the task and its pool job: the job fills it, the task reads it
// once the result has arrived.
struct FileReplaceBatchWork
{
    struct File
    {
        QString source;
        QString staged;
        QString target;
        QString backup;
        QString name;
        // The backup name holds an older version an adopted journal restores.
        bool backupNeeded = false;
        // Filled by the job.
        bool movedAside = false;
        bool backupKept = false;
    };
    QList<File> files;
    // Set from the event-loop thread; read between two files.
    std::atomic<bool> cancel { false };
    // Files staged completely, from the first on.
    int staged = 0;
    bool canceled = false;
};

namespace {

class BatchFunc : public ASyncFunc
{
public:
    explicit BatchFunc(std::shared_ptr<FileReplaceBatchWork> work)
        : m_work(std::move(work))
    {
    }

    bool run() override
    {
        QElapsedTimer sinceProgress;
        sinceProgress.start();
        const int count = int(m_work->files.size());
        for (int i = 0; i < count; ++i) {
            // Between files only: a job handed to the pool does its first
            // file, as a replacement's started copy runs to its end.
            if (i > 0 && m_work->cancel.load()) {
                m_work->canceled = true;
                return false;
            }
            if (!stage(m_work->files[i]))
                return false;
            m_work->staged = i + 1;
            // Often enough for the bar, rarely enough to cost nothing; the
            // first file at once, so a slow job shows it has begun.
            if (i + 1 < count && (i == 0 || sinceProgress.elapsed() >= 20)) {
                sinceProgress.restart();
                emit progress(double(i + 1) / count);
            }
        }
        return true;
    }

private:
    bool stage(FileReplaceBatchWork::File& file)
    {
        // Left by a killed run; the copy does not overwrite.
        QFile::remove(file.staged);
        file.movedAside = false;
        file.backupKept = false;
        if (QFileInfo::exists(file.target)) {
            // Not following links: a dangling link at the backup name is in
            // the way like any other stale backup.
            const QFileInfo existing(file.backup);
            if (existing.exists() || existing.isSymLink()) {
                if (file.backupNeeded) {
                    file.backupKept = true;
                } else {
                    QFile stale(file.backup);
                    if (!stale.remove()) {
                        emit message(QString("Could not delete '%1': %2").arg(file.backup, stale.errorString()));
                        return false;
                    }
                }
            }
            file.movedAside = true;
        }
        QString reason;
        if (FileCopyFunc::copy(file.source, file.staged, file.target, &reason))
            return true;
        const QString failure = QString("Could not copy '%1' to '%2'").arg(file.source, file.staged);
        emit message(reason.isEmpty() ? failure : failure + ": " + reason);
        return false;
    }

    std::shared_ptr<FileReplaceBatchWork> m_work;
};

} // namespace

FileReplaceBatchTaskSpecification::FileReplaceBatchTaskSpecification(
    const QList<FileReplaceSpecification>& entries, QList<QString>* deleteList, RollbackDataList* listJournal,
    QList<FileInstaller::Item>* stagedFiles, const QSet<QString>* keptBackups, const TaskContext& context,
    QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , entries(entries)
    , deleteList(deleteList)
    , listJournal(listJournal)
    , stagedFiles(stagedFiles)
    , keptBackups(keptBackups)
    , context(context)
{
}

FileReplaceBatchTaskSpecification::~FileReplaceBatchTaskSpecification() = default;

void FileReplaceBatchTaskSpecification::run()
{
    for (const FileReplaceSpecification& entry : std::as_const(entries))
        emit message(QString("add/replace %1").arg(entry.fileName));
    ASyncTaskSpecification::run();
}

ASyncFunc* FileReplaceBatchTaskSpecification::createFunction()
{
    // A fresh record per run: a job of an earlier run never writes into it.
    m_work = std::make_shared<FileReplaceBatchWork>();
    m_work->files.reserve(entries.size());
    for (const FileReplaceSpecification& entry : std::as_const(entries)) {
        const FileInstaller::Item paths = FileReplaceTaskSpecification::installItem(entry, context);
        FileReplaceBatchWork::File file;
        file.source = context.tempDir + "/" + entry.fileName;
        file.staged = paths.staged;
        file.target = paths.target;
        file.backup = paths.backup;
        file.name = QFileInfo(entry.pureDestFilePath()).fileName();
        file.backupNeeded = keptBackups && keptBackups->contains(file.backup);
        m_work->files.append(file);
    }
    return new BatchFunc(m_work);
}

void FileReplaceBatchTaskSpecification::userCanceled()
{
    ASyncTaskSpecification::userCanceled();
    if (m_work && state() == TaskState::Running)
        m_work->cancel.store(true);
}

void FileReplaceBatchTaskSpecification::runDone(bool ok)
{
    if (state() != TaskState::Running)
        return;
    const FileReplaceBatchWork& work = *m_work;
    for (int i = 0; i < work.staged; ++i)
        journal.add(RollbackData(RollbackData::CreateFile, work.files.at(i).staged));
    if (!ok) {
        journal.rollback(this);
        if (work.canceled)
            userCancel();
        else
            errorCancel();
        return;
    }
    static const QStringList special = Configuration::getSpecialFileNames();
    for (int i = 0; i < work.staged; ++i) {
        const FileReplaceBatchWork::File& file = work.files.at(i);
        stagedFiles->append({ file.staged, file.target, file.backup, file.backupKept });
        if (file.movedAside && !special.contains(file.name))
            deleteList->append(entries.at(i).oldDestFileName());
    }
    listJournal->appendList(journal);
    // The list's journal decides about these files from now on: undoing
    // them here too would delete whatever the list restored or installed.
    journal.clear();
    finish();
}

void FileReplaceBatchTaskSpecification::reset()
{
    Q_ASSERT_X(state() != TaskState::Running, "FileReplaceBatchTaskSpecification::reset",
               "a subtask is still running: cancel and let the list end first");
    // A finished batch handed its files over; only a run that ended
    // otherwise still owns what it staged.
    if (state() == TaskState::Finished)
        journal.clear();
    else
        journal.rollback(this);
    m_work.reset();
    ASyncTaskSpecification::reset();
}
