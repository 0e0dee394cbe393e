// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>

// One patch of a release: it turns the installed file at path whose MD5 is
// baseMd5 into the release's file (resultMd5, resultSize bytes; for a
// compressed entry of the product ini, the unpacked file).
struct PatchEntry
{
    QString path;
    QString baseMd5;
    QString resultMd5;
    qint64 resultSize = 0;
    qint64 patchSize = 0;

    // Where the patch lies below the release's directory on the mirrors.
    QString mirrorPath(const QString& type) const;
};

// The signed list of a release's patches, "TYPE.patches.ini" beside the
// product ini (signed the same way, its ".sig" beside it). Lines:
//   corvane-patches 1
//   version N
//   type TYPE
//   BASEMD5 RESULTMD5 RESULTSIZE PATCHSIZE PATH
// PATH percent-encoded ("/" kept), MD5 sums in lower-case hex. The one reader
// and writer of the format.
class PatchIndex
{
public:
    static QString fileName(const QString& type);
    // The directory below the release's that holds the patches.
    static QString directoryName(const QString& type);

    static QByteArray text(int version, const QString& type, const QList<PatchEntry>& entries);
    // False with the reason for anything but a well-formed index of exactly
    // this release; a refused index means no patches.
    bool parse(const QByteArray& text, int version, const QString& type, QString* problem);
    bool read(const QString& path, int version, const QString& type, QString* problem);

    // The patch for the file at path as it is installed now, or null.
    const PatchEntry* find(const QString& path, const QString& installedMd5) const;
    const QList<PatchEntry>& entries() const { return m_entries; }

private:
    QList<PatchEntry> m_entries;
    // "path\nbaseMd5" -> index in m_entries.
    QHash<QString, int> m_byBase;
};
