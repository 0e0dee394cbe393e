// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/fileinstaller.h"

#include "tasks/disksync.h"
#include "tasks/journalfile.h"
#include "tasks/rollback.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

std::function<void(const QString&, const QString&)> FileInstaller::stepHook;

namespace {

void step(const char* name, const QString& target)
{
    if (FileInstaller::stepHook)
        FileInstaller::stepHook(QString::fromLatin1(name), target);
}

bool keepBackup(const QString& target, const QString& backup, QString* reason)
{
    if (::link(QFile::encodeName(target).constData(), QFile::encodeName(backup).constData()) == 0)
        return true;
    if (errno == EEXIST) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // File systems without hard links: QFile::copy writes a temporary file
    // and renames it, so the backup name also only ever holds a whole file.
    QFile file(target);
    if (file.copy(backup))
        return true;
    *reason = file.errorString();
    return false;
}

// Drops the CreateFile entry of each staged file that was renamed into place
// (the newest one of its path) from the first `count` entries, then appends
// `added`: one pass over the journal rather than a search per file, which
// was quadratic in a release of thousands of files.
void settleJournal(RollbackDataList* journal, int count, QSet<QString> renamed, const QList<RollbackData>& added)
{
    QList<RollbackData>& entries = journal->entries;
    QList<bool> drop(count, false);
    for (int i = count - 1; i >= 0 && !renamed.isEmpty(); --i) {
        const RollbackData& e = entries.at(i);
        if (e.operation == RollbackData::CreateFile && renamed.remove(e.path))
            drop[i] = true;
    }
    QList<RollbackData> kept;
    kept.reserve(entries.size() + added.size());
    for (int i = 0; i < entries.size(); ++i)
        if (i >= count || !drop.at(i))
            kept.append(entries.at(i));
    kept.append(added);
    entries = kept;
}

} // namespace

bool FileInstaller::install(const QList<Item>& items, RollbackDataList* journal, JournalFile* diskJournal,
                            QObject* reporter)
{
    if (items.isEmpty())
        return true;

    QList<bool> replacing;
    QSet<QString> directories;
    QSet<dev_t> devices;
    // One directory per file system, to reach it by.
    QStringList syncRoots;
    for (const Item& item : items) {
        struct stat st;
        replacing << (::lstat(QFile::encodeName(item.target).constData(), &st) == 0);
        const QString dir = QFileInfo(item.target).path();
        if (!directories.contains(dir) && ::stat(QFile::encodeName(dir).constData(), &st) == 0
            && !devices.contains(st.st_dev)) {
            devices.insert(st.st_dev);
            syncRoots << dir;
            // The staged files' data must be on disk before a rename makes
            // them the installed files.
            if (!DiskSync::syncFileSystem(dir)) {
                RollbackData::message(reporter, QString("Could not write '%1' to disk: %2")
                                                    .arg(dir, QString::fromLocal8Bit(std::strerror(errno))));
                return false;
            }
        }
        directories.insert(dir);
        if (diskJournal) {
            if (replacing.last())
                diskJournal->add(RollbackData(RollbackData::Rename, item.target, item.backup));
            diskJournal->add(RollbackData(RollbackData::CreateFile, item.target));
        }
    }
    if (diskJournal && !diskJournal->sync()) {
        RollbackData::message(reporter, QString("Could not write the rollback journal %1").arg(diskJournal->path()));
        return false;
    }
    for (const Item& item : items)
        step("journalled", item.target);

    // The in-memory journal is read only after this returns: the renamed
    // files' entries are brought in at each return.
    const int journalled = int(journal->entries.size());
    QSet<QString> renamed;
    QList<RollbackData> added;
    for (int i = 0; i < items.size(); ++i) {
        const Item& item = items.at(i);
        struct stat st;
        const bool kept = item.backupKept && ::lstat(QFile::encodeName(item.backup).constData(), &st) == 0;
        if (replacing.at(i) && !kept) {
            QString reason;
            if (!keepBackup(item.target, item.backup, &reason)) {
                RollbackData::message(reporter,
                                      QString("Could not copy '%1' to '%2': %3").arg(item.target, item.backup, reason));
                settleJournal(journal, journalled, renamed, added);
                return false;
            }
            step("backup", item.target);
        }
        if (std::rename(QFile::encodeName(item.staged).constData(), QFile::encodeName(item.target).constData())
            != 0) {
            RollbackData::message(reporter, QString("Could not rename '%1' to '%2': %3")
                                                .arg(item.staged, item.target,
                                                     QString::fromLocal8Bit(std::strerror(errno))));
            if (replacing.at(i) && !kept)
                QFile::remove(item.backup);
            settleJournal(journal, journalled, renamed, added);
            return false;
        }
        renamed.insert(item.staged);
        if (replacing.at(i))
            added.append(RollbackData(RollbackData::Rename, item.target, item.backup));
        added.append(RollbackData(RollbackData::CreateFile, item.target));
        step("renamed", item.target);
    }
    settleJournal(journal, journalled, renamed, added);

    // Failures from here on leave complete files; they only weaken the
    // promise for a power cut in the next moments, so they are not fatal.
    // One syncfs commits the renames of every touched directory at once,
    // where an fsync per directory would wait for the disk once per directory.
    for (const QString& dir : syncRoots)
        DiskSync::syncFileSystem(dir);
    if (diskJournal) {
        diskJournal->addMark(JournalFile::BatchEnd);
        diskJournal->sync();
    }
    for (const Item& item : items)
        step("done", item.target);
    return true;
}
