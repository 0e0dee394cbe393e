// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/slowfileoptaskspecification.h"

// Copies source to destination on the pool; fails if anything (a link too)
// is at destination. On the source's file system the destination is a hard
// link to the source instead of a copy: the source must not be written in
// place afterwards (writers of the session's files replace them by a new
// file). The copy gets FileModes::installedMode for
// installedPath, set on the open file. The journal is not owned; on success
// it gains CreateFile for destination.
class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileCopyTaskSpecification(RollbackDataList* journal, const QString& source, const QString& destination,
                              QObject* parent, double weight);

    // The path the copy will be installed at; empty: judged by content only.
    QString installedPath;

protected:
    ASyncFunc* createFunction() override;
};

class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileCopyFunc(const QString& source, const QString& destination, const QString& installedPath);

    QString installedPath;

    // The copy itself, for any thread; on failure the system's reason is in
    // *reason and nothing is left at destination.
    static bool copy(const QString& source, const QString& destination, const QString& installedPath,
                     QString* reason);

public slots:
    // Worker thread.
    bool run() override;
};
