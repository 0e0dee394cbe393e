// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>

class QSettings;

// A settings value as the text the file holds. QSettings hands a value that
// contains a comma back as a string list and would otherwise lose it; values
// written in this process come back with their own type and are converted.
// Missing keys give an empty string.
QString settingText(const QSettings& settings, const QString& key);
