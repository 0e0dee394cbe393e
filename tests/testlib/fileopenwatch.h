// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>

// A small file that tells whether anyone opened it since it was made
// (inotify), for tests that must show a program reads no local file named by
// outside input. Never blocks the reader, so in-process code can be watched too.
//
//   FileOpenWatch canary(dir.filePath("canary.png"));
//   ... show text naming canary.path() ...
//   QVERIFY(!canary.opened());
class FileOpenWatch
{
public:
    explicit FileOpenWatch(const QString& path);
    ~FileOpenWatch();
    FileOpenWatch(const FileOpenWatch&) = delete;
    FileOpenWatch& operator=(const FileOpenWatch&) = delete;

    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }
    QString path() const { return m_path; }
    // True once an open of the file was seen.
    bool opened();

private:
    QString m_path;
    int m_fd;
    int m_watch;
    bool m_opened;
};
