// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/taskcontext.h"
#include "release/filespecifications.h"
#include "tasks/composedtaskspecification.h"

class Mirrors;
class QNetworkAccessManager;

// The root of one update run: product ini, lists, downloads, replacement and
// deletion, one after another. Owns the three lists its later steps read
// through pointers; the manager and the mirrors belong to the caller and
// outlive the task. Event-loop thread only.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors, const TaskContext& context,
                          QObject* parent, double weight);

    const FileSpecifications& fileSpecifications() const { return m_fileSpecs; }

public slots:
    // Drops the subtasks and empties the lists; the next execute() starts afresh.
    void reset() override;

protected:
    void run() override;

private:
    void makeSubtasksAndStart();

    QNetworkAccessManager* m_manager;
    Mirrors* m_mirrors;
    TaskContext m_context;
    FileSpecifications m_fileSpecs;
};
