// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/maintaskspecification.h"
#include "engine/makedownloadreplacelisttaskspecification.h"

#include "config/configuration.h"
#include "download/downloadfilelisttaskspecification.h"
#include "engine/checkdisktaskspecification.h"
#include "engine/inidownloadtaskspecification.h"
#include "fileops/filedeletelisttaskspecification.h"
#include "fileops/filereplacelisttaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors,
                                             Configuration* configuration, QObject* parent, double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_configuration(configuration)
{
}

void MainTaskSpecification::run()
{
    emit message("Starting update process");
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    addSubTask(new IniDownloadTaskSpecification(m_manager, m_mirrors, m_configuration, this, 0.1));
    addSubTask(new MakeDownloadReplaceListTaskSpecification(m_configuration, m_fileSpecs, this, 0.04));
    addSubTask(new CheckDiskTaskSpecification(&m_fileSpecs, Configuration::getAppRootPath(),
                                              m_configuration->m_tempDir, this, 0.01));
    // The lists are still empty here; these steps read them when started.
    addSubTask(new DownloadFileListTaskSpecification(&m_fileSpecs.downloadList, m_manager, m_mirrors,
                                                     m_configuration, this, 0.4));
    addSubTask(new FileReplaceListTaskSpecification(&m_fileSpecs.replaceList, &m_fileSpecs.deleteList,
                                                    m_configuration, this, 0.4));
    addSubTask(new FileDeleteListTaskSpecification(&m_fileSpecs.deleteList, this, 0.05));
    executeSubTasks();
}

void MainTaskSpecification::reset()
{
    clearSubTasksAndReset();
    m_fileSpecs.clear();
}
