// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/inidownloadtaskspecification.h"

#include "download/checksignaturetaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "release/productini.h"

#include <QFile>
#include <QStringList>

namespace {
// The product ini and its ".sig" are always both needed: fetched at once,
// the step waits one round trip instead of two before the check.
class ParallelDownloads : public ComposedTaskSpecification
{
public:
    ParallelDownloads(QObject* parent, double weight)
        : ComposedTaskSpecification(2, weight, parent)
    {
    }
    void add(TaskSpecification* task) { addSubTask(task); }

protected:
    void run() override { executeSubTasks(); }
};
} // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors,
                                                           const TaskContext& context, QObject* parent,
                                                           double weight)
    : RetryingTaskSpecification(weight, parent)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_context(context)
    , m_retryCount(0)
    , m_iniDownload(nullptr)
    , m_sigDownload(nullptr)
{
}

void IniDownloadTaskSpecification::run()
{
    emit message("Download / check product ini");
    RetryingTaskSpecification::run();
}

void IniDownloadTaskSpecification::makeAttempt()
{
    const QString file = ProductIni::fileName(m_context.clientType);
    const QString local = m_context.tempDir + "/" + file;
    // The first attempt reuses copies a session already left; every retry fetches both again. For
    // example, with the ini present and the .sig missing, only the .sig is downloaded.
    const bool fetchIni = m_retryCount > 0 || !QFile::exists(local);
    const bool fetchSig = m_retryCount > 0 || !QFile::exists(local + ".sig");
    m_iniDownload = nullptr;
    m_sigDownload = nullptr;
    // The weights sum to 1 in every case: 0.6666 + 0.3334, 0.3333 + 0.6667, or the check alone at
    // 1.0 when both copies are reused.
    double checkWeight = 1.0;
    if (fetchIni && fetchSig) {
        auto* both = new ParallelDownloads(this, 0.6666);
        m_iniDownload = new DownloadTaskSpecification(m_manager, m_mirrors, file, local, -1, both, 0.5);
        m_sigDownload
            = new DownloadTaskSpecification(m_manager, m_mirrors, file + ".sig", local + ".sig", -1, both, 0.5);
        both->add(m_iniDownload);
        both->add(m_sigDownload);
        addSubTask(both);
        checkWeight = 0.3334;
    } else if (fetchIni) {
        m_iniDownload = new DownloadTaskSpecification(m_manager, m_mirrors, file, local, -1, this, 0.3333);
        addSubTask(m_iniDownload);
        checkWeight = 0.6667;
    } else if (fetchSig) {
        m_sigDownload
            = new DownloadTaskSpecification(m_manager, m_mirrors, file + ".sig", local + ".sig", -1, this, 0.3333);
        addSubTask(m_sigDownload);
        checkWeight = 0.6667;
    }
    auto* check = new CheckSignatureTaskSpecification(local, QString(), false, this, checkWeight);
    // The check's result, rather than its task ending, decides between another attempt and giving
    // up.
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check)
{
    if (pass)
        return;
    // Only a signature of the key's size that fails counts against the serving mirrors; a
    // truncated or missing one is retried like a transfer fault. When charging leaves no mirror,
    // the step stops without counting a retry.
    if (CheckSigFunc::hasSignatureSize(check->checkedFile() + ".sig") && !chargeRejectedSignature()) {
        giveUp();
        return;
    }
    ++m_retryCount;
    // With maxRetries 1000, the step gives up when the count reaches 1001, that is, after the
    // first check and 1000 retries.
    if (m_retryCount > maxRetries) {
        emit message("Could not verify the product ini file. Aborting");
        giveUp();
        return;
    }
    emit message("Could not verify the product ini file. Retrying");
    retry();
}

bool IniDownloadTaskSpecification::chargeRejectedSignature()
{
    QStringList served;
    // Reused copies have a null download and are skipped, as are empty names. A mirror that served
    // both files is charged only once per attempt.
    for (const DownloadTaskSpecification* download : { m_iniDownload, m_sigDownload }) {
        if (download && !download->servingMirror().name.isEmpty()
            && !served.contains(download->servingMirror().name))
            served.append(download->servingMirror().name);
    }
    for (const QString& name : served) {
        // The increment comes before the comparison, so with maxRejectedPerMirror 2 the second
        // rejection removes the mirror.
        if (++m_rejected[name] >= maxRejectedPerMirror)
            m_mirrors->removeMirror(name);
    }
    // Going on is allowed while any mirror remains, or when nothing was ever charged (an empty
    // m_rejected map).
    if (!m_mirrors->mirrorList().isEmpty() || m_rejected.isEmpty())
        return true;
    emit error(QStringLiteral("Version %1 is not signed with this updater's key: its product ini failed the "
                              "signature check on every mirror asked (%2). Ask the publisher to sign the release "
                              "with the key this updater was built with.")
                   .arg(m_context.clientVersion)
                   .arg(QStringList(m_rejected.keys()).join(QLatin1String(", "))));
    emit message("Could not verify the product ini file. Aborting");
    return false;
}

void IniDownloadTaskSpecification::reset()
{
    // The step's own counters are cleared before the base class reset.
    m_retryCount = 0;
    m_rejected.clear();
    m_iniDownload = nullptr;
    m_sigDownload = nullptr;
    RetryingTaskSpecification::reset();
}
