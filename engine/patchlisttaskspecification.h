// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/taskcontext.h"
#include "release/filespecifications.h"
#include "tasks/composedtaskspecification.h"

class Mirrors;
class QNetworkAccessManager;

// Fetches and applies every patch of the patch list, as many at once as the
// mirrors serve. Runs before the whole files are fetched: a patch that fails
// puts its file back on the download list, so the run never fails for one.
// The lists are read when the task executes; they, the manager and the
// mirrors outlive the task. Event-loop thread only.
class PatchListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    PatchListTaskSpecification(FileSpecifications* specs, QNetworkAccessManager* manager, Mirrors* mirrors,
                               const TaskContext& context, QObject* parent, double weight);

public slots:
    // Drops the patch tasks; the next execute() makes them afresh.
    void reset() override;

protected:
    void run() override;

private:
    FileSpecifications* m_specs;
    QNetworkAccessManager* m_manager;
    Mirrors* m_mirrors;
    const TaskContext m_context;
};
