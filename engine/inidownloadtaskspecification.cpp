// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/inidownloadtaskspecification.h"

#include "config/configuration.h"
#include "download/checksignaturetaskspecification.h"
#include "download/downloadtaskspecification.h"

#include <QFile>

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors,
                                                           Configuration* configuration, QObject* parent,
                                                           double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_configuration(configuration)
    , m_retryCount(0)
{
}

void IniDownloadTaskSpecification::execute()
{
    emit message("Download / check product ini");
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString file = m_configuration->m_clientType + ".ini";
    const QString local = m_configuration->m_tempDir + "/" + file;
    double checkWeight = 1.0;
    if (m_retryCount > 0 || !QFile::exists(local)) {
        addSubTask(new DownloadTaskSpecification(m_manager, m_mirrors, file, local, -1, this, 0.3333));
        checkWeight = 0.6667;
    }
    if (m_retryCount > 0 || !QFile::exists(local + ".sig")) {
        addSubTask(new DownloadTaskSpecification(m_manager, m_mirrors, file + ".sig", local + ".sig", -1, this,
                                                 0.3333));
        checkWeight -= 0.3333;
    }
    auto* check = new CheckSignatureTaskSpecification(local, QString(), false, this, checkWeight);
    connect(check, SIGNAL(checkDone(bool, CheckSignatureTaskSpecification*)), this,
            SLOT(onSigCheckDone(bool, CheckSignatureTaskSpecification*)));
    addSubTask(check);
    state = Running;
    executeSubTasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*)
{
    if (pass)
        return;
    ++m_retryCount;
    if (m_retryCount > maxRetries) {
        emit message("Could not verify the product ini file. Aborting");
        errorCancel();
        return;
    }
    emit message("Could not verify the product ini file. Retrying");
    const qint32 failures = m_retryCount;
    reset();
    m_retryCount = failures;
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::reset()
{
    m_retryCount = 0;
    clearSubTasksAndReset();
}
