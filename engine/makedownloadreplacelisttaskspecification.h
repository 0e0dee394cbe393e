// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "engine/filespecifications.h"
#include "tasks/asynctaskspecification.h"

#include <QList>
#include <QString>
#include <QVector>
#include <QSharedPointer>

class Configuration;
class QSettings;

// Compares the product ini with the installation and the temporary directory
// on a pool thread and fills the lists it shares with its task. Holds copies of
// the configuration facts it needs; nothing of the configuration is read on the
// worker thread.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    MakeDownloadReplaceListFunc(Configuration* configuration,
                                const QSharedPointer<FileSpecifications>& specifications);

    // Number of keys over all sections, the delete section included.
    static int getFileCount(QSettings& settings);
    // The valid entries (not the deletions) of the product ini at iniPath, as
    // a run reads them; invalid lines are left out.
    static QList<FileReplaceSpecification> replaceEntries(const QString& iniPath);

public slots:
    bool run() override;

private:
    // One product ini line, and what the check of its files found.
    struct Item
    {
        bool isDelete = false;
        QString deleteKey;
        FileDownloadSpecification download;
        FileReplaceSpecification replace;
        // Delete: the file exists. Entry: the installed file is not up to date.
        bool listed = false;
        // Entry: the temporary copy is missing or wrong too.
        bool needsDownload = false;
    };

    // Reads the line `key` of `section` into item; false when it is invalid.
    static bool readLine(const QSettings& settings, const QString& section, const QString& key, Item& item);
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
    MakeDownloadReplaceListTaskSpecification(Configuration* configuration, FileSpecifications& specifications,
                                             QObject* parent, double weight);

protected:
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

private:
    Configuration* m_configuration;
    FileSpecifications& m_destSpecifications;
    // Shared with the worker so that a task deleted mid-run leaves it valid
    // lists to write; each execution gets fresh ones.
    QSharedPointer<FileSpecifications> m_specifications;
};
