// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>
#include <QtGlobal>

// Binary patches between two releases of a file: a zstd frame compressed with
// the old file as its prefix ("patch-from"). Making one is the publisher's
// job (makerelease), applying one the updater's. Any thread.
namespace ZstdPatch {

// Files larger than this get no patch and are never patched: the decoder's
// window has to reach across the whole old file.
constexpr qint64 MaxFileSize = qint64(512) * 1024 * 1024;
// Smaller files are not worth a patch: a request costs more than it saves.
constexpr qint64 MinFileSize = 1024;

// Writes the patch from basePath to targetPath into patchPath when both files
// are within the limits and the patch is at most maxPatchSize bytes. The same
// inputs give the same bytes. False with the reason in problem (empty when
// the patch was only too large to be worth it); nothing is left at patchPath.
bool make(const QString& basePath, const QString& targetPath, const QString& patchPath, qint64 maxPatchSize,
          QString* problem);

// Rebuilds the file of resultSize bytes from basePath and patchPath into
// resultPath. The base, the patch and the result are mapped from their files,
// so the process's own memory stays at the decoder's state (well below
// 64 MiB) whatever their sizes; the room for the result is reserved first, so
// a full disk is an error here, not a crash later. The result is not checked
// beyond the frame's own checksum: the caller compares its MD5. False with
// the reason; a partial result is removed.
bool apply(const QString& basePath, const QString& patchPath, const QString& resultPath, qint64 resultSize,
           QString* problem);

} // namespace ZstdPatch
