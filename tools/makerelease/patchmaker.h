// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "release/patchindex.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>

// One file of the new release a patch may lead to.
struct PatchTarget
{
    // Installed path, relative to the installation (and to each earlier tree).
    QString path;
    // The file as installed: its bytes, MD5 and size.
    QString file;
    QString md5;
    qint64 size = 0;
    // What the mirror would send without a patch.
    qint64 wholeSize = 0;
};

// Writes the patches from the files of earlier release trees to the files of
// a new release, each one only when it is at most share of the whole file's
// download. Every patch is applied once after it is made and kept only when it
// gives the new file exactly, so a source changed while the release is made
// never yields a wrong patch.
class PatchMaker
{
public:
    PatchMaker(const QStringList& previousDirs, double share);

    // Patches go below releaseDir into PatchIndex::directoryName(type);
    // entries get what the index lists, in a fixed order. bytesSaved is the
    // whole files' size less the patches'. False with the reason.
    bool make(const QList<PatchTarget>& targets, const QString& releaseDir, const QString& type,
              const std::atomic<bool>* stop, QList<PatchEntry>* entries, qint64* bytesSaved, QString* error);

private:
    QStringList m_previousDirs;
    double m_share;
};
