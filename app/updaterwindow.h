// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <memory>

class Configuration;
class MainWindow;

// Builds the window of one run and what it works with: the engine (owned by
// the window), the single-instance guard, the banner download, the client
// start and the version query with the window's retry question. Starts the
// banner lookup. The configuration must outlive the window.
std::unique_ptr<MainWindow> buildUpdaterWindow(Configuration& configuration);
