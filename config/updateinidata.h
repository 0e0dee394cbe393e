// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>

// The updater's own records in update.ini: the session record (section
// "current") and the installed release (section "installed"). Every call
// opens the file afresh; main thread only.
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

    // The channel settings (group "Channel") as one text: "stable", "beta", or
    // "alpha" with the alpha URL and a non-zero pinned revision. Any change a
    // user makes to the channel changes it.
    static QString channelSetting();
    // The installed release (group "installed"): the signed version of the
    // last successful run and the channelSetting() it ran on. False when there
    // is no valid record; then no output is touched.
    static bool getInstalled(int* version, QString* channel);
    static void setInstalled(int version, const QString& channel);
    // The value of "beta" in group "Channel": empty, "0" and "false" (any
    // case) are false, all else true.
    static bool isBetaSetting(const QString& text);
};
