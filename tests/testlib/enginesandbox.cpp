// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/enginesandbox.h"

#include "config/configuration.h"

#include <QDir>

// Members are initialised in declaration order: m_dir exists before m_valid checks it, and the old
// TMPDIR is taken before it is changed.
EngineSandbox::EngineSandbox()
    : m_oldTmpDir(qgetenv("TMPDIR"))
    , m_valid(m_dir.isValid() && QDir().mkpath(install()) && QDir().mkpath(path("tmp")))
{
    qputenv("TMPDIR", path("tmp").toLocal8Bit());
    Configuration::overrideAppRootPathForTesting(install());
}

EngineSandbox::~EngineSandbox()
{
    Configuration::overrideAppRootPathForTesting(QString());
    // A null value means TMPDIR was unset, so it is unset again instead of being set empty.
    if (m_oldTmpDir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", m_oldTmpDir);
}
