// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/slowfileoptaskspecification.h"

// Decompresses the gzip file source to destination on the pool. Data that is
// not gzip is passed through unchanged. Fails if anything (a link too) is at
// destination; on any later failure what it wrote is deleted. The output gets
// FileModes::installedMode for installedPath, set on the open file. The
// journal is not owned; on success it gains CreateFile for destination.
class FileUnzipTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnzipTaskSpecification(RollbackDataList* journal, const QString& source, const QString& destination,
                               QObject* parent, double weight);

    // The path the output will be installed at; empty: judged by content only.
    QString installedPath;

protected:
    ASyncFunc* createFunction() override;
};

class FileUnzipFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnzipFunc(const QString& source, const QString& destination, const QString& installedPath);

    // Streams gzPath into the new, empty file fd (which it closes) through
    // one fixed buffer and sets the mode; false on a read, format, write or
    // mode failure.
    bool unzipFile(int fd, const QString& gzPath);

    QString installedPath;

public slots:
    // Worker thread.
    bool run() override;
};
