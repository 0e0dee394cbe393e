// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "release/patchindex.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// One file to fetch: mirror path dir + "/" + fileName, stored below the
// temporary directory as fileName, expected to be size bytes with sum md5.
struct FileDownloadSpecification
{
    QString dir;
    QString fileName;
    QString md5;
    qint64 size = 0;
};

// One file to install from the temporary directory. md5, size and
// unzipFileName describe the decompressed file and are empty / 0 for a file
// installed as stored.
struct FileReplaceSpecification
{
    QString dir;
    QString fileName;
    QString md5;
    qint64 size = 0;
    QString unzipFileName;

    bool hasUnzip() const;
    // Path of the installed file relative to the installation directory.
    QString pureDestFilePath() const;
    // pureDestFilePath() with prefix put before its last component.
    QString destFileName(const QString& prefix) const;
    // Name the installed file is set aside under while it is replaced.
    QString oldDestFileName() const;
};

// A file of the download list fetched as a patch instead: the patch turns the
// installed file into the release's, written to the temporary directory as
// patch.path. A compressed entry's replace entry (at replaceIndex) then
// installs that result as stored; should the patch fail, whole and
// wholeReplace put the entry back as the product ini has it.
struct FilePatchSpecification
{
    PatchEntry patch;
    FileDownloadSpecification whole;
    FileReplaceSpecification wholeReplace;
    int replaceIndex = -1;
};

// The three lists of one update run, in the order the entries were found.
struct FileSpecifications
{
    QList<FileDownloadSpecification> downloadList;
    QList<FileReplaceSpecification> replaceList;
    QStringList deleteList;
    // Taken out of downloadList: fetched as patches first, put back on failure.
    QList<FilePatchSpecification> patchList;
    // Download fileName -> MD5 of the installed file it replaces.
    QHash<QString, QString> installedMd5;
    // The release version the signed product ini names; 0 when it names none.
    int signedVersion = 0;

    void clear();
    // A compressed entry installed from its unpacked file in the temporary
    // directory, stored under its installed name.
    static FileReplaceSpecification installedAsStored(const FileReplaceSpecification& entry);

    // True when relativePath, joined below a directory with "/", names
    // something strictly inside it: not empty, not absolute, no "." or ".."
    // component, no NUL. Every path the lists hold passes.
    static bool staysInside(const QString& relativePath);
    // True when relativePath lies in the updater's own state directory or is
    // one of the files each run keeps beside update.ini (its lock and its
    // log), which a release can neither ship nor delete.
    static bool isUpdatersOwn(const QString& relativePath);
};
