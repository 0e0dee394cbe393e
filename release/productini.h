// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "release/filespecifications.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class QSettings;

// The product ini: the signed list of one release's files, "TYPE.ini" in the
// release's directory on the mirrors. makerelease writes it; the updater reads
// it through the settings reader, as every installed updater does. One line
// per file in the release's section:
//   path=md5::size                                  installed as stored
//   path.gz=md5::size::unpacked md5::unpacked size::installed path
// and one per path to remove in the section "delete" ("path=").
class ProductIni
{
public:
    static constexpr char DeleteSection[] = "delete";
    static constexpr char FieldSeparator[] = "::";
    // Keys outside any section, which older updaters ignore: the release the
    // signed file belongs to, so that it cannot be served for another one.
    static constexpr char VersionKey[] = "version";
    static constexpr char TypeKey[] = "type";

    // "TYPE.ini", and that file in dir.
    static QString fileName(const QString& clientType);
    static QString path(const QString& dir, const QString& clientType);

    // One line as a run reads it.
    struct Line
    {
        bool isDelete = false;
        QString deleteKey;
        FileDownloadSpecification download;
        FileReplaceSpecification replace;
    };
    // Reads the line `key` of `section` (the settings' current group) into
    // line; false when it is invalid: a field missing or not a size, or a path
    // that leaves the installation or names the updater's own files.
    static bool readLine(const QSettings& settings, const QString& section, const QString& key, Line& line);
    // Number of keys over all sections, the delete section included.
    static int entryCount(QSettings& settings);
    // The valid entries (not the deletions) of the product ini at path, as a
    // run reads them; invalid lines are left out.
    static QList<FileReplaceSpecification> replaceEntries(const QString& path);
    // The entries as the settings reader sees them: section -> key -> value
    // text. Empty when the file cannot be read.
    static QMap<QString, QMap<QString, QString>> sections(const QString& path);
    // The keys outside any section (the release's version and client type).
    static QMap<QString, QString> releaseKeys(const QString& path);

    // The value of a file installed as stored, and of a compressed one.
    static QString entryValue(const QString& md5, qint64 size);
    static QString entryValue(const QString& md5, qint64 size, const QString& unpackedMd5, qint64 unpackedSize,
                              const QString& installedPath);
    // The whole file: entries (key -> value) in section, then the deletions.
    static QByteArray text(int version, const QString& type, const QString& section,
                           const QMap<QString, QString>& entries, const QStringList& deletes);
    // Why a path cannot be a key of the file, or empty.
    static QString nameProblem(const QString& path);
};
