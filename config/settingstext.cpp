// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/settingstext.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

QString settingText(const QSettings& settings, const QString& key)
{
    const QVariant value = settings.value(key);
    // QSettings splits an unquoted "a,b" into two items; joining them with a comma gives back
    // "a,b".
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}
