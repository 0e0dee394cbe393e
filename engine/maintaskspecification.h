// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "engine/filespecifications.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class Mirrors;
class QNetworkAccessManager;

// The root of one update run: product ini, lists, downloads, replacement and
// deletion, one after another. Owns the three lists its later steps read
// through pointers; the manager, the mirrors and the configuration belong to
// the caller and outlive the task. Event-loop thread only.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors, Configuration* configuration,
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
    Configuration* m_configuration;
    FileSpecifications m_fileSpecs;
};
