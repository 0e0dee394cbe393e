// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

class QFile;

// The sums that decide whether a file is the one a release describes. Any
// thread.
namespace FileHash {

// Streams an opened file through the hash in large reads (installed trees and
// release files can be far larger than memory). False when it could not be
// read to its end.
bool ofFile(QFile& file, QCryptographicHash::Algorithm algorithm, QByteArray& digest);
bool md5OfFile(QFile& file, QByteArray& md5);

// True when digest (raw bytes) is the MD5 sum md5Sum (hex, any case).
bool md5Matches(const QByteArray& digest, const QString& md5Sum);

// True when the file at path has the MD5 sum md5Sum (hex, any case). When the
// file cannot be opened or read, problem receives the log line for it.
bool checkMd5(const QString& path, const QString& md5Sum, QString* problem = nullptr);

// The same, quiet, for files that may be anything: only a regular file is
// ever opened, so a FIFO or a device at the path cannot block the caller (or
// be acted on). Anything else, or an empty sum, does not match.
bool regularFileMatches(const QString& path, const QString& md5Sum);
// The hex MD5 of a regular file, opened as above; empty for anything else or
// when it cannot be read.
QString regularFileMd5(const QString& path);

} // namespace FileHash
