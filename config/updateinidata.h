// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>

// The session record (section "current") of update.ini. Every call opens the
// file afresh; main thread only.
class UpdateIniData
{
public:
    // Absolute path of update.ini in the installation directory.
    static QString filename();
    // True when the record is valid (integer version, non-empty type and dir,
    // dir a session directory, Configuration::isSessionDirectory); then every
    // non-null output gets its value. Otherwise no output is touched, except
    // that a record naming an existing entry that is not a session directory
    // puts that path into a non-null rejectedDir, so the caller can report it.
    static bool get(int* version, QString* type, QString* dir, QString* rejectedDir = nullptr);
    // Note the order: dir before type.
    static void modify(int version, const QString& dir, const QString& type);
    static void cleanup();
};
