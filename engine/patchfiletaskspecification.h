// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "release/filespecifications.h"
#include "tasks/asynctaskspecification.h"

class Mirrors;
class OptionalFetch;
class QNetworkAccessManager;

// Fetches one patch into the temporary directory, applies it to the installed
// file on a pool thread and checks the result against the release's MD5. A
// patch that cannot be fetched, applied or gives another file is dropped with
// a log line and the file goes back on the download list (and, when
// compressed, its replace entry back to the product ini's), to be fetched
// whole once like any other; the task itself succeeds. No mirror is charged
// for a patch. Event-loop thread only; the lists, manager and mirrors outlive
// the task.
class PatchFileTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    PatchFileTaskSpecification(const FilePatchSpecification& patchEntry, FileSpecifications* specs,
                               QNetworkAccessManager* manager, Mirrors* mirrors, const QString& tempDir,
                               const QString& appRoot, const QString& type, QObject* parent, double weight);

    // Where the patch and the result are kept in the temporary directory.
    QString patchPath() const;
    QString resultPath() const;

public slots:
    void userCanceled() override;
    void handleOtherTaskCancelled(TaskSpecification* other) override;
    void timeTick(quint64& done, quint64& total, quint64& delta, bool& active) override;

protected:
    // Fetches the patch; the pool work (applying it) starts once it is here.
    void run() override;
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

private:
    void onFetched(bool ok, const QString& reason);
    void fallBack(const QString& reason);

    FilePatchSpecification m_patchEntry;
    FileSpecifications* m_specs;
    OptionalFetch* m_fetch;
    QString m_tempDir;
    QString m_appRoot;
    QString m_type;
    quint64 m_bytesAtLastTick = 0;
};
