// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>

// The facts of one run that its tasks read, fixed when the run starts. Each
// task keeps its own copy, so none of them needs the configuration, and a
// worker thread reads nothing another thread may change.
struct TaskContext
{
    // The installation directory the run updates.
    QString installDir;
    // The session directory: downloads and the product ini.
    QString tempDir;
    // "client_linux_x86": names the product ini.
    QString clientType;
    // The release the run installs.
    int clientVersion = 0;
    // Where the rollback journal is kept.
    QString journalDir;
    // Parallel downloads the settings allow; 0 leaves it to the mirrors.
    int downloadStreams = 0;
};
