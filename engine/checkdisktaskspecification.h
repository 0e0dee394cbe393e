// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/taskspecification.h"

#include <QString>
#include <QtGlobal>

struct FileSpecifications;

// Runs between the lists and the downloads: stops the run, before anything is
// fetched, when the installation's directories that the run writes to cannot
// be written, or when the temporary directory has no room for the downloads
// or the installation none for the staged files. A full disk found only
// halfway would cost a whole download and look like a network fault.
// Synchronous; event-loop thread.
class CheckDiskTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    // Room asked for beyond the bytes themselves: a share for file system
    // overhead, and a fixed reserve.
    static constexpr int MarginPercent = 5;
    static constexpr qint64 MarginBytes = qint64(16) * 1024 * 1024;

    // The lists are read when the task runs, not when it is made.
    CheckDiskTaskSpecification(const FileSpecifications* specifications, const QString& appRoot,
                               const QString& tempDir, QObject* parent, double weight);

    // bytes plus the margin, saturating.
    static qint64 withMargin(qint64 bytes);
    // The bytes the lists write into the temporary directory (downloads) and
    // into the installation (staged files).
    static qint64 downloadBytes(const FileSpecifications& specifications);
    static qint64 stagedBytes(const FileSpecifications& specifications, const QString& tempDir);

protected:
    void run() override;

private:
    // The reason the run cannot write below the installation, or empty.
    QString unwritableReason() const;
    // The reason there is not enough room, or empty.
    QString roomReason() const;

    const FileSpecifications* m_specifications;
    QString m_appRoot;
    QString m_tempDir;
};
