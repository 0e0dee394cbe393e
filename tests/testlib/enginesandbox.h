// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// An installation ("install") and a system temporary directory ("tmp") in a
// fresh temporary directory, for tests that run the engine in-process: while
// it lives the installation is the updater's root and TMPDIR points at tmp
// (where session directories are made); both are restored when it goes.
class EngineSandbox
{
public:
    EngineSandbox();
    ~EngineSandbox();
    EngineSandbox(const EngineSandbox&) = delete;
    EngineSandbox& operator=(const EngineSandbox&) = delete;

    bool isValid() const { return m_valid; }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    QString install() const { return path("install"); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldTmpDir;
    bool m_valid;
};
