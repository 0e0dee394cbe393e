// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

// Starts the client after an update.
class ProcessTools
{
public:
    // Starts the installation's client start script detached, whatever the
    // working directory. Fire and forget: a failed start is not reported.
    static void startCvxClient();
};
