// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/patchlisttaskspecification.h"

#include "download/mirrors.h"
#include "engine/patchfiletaskspecification.h"

PatchListTaskSpecification::PatchListTaskSpecification(FileSpecifications* specs, QNetworkAccessManager* manager,
                                                       Mirrors* mirrors, const TaskContext& context,
                                                       QObject* parent, double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_specs(specs)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_context(context)
{
}

void PatchListTaskSpecification::run()
{
    // With no patches the step finishes at once and starts no subtasks.
    if (m_specs->patchList.isEmpty()) {
        finish();
        return;
    }
    // The configured stream count wins when it is at least 1. Otherwise the mirrors' slot count is
    // used, but never less than 1. For example, 0 streams and 0 slots gives 1.
    setMaxParallel(m_context.downloadStreams >= 1 ? m_context.downloadStreams : qMax(1, m_mirrors->slotCount()));
    emit message(QStringLiteral("Downloading %1 patches").arg(m_specs->patchList.size()));
    // Each patch gets an equal share: four patches weigh 0.25 each.
    const double weight = 1.0 / m_specs->patchList.size();
    for (const FilePatchSpecification& patchEntry : std::as_const(m_specs->patchList)) {
        // All subtasks share m_specs, and any of them may append to its download list on fallback.
        addSubTask(new PatchFileTaskSpecification(patchEntry, m_specs, m_manager, m_mirrors, m_context.tempDir,
                                                  m_context.installDir, m_context.clientType,
                                                  this, weight));
    }
    executeSubTasks();
}

void PatchListTaskSpecification::reset()
{
    // Drops the subtasks so the next run builds them afresh from the current patch list.
    clearSubTasksAndReset();
}
