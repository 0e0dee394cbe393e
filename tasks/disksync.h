// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>

// The few calls that make written data survive a power cut. Each is one
// system call, meant to be issued once per batch of files, never per file.
// Thread-safe; the switch is process-wide.
class DiskSync
{
public:
    // Off only for measuring what the syncs cost; every call then succeeds
    // without touching the disk.
    static void setEnabled(bool enabled);
    static bool enabled();

    // Flushes every dirty page of the file system that holds path (syncfs).
    static bool syncFileSystem(const QString& path);
    // Makes the entries of a directory (creations, renames, links) durable.
    static bool syncDirectory(const QString& path);
    // Starts writing a file's dirty pages without waiting, so a later sync of
    // the batch finds most of the data already on disk.
    static void startWriteback(int fd);
    // fdatasync of an open descriptor.
    static bool syncDescriptor(int fd);
};
