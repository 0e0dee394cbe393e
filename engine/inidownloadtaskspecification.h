// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/taskcontext.h"
#include "tasks/retryingtaskspecification.h"

#include <QMap>
#include <QString>

class CheckSignatureTaskSpecification;
class DownloadTaskSpecification;
class Mirrors;
class QNetworkAccessManager;

// Fetches the product ini and its ".sig" into the temporary directory (copies
// already there are reused until a check failed; two missing ones are fetched
// at the same time) and verifies the signature once both are there,
// downloading both afresh after every failed check, up to 1000 times. A
// signature of the right size that does not verify is the release's fault,
// not the transfer's: each mirror that served one is asked once more, then
// left out, and once no mirror is left the step stops saying the release is
// not signed with this updater's key. The
// manager and the mirrors outlive the task. Event-loop thread only.
class IniDownloadTaskSpecification : public RetryingTaskSpecification
{
    Q_OBJECT
public:
    // Failed checks after which the step gives up: the first check and this
    // many retries are made.
    static const int maxRetries = 1000;

    IniDownloadTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors, const TaskContext& context,
                                 QObject* parent, double weight);

    int retryCount() const { return m_retryCount; }
    // Mirrors that served signatures of the right size that did not verify,
    // and how often.
    const QMap<QString, int>& rejectedSignatures() const { return m_rejected; }
    // Rejected signatures a mirror may serve before it is left out.
    static const int maxRejectedPerMirror = 2;

public slots:
    // Drops the subtasks and the failure count.
    void reset() override;

protected:
    void run() override;
    void makeAttempt() override;

private slots:
    // Runs before the check task ends; a failure asks for another attempt.
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    // Charges a rejected signature to the mirrors that served this attempt;
    // false (after the message) when no mirror is left to ask.
    bool chargeRejectedSignature();

    QNetworkAccessManager* m_manager;
    Mirrors* m_mirrors;
    TaskContext m_context;
    qint32 m_retryCount;
    QMap<QString, int> m_rejected;
    // This attempt's downloads; null where a copy from the session was used.
    DownloadTaskSpecification* m_iniDownload;
    DownloadTaskSpecification* m_sigDownload;
};
