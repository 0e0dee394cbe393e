// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/taskcontext.h"
#include "release/filespecifications.h"
#include "release/productini.h"
#include "tasks/asynctaskspecification.h"

#include <QString>
#include <QVector>
#include <QSharedPointer>

class QSettings;

// Compares the product ini with the installation and the temporary directory
// on a pool thread and fills the lists it shares with its task. Holds its own
// copy of the run's facts, so the worker thread reads nothing shared.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    MakeDownloadReplaceListFunc(const TaskContext& context,
                                const QSharedPointer<FileSpecifications>& specifications);

public slots:
    bool run() override;

private:
    // One product ini line, and what the check of its files found.
    struct Item : ProductIni::Line
    {
        // Delete: the file exists. Entry: the installed file is not up to date.
        bool listed = false;
        // Entry: the temporary copy is missing or wrong too.
        bool needsDownload = false;
        // Entry: the MD5 of the installed file, when it has one.
        QString installedMd5;
        // Compressed entry: its unpacked file is in the temporary directory.
        bool unpackedReady = false;
    };

    // The keys outside any section name the release; one that differs from
    // the requested release refuses the file. signedVersion gets the version
    // it names, when it names one.
    bool checkReleaseKeys(QSettings& settings, int& signedVersion);
    // Safe on any thread: reads files and the copied facts only.
    void check(Item& item) const;
    // Checks every item on this thread and idle pool threads.
    void checkAll(QVector<Item>& items, int n);

    QString m_tempDir;
    QString m_clientType;
    int m_clientVersion;
    QString m_appRootPath;
    QSharedPointer<FileSpecifications> m_specifications;
};

// Builds the download, replace and delete lists of a run. The caller's
// specifications must outlive the task; they are replaced only by a successful
// run and left untouched by a failed one.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    MakeDownloadReplaceListTaskSpecification(const TaskContext& context, FileSpecifications& specifications,
                                             QObject* parent, double weight);

protected:
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

private:
    TaskContext m_context;
    FileSpecifications& m_destSpecifications;
    // Shared with the worker so that a task deleted mid-run leaves it valid
    // lists to write; each execution gets fresh ones.
    QSharedPointer<FileSpecifications> m_specifications;
};
