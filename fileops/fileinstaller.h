// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QList>
#include <QString>

#include <functional>

class JournalFile;
class QObject;
class RollbackDataList;

// Puts files written beside their targets in place, a batch at a time, so
// that every installed path holds a complete old or complete new file at any
// instant, even across a power cut:
//   1. the journal lines of the whole batch are written;
//   2. one syncfs per file system makes the staged files' data durable, one
//      fdatasync the journal lines;
//   3. per file: the old file is kept under its backup name (a hard link, a
//      copy where links are not possible), then the staged file is renamed
//      over the target;
//   4. one syncfs per file system again, which makes the touched directories
//      durable, then the batch's end mark, synced.
// Event-loop thread only.
class FileInstaller
{
public:
    struct Item
    {
        QString staged;
        QString target;
        QString backup;
        // The backup name holds an older version to go back to: no new backup.
        bool backupKept = false;
    };

    // journal: the in-memory journal holding CreateFile for each staged file;
    // each installed file's entry becomes Rename target -> backup (when there
    // was a target) and CreateFile target, appended in installation order.
    // diskJournal may be null. On failure the reason is sent through the
    // reporter's message(QString) and false returned; what was installed is in
    // journal for the caller to undo. Nothing is owned.
    static bool install(const QList<Item>& items, RollbackDataList* journal, JournalFile* diskJournal,
                        QObject* reporter);

    // Called with a step name ("journalled", "backup", "renamed", "done") and
    // the target after each step; for tests that look at the file system
    // between steps. Empty by default.
    static std::function<void(const QString& step, const QString& target)> stepHook;
};
