// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fileops/filedeletetaskspecification.h"

#include <QFile>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool failIfNotDeleted, const QString& path,
                                                         QObject* parent, double weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight)
    , failIfNotDeleted(failIfNotDeleted)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    QFile file(path);
    // Removal is always tried. With failIfNotDeleted false, any failure counts as success and is
    // not reported, including a file that was already gone.
    const bool deleted = file.remove();
    if (!failIfNotDeleted)
        return true;
    if (!deleted) {
        emit message(QString("Could not delete '%1': %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}
