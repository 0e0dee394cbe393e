// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class Mirrors;
class QNetworkAccessManager;

// Fetches the product ini and its ".sig" into the temporary directory (copies
// already there are reused until a check failed) and verifies the signature,
// downloading both afresh after every failed check, up to 1000 times. The
// manager, the mirrors and the configuration outlive the task. Event-loop
// thread only.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Failed checks after which the step gives up: the first check and this
    // many retries are made.
    static const int maxRetries = 1000;

    IniDownloadTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors, Configuration* configuration,
                                 QObject* parent, double weight);

    int retryCount() const { return m_retryCount; }

public slots:
    void execute() override;
    // Drops the subtasks and the failure count.
    void reset() override;

private slots:
    // Runs before the check task ends; a failure restarts this step.
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    void makeSubtasksAndStart();

    QNetworkAccessManager* m_manager;
    Mirrors* m_mirrors;
    Configuration* m_configuration;
    qint32 m_retryCount;
};
