// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// Modes of installed files and the creation of staged ones. The umask plays
// no part: under umask 000 an installation would otherwise become writable
// for every local user.
namespace FileModes {

// Names (and suffixes, as QFileInfo::completeSuffix) that are always
// installed 0755, whatever their content or earlier mode.
extern const QStringList executableNames;
extern const QStringList executableSuffixes;

bool isExecutableName(const QString& installedPath);
// ELF magic or "#!" at the start.
bool looksExecutable(const char* head, qint64 size);
// The mode for new content to be installed at installedPath: 0755 for an
// executable name; else that of the regular file it replaces with group and
// other write, setuid, setgid and sticky cleared; else (a new file) 0755 when
// it looks executable, 0644 otherwise. An empty installedPath stands for a
// new file judged by its content alone.
mode_t installedMode(const QString& installedPath, const char* head, qint64 size);

// Creates path for reading and writing, only if nothing (not even a dangling
// link) is there, mode 0600 until setInstalledMode; -1 with errno on failure.
int createStaged(const QString& path);
// Sets installedMode on the open file fd, judged by its first bytes.
bool setInstalledMode(int fd, const QString& installedPath);

} // namespace FileModes
