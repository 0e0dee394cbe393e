// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "app/processtools.h"

#include "config/configuration.h"

#include <QProcess>
#include <QStringList>

void ProcessTools::startCvxClient()
{
    // Resolved like every other installation path, so in-process tests can
    // point it at their own installation.
    const QString program = Configuration::getAppRootPath() + "/" + Configuration::getClientBinaryName();
    QProcess::startDetached(program, QStringList());
}
