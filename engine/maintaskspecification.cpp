// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/maintaskspecification.h"
#include "engine/makedownloadreplacelisttaskspecification.h"

#include "download/downloadfilelisttaskspecification.h"
#include "engine/checkdisktaskspecification.h"
#include "engine/inidownloadtaskspecification.h"
#include "engine/patchindextaskspecification.h"
#include "engine/patchlisttaskspecification.h"
#include "fileops/filedeletelisttaskspecification.h"
#include "fileops/filereplacelisttaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors,
                                             const TaskContext& context, QObject* parent, double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_context(context)
{
}

void MainTaskSpecification::run()
{
    emit message("Starting update process");
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    addSubTask(new IniDownloadTaskSpecification(m_manager, m_mirrors, m_context, this, 0.1));
    addSubTask(new MakeDownloadReplaceListTaskSpecification(m_context, m_fileSpecs, this, 0.04));
    // Reads the download list the step before filled.
    addSubTask(new PatchIndexTaskSpecification(&m_fileSpecs, m_manager, m_mirrors, m_context, this, 0.01));
    addSubTask(new CheckDiskTaskSpecification(&m_fileSpecs, m_context.installDir, m_context.tempDir, this, 0.01));
    // The lists are still empty here; these steps read them when started.
    // A patch that fails puts its file back on the download list.
    addSubTask(new PatchListTaskSpecification(&m_fileSpecs, m_manager, m_mirrors, m_context, this, 0.09));
    // A release of thousands of files would otherwise keep a tree of objects
    // for every file until the run ends; each file's are freed once it is done.
    auto* downloads = new DownloadFileListTaskSpecification(&m_fileSpecs.downloadList, m_manager, m_mirrors,
                                                            m_context, this, 0.3);
    downloads->setDropFinishedSubTasks(true);
    addSubTask(downloads);
    auto* replacements = new FileReplaceListTaskSpecification(&m_fileSpecs.replaceList, &m_fileSpecs.deleteList,
                                                              m_context, this, 0.4);
    replacements->setDropFinishedSubTasks(true);
    addSubTask(replacements);
    addSubTask(new FileDeleteListTaskSpecification(&m_fileSpecs.deleteList, m_context, this, 0.05));
    executeSubTasks();
}

void MainTaskSpecification::reset()
{
    clearSubTasksAndReset();
    m_fileSpecs.clear();
}
