// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/rollback.h"

#include <QList>
#include <QObject>
#include <QString>

// What one run finds of earlier runs and leaves for later ones: the rollback
// journals (the installation's, and the one an earlier updater kept in its
// session directory), the session directory with its record in update.ini,
// the "_new_" files an earlier updater staged and the backups of special
// files. Nothing here is adopted or removed unless it belongs to a session or
// a journal of this installation. Main thread only.
class SessionRecovery : public QObject
{
    Q_OBJECT
public:
    explicit SessionRecovery(QObject* parent = nullptr);

    // Before a run of clientVersion whose journal lives in journalDir: undoes
    // an earlier updater's open changes, settles the installation's journal
    // (adopting it when it names clientVersion) and removes a recorded
    // session of another version. sessionDir gets the recorded session
    // directory to resume, empty when there is none. False after fatalError
    // when a journal cannot be read: the installation's state is then unknown.
    bool settle(int clientVersion, const QString& journalDir, QString& sessionDir);
    // After a cancelled or failed run: undoes what the journal in journalDir
    // left open (also a killed run's that this run adopted). False after
    // fatalError when the journal cannot be read.
    bool rollBack(const QString& journalDir);
    // After a successful run: removes the journal's backups and the journal,
    // then the recorded session's directory and the record.
    void cleanup(const QString& journalDir);

    // Empties path recursively; path itself stays. Symbolic links are neither
    // followed nor deleted.
    static void cleanupDirectory(const QString& path);
    // Deletes "_old_" + name in `directory` for every special file name: the
    // backups an earlier run could not delete while they were in use. Failures
    // are ignored; nothing else in `directory` is touched. A backup that a
    // journal (the installation's, or one in the recorded session directory
    // left by an earlier updater) may still have to put back stays, and so
    // does every one while such a journal cannot be read.
    static void removeOldFiles(const QString& directory);

signals:
    void fatalError(QString errorMessage);
    void message(QString message);

private:
    // Settles the journal at path before a run: finishes the deletions of a
    // committed run and removes its backups; then adopts what is left open
    // when mayAdopt and it names clientVersion, else undoes it and deletes the
    // journal. False after fatalError when the journal cannot be read.
    bool settleJournal(const QString& path, bool mayAdopt, int clientVersion);
    // Undoes what the journal at path left open (a killed or failed run),
    // newest first, then deletes the journal unless a committed run in it
    // still has deletions to finish. False after fatalError when the journal
    // cannot be read.
    bool rollbackJournal(const QString& path);
    // Removes the recorded session directory of another version and the record.
    void dropSession(int version, const QString& dir);
    // Deletes the backups of ordinary files named in the journal at path: a
    // killed run's, which its own delete step never reached.
    static void removeJournalledBackups(const QString& path);
    static void removeBackups(const QList<RollbackData>& entries);
    // Deletes the "_new_" files that the product ini of an earlier updater's
    // session names: that updater did not journal them.
    static void removeLegacyStagedFiles(const QString& sessionDir, const QString& type);
    // Deletes the journal at path once what it undid or finished is durable,
    // and the state directory with it when that is empty.
    static void removeJournal(const QString& path);
};
