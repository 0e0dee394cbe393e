// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/sessionrecovery.h"

#include "config/configuration.h"
#include "config/updateinidata.h"
#include "fileops/filereplacetaskspecification.h"
#include "release/productini.h"
#include "tasks/disksync.h"
#include "tasks/journalfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

SessionRecovery::SessionRecovery(QObject* parent)
    : QObject(parent)
{
}

bool SessionRecovery::settle(int clientVersion, const QString& journalDir, QString& sessionDir)
{
    int version = 0;
    QString type;
    QString dir;
    QString rejected;
    const bool haveSession = UpdateIniData::get(&version, &type, &dir, &rejected);
    // Only ever a session directory of ours is emptied or removed.
    if (!haveSession && !rejected.isEmpty())
        emit message(QString("Ignoring the previous session record: %1 is not a session directory").arg(rejected));
    // An updater before this one kept its journal in the session directory:
    // whatever it left open is undone, it is never adopted.
    if (haveSession && QFileInfo::exists(JournalFile::legacyPathIn(dir))) {
        removeLegacyStagedFiles(dir, type);
        if (!settleJournal(JournalFile::legacyPathIn(dir), false, clientVersion))
            return false;
    }
    // The journal in the installation outlives a reboot that emptied the
    // session directory: it is settled even when no session is recorded.
    if (!settleJournal(JournalFile::pathIn(journalDir), true, clientVersion))
        return false;
    sessionDir.clear();
    if (!haveSession)
        return true;
    if (version == clientVersion) {
        // The downloads stay for this run to check and use.
        emit message(QString("Previous update session for v. %1 found").arg(version));
        sessionDir = dir;
    } else {
        dropSession(version, dir);
    }
    return true;
}

void SessionRecovery::dropSession(int version, const QString& dir)
{
    emit message(QString("Cleanup previous session (v. %1, %2) files...").arg(version).arg(dir));
    cleanupDirectory(dir);
    QDir parent(QFileInfo(dir).absolutePath());
    if (parent.exists()) {
        if (parent.rmdir(QFileInfo(dir).fileName()))
            emit message("Ok");
        else
            emit message("Failed to remove directory");
    }
    UpdateIniData::cleanup();
}

bool SessionRecovery::rollBack(const QString& journalDir)
{
    return rollbackJournal(JournalFile::pathIn(journalDir));
}

void SessionRecovery::cleanup(const QString& journalDir)
{
    emit message("Remove temporary files...");
    int version = 0;
    QString dir;
    // The deletions are made: only the backups are left of the journal.
    const QString journal = JournalFile::pathIn(journalDir);
    removeJournalledBackups(journal);
    removeJournal(journal);
    if (UpdateIniData::get(&version, nullptr, &dir)) {
        // An earlier updater's, of the same version.
        removeJournalledBackups(JournalFile::legacyPathIn(dir));
        cleanupDirectory(dir);
        QDir parent(QFileInfo(dir).absolutePath());
        if (parent.exists())
            parent.rmdir(QFileInfo(dir).fileName());
        UpdateIniData::cleanup();
    }
    emit message("Temporary files removed.");
}

void SessionRecovery::cleanupDirectory(const QString& path)
{
    const QDir dir(path);
    const QDir::Filters common = QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot;
    const QFileInfoList files = dir.entryInfoList(QDir::Files | common);
    for (const QFileInfo& info : files) {
        // Re-checked without following: the listing's filter is not a promise.
        if (!info.isSymLink())
            QFile::remove(info.absoluteFilePath());
    }
    const QFileInfoList dirs = dir.entryInfoList(QDir::Dirs | common);
    for (const QFileInfo& info : dirs) {
        if (info.isSymLink())
            continue;
        cleanupDirectory(info.absoluteFilePath());
        dir.rmdir(info.fileName());
    }
}

void SessionRecovery::removeOldFiles(const QString& directory)
{
    QSet<QString> needed;
    QStringList journals { JournalFile::pathIn(Configuration::getStateDirectory()) };
    int version = 0;
    QString dir;
    if (UpdateIniData::get(&version, nullptr, &dir))
        journals << JournalFile::legacyPathIn(dir);
    for (const QString& path : journals) {
        JournalFile::Contents journal;
        if (!JournalFile::read(path, &journal, nullptr))
            return;
        for (const RollbackData& e : journal.open)
            if (e.operation == RollbackData::Rename)
                needed.insert(QFileInfo(e.path).absoluteFilePath());
    }
    const QString& prefix = Configuration::getSpecialFileRenamePrefix();
    const QStringList names = Configuration::getSpecialFileNames();
    for (const QString& name : names) {
        const QString backup = directory + "/" + prefix + name;
        if (!needed.contains(QFileInfo(backup).absoluteFilePath()))
            QFile::remove(backup);
    }
}

bool SessionRecovery::settleJournal(const QString& path, bool mayAdopt, int clientVersion)
{
    JournalFile::Contents journal;
    QString unreadable;
    if (!JournalFile::read(path, &journal, &unreadable)) {
        emit fatalError(unreadable);
        return false;
    }
    if (!journal.exists)
        return true;
    // A committed run killed in its delete step, whatever version runs now.
    if (!journal.deletions.isEmpty())
        emit message("Finishing the deletions of an earlier update");
    for (const QString& file : std::as_const(journal.deletions))
        QFile::remove(file);
    removeBackups(journal.settled);
    if (!journal.open.isEmpty() && mayAdopt && journal.version == clientVersion) {
        // This run appends to it, and undoes it all (the killed run's changes
        // too) if it is cancelled or fails. What the killed run was still
        // writing goes now; nothing else of that name is touched.
        const QString prefix = FileReplaceTaskSpecification::stagedFilePrefix();
        for (const RollbackData& e : std::as_const(journal.open)) {
            if (e.operation == RollbackData::CreateFile && QFileInfo(e.path).fileName().startsWith(prefix))
                QFile::remove(e.path);
        }
        return true;
    }
    if (!journal.open.isEmpty()) {
        emit message("rolling back file updates");
        JournalFile::undo(journal.open, this);
    }
    removeJournal(path);
    return true;
}

bool SessionRecovery::rollbackJournal(const QString& path)
{
    JournalFile::Contents journal;
    QString unreadable;
    if (!JournalFile::read(path, &journal, &unreadable)) {
        emit fatalError(unreadable);
        return false;
    }
    if (!journal.open.isEmpty()) {
        emit message("rolling back file updates");
        // Staged files are journalled too, so this also removes them (and
        // only them) before the directories they are in.
        JournalFile::undo(journal.open, this);
    }
    // What was committed cannot be undone: the next start finishes it.
    if (journal.exists && journal.settled.isEmpty())
        removeJournal(path);
    return true;
}

void SessionRecovery::removeJournalledBackups(const QString& path)
{
    JournalFile::Contents journal;
    if (JournalFile::read(path, &journal, nullptr))
        removeBackups(journal.settled + journal.open);
}

void SessionRecovery::removeBackups(const QList<RollbackData>& entries)
{
    const QStringList special = Configuration::getSpecialFileNames();
    for (const RollbackData& e : entries) {
        // Special files' backups go at the next start, as after any run.
        if (e.operation == RollbackData::Rename && !special.contains(QFileInfo(e.oldPath).fileName()))
            QFile::remove(e.path);
    }
}

void SessionRecovery::removeLegacyStagedFiles(const QString& sessionDir, const QString& type)
{
    const QString root = Configuration::getAppRootPath();
    const QString prefix = FileReplaceTaskSpecification::stagedFilePrefix();
    const QList<FileReplaceSpecification> entries
        = ProductIni::replaceEntries(ProductIni::path(sessionDir, type));
    for (const FileReplaceSpecification& spec : entries) {
        const QString staged = root + "/" + spec.destFileName(prefix);
        if (!QFileInfo(staged).isSymLink())
            QFile::remove(staged);
    }
}

void SessionRecovery::removeJournal(const QString& path)
{
    const QString dir = QFileInfo(path).path();
    if (!QFileInfo::exists(path))
        return;
    // The renames that undid or finished the run must not be lost to a power
    // cut that keeps the journal's removal.
    DiskSync::syncFileSystem(dir);
    QFile::remove(path);
    if (dir == Configuration::getStateDirectory())
        QDir().rmdir(dir);
}
