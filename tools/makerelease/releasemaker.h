// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

// What one makerelease run is asked to do (the command line's options).
struct ReleaseOptions
{
    QString fromDir;
    QString outDir;
    QString version;
    QString keyPath;
    QString type = QStringLiteral("client_linux_x86");
    QString section = QStringLiteral("linux");
    QStringList compressGlobs;
    QStringList deletePaths;
    // Earlier releases' trees: what they have and the new release lacks is deleted.
    QStringList previousDirs;
    // Patches from the files of previousDirs are published when at most this
    // share of the whole file's download; 0 makes none.
    double patchShare = 0.5;
    QString changelog;
    bool force = false;
};

// What a finished run wrote.
struct ReleaseSummary
{
    QString versionDir;
    QString iniName;
    int files = 0;
    int compressedFiles = 0;
    int deletions = 0;
    // Of those, the ones taken over from the releases already in MIRRORDIR.
    int carriedDeletions = 0;
    // Patches published, and the bytes they save against the whole files.
    int patches = 0;
    qint64 patchBytesSaved = 0;
    // Every byte below the version directory: files, product ini, signature, change log.
    qint64 mirrorBytes = 0;
    int keyBits = 0;
};

// Turns a build tree into the signed mirror tree of one release. Everything
// is written into a hidden directory beside the target and renamed into place
// at the end, so a failed or interrupted run leaves no partial release.
class ReleaseMaker
{
public:
    explicit ReleaseMaker(const ReleaseOptions& options);

    // False with the reasons, one line each (every problem of the tree is
    // named, not just the first). stop (may be null) interrupts the run when
    // it becomes true; progress is called now and then with files and source
    // bytes done out of the totals.
    bool make(ReleaseSummary* summary, QString* error, const std::atomic<bool>* stop = nullptr,
              const std::function<void(int, int, qint64, qint64)>& progress = {});

private:
    ReleaseOptions m_options;
};
