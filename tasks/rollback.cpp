// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tasks/rollback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Undoes a backup and the file written in its place as one step: the backup
// is renamed over the file, so the name never goes missing.
bool restoreBackup(const RollbackData& backup, QObject* reporter)
{
    // backup.path is the backup's current name and backup.oldPath is the file's own name.
    // std::rename replaces the new file in one step, so the name always exists.
    const QByteArray from = QFile::encodeName(backup.path);
    if (std::rename(from.constData(), QFile::encodeName(backup.oldPath).constData()) != 0) {
        RollbackData::message(reporter,
                              QString("warning: rollback rename %1 to %2 failed").arg(backup.oldPath, backup.path));
        return false;
    }
    // A backup made as a hard link is the same file: rename() leaves both names.
    struct stat st;
    // POSIX rename does nothing when both names link to the same file. If the backup name is still
    // there, it is unlinked.
    if (::lstat(from.constData(), &st) == 0)
        ::unlink(from.constData());
    return true;
}

} // namespace

RollbackData::RollbackData(Operation operation, const QString& oldPath, const QString& path)
    : path(path)
    , oldPath(oldPath)
    , operation(operation)
{
}

RollbackData::RollbackData(Operation operation, const QString& path)
    : path(path)
    , operation(operation)
{
}

void RollbackData::message(QObject* reporter, QString text)
{
    if (!reporter)
        return;
    // The call is made by name with AutoConnection: direct when reporter lives on the calling
    // thread, queued otherwise.
    QMetaObject::invokeMethod(reporter, "message", Qt::AutoConnection, Q_ARG(QString, text));
}

bool RollbackData::rollback(QObject* reporter)
{
    switch (operation) {
    case Rename:
        // QFile::rename fails if oldPath exists, so a plain Rename never overwrites, unlike
        // restoreBackup.
        if (!QFile::rename(path, oldPath)) {
            message(reporter, QString("warning: rollback rename %1 to %2 failed").arg(oldPath, path));
            return false;
        }
        return true;
    case CreateFile:
        if (!QFile::remove(path)) {
            message(reporter, QString("warning: rollback create file %1 failed").arg(path));
            return false;
        }
        return true;
    case CreateDir: {
        // cleanPath drops a trailing slash, so "/a/b/" gives the parent "/a" and the name "b".
        // rmdir removes only an empty directory.
        const QFileInfo info(QDir::cleanPath(path));
        if (!info.dir().rmdir(info.fileName())) {
            message(reporter, QString("warning: rollback create dir %1 failed").arg(path));
            return false;
        }
        return true;
    }
    }
    // Every Operation returns above, so this is reached only for a value outside the enum.
    qFatal("Should not reach here");
    return false;
}

void RollbackDataList::add(const RollbackData& entry)
{
    entries.append(entry);
}

void RollbackDataList::appendList(const RollbackDataList& other)
{
    entries.append(other.entries);
}

void RollbackDataList::clear()
{
    entries.clear();
}

bool RollbackDataList::rollback(QObject* reporter)
{
    bool result = true;
    while (!entries.isEmpty()) {
        RollbackData entry = entries.takeLast();
        // Newest first. With [Rename(app→app.bak), CreateFile(app)], one restoreBackup renames
        // app.bak over app and consumes both entries.
        if (entry.operation == RollbackData::CreateFile && !entries.isEmpty()
            && entries.last().operation == RollbackData::Rename && entries.last().oldPath == entry.path) {
            if (!restoreBackup(entries.takeLast(), reporter))
                result = false;
            continue;
        }
        // A failure only sets the result false; the remaining entries are still undone.
        if (!entry.rollback(reporter))
            result = false;
    }
    return result;
}
