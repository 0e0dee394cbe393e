// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/taskcontext.h"
#include "release/filespecifications.h"
#include "tasks/taskspecification.h"

#include <QString>

class Mirrors;
class PatchIndex;
class OptionalFetch;
class QNetworkAccessManager;

// When a file to download is installed in another form (only such a file can
// be patched), fetches the release's patch index and its ".sig" into the
// temporary directory at the same time, best effort: one attempt each on a
// mirror of the pool (a copy the session already holds is reused when it
// still verifies), and moves every download whose installed file is a
// patch's base to the patch list. Whatever goes wrong (a release without
// patches, a mirror lacking them, a signature that does not verify, an index
// of another release) leaves no index behind and ends the task successfully
// with one log line: the run then fetches whole files. Event-loop thread
// only; the lists, manager and mirrors outlive it.
class PatchIndexTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    PatchIndexTaskSpecification(FileSpecifications* specs, QNetworkAccessManager* manager, Mirrors* mirrors,
                                const TaskContext& context, QObject* parent, double weight);

    // True when the index at path (its ".sig" beside it) verifies and belongs
    // to this release; problem gets the reason otherwise. Any thread.
    static bool usable(const QString& path, int version, const QString& type, QString* problem);
    // Moves each download of specs that index has a patch for (its installed
    // file is the patch's base, its result the release's file) to the patch
    // list; returns how many.
    static int usePatches(FileSpecifications& specs, const PatchIndex& index);

public slots:
    void userCanceled() override;
    void handleOtherTaskCancelled(TaskSpecification* other) override;

protected:
    void run() override;

private:
    // One of the two fetches ended; the problem is that fetch's reason.
    void onFetched(bool ok, const QString& indexProblem, const QString& sigProblem);
    void withoutPatches(const QString& reason);
    void withPatches();
    void stop();

    FileSpecifications* m_specs;
    QNetworkAccessManager* m_manager;
    Mirrors* m_mirrors;
    const TaskContext m_context;
    OptionalFetch* m_fetch;
    OptionalFetch* m_sigFetch;
    QString m_local;
    // Why each fetch failed; empty while it runs or once it succeeded.
    QString m_indexProblem;
    QString m_sigProblem;
};
