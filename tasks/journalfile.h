// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/rollback.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QObject;

// The rollback journal of the replacement phase on disk, in the installation
// it protects (a reboot empties the temporary directory), so that a later run
// can undo what a killed run changed. Append-only, one line per journal
// entry, each line with its own checksum. Every run of the replace list opens
// a segment naming its target version; a segment ends undone (its changes
// were put back) or committed (the whole replacement completed, which also
// settles every segment before it), and a committed segment names the
// deletions still to be made after it. Lines are queued by add() and
// reach the file only through flush() (survives a kill) or sync() (survives
// a power cut), which the writer calls before making the changes they undo.
// Event-loop thread only.
class JournalFile
{
public:
    enum Mark {
        BatchEnd,
        Committed,
        Undone
    };

    // What a journal on disk says. Entries are in the order written.
    struct Contents
    {
        bool exists = false;
        // Not settled: to be undone, newest first, if the run fails.
        QList<RollbackData> open;
        // Of committed segments: only their backups are left to remove.
        QList<RollbackData> settled;
        // Of committed segments: files the delete step has to remove.
        QStringList deletions;
        // The target version of the last segment begun; 0 when none is named.
        int version = 0;
    };

    // The journal's path in the directory that holds it.
    static QString pathIn(const QString& directory);
    // Where an updater before this one kept it: in the session directory.
    static QString legacyPathIn(const QString& sessionDir);

    explicit JournalFile(const QString& path);
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // Opens for appending, creating the file and its directory if needed,
    // and starts a segment for the given target version (queued, like every
    // line). A last line that a kill or a power cut left incomplete is cut off
    // first, so that nothing is appended to it. False with the reason in *error.
    bool open(QString* error, int version = 0);
    bool isOpen() const;
    QString path() const;

    void add(const RollbackData& entry);
    // A file the delete step removes once the replacement is committed.
    void addDeletion(const QString& path);
    void addMark(Mark mark);
    // Writes the queued lines.
    bool flush();
    // Writes the queued lines and makes the file's data durable.
    bool sync();

    // False with a reason for the user in *error when the file exists but
    // cannot be read or holds a damaged line; an incomplete last line (the
    // write a kill interrupted) is ignored.
    static bool read(const QString& path, Contents* contents, QString* error);
    // Undoes entries newest first like RollbackDataList::rollback, skipping
    // silently what never took effect or was already undone (a journal line
    // is written before its change). True if every undo attempted succeeded.
    static bool undo(QList<RollbackData> entries, QObject* reporter);

private:
    QString m_path;
    int m_fd;
    QByteArray m_pending;
};
