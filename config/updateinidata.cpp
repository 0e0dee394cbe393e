// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/updateinidata.h"

#include "config/configuration.h"
#include "config/settingstext.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>

QString UpdateIniData::filename()
{
    return Configuration::getAppRootPath() + "/update.ini";
}

bool UpdateIniData::get(int* version, QString* type, QString* dir, QString* rejectedDir)
{
    // Every call opens update.ini anew and reads group "current" as text.
    QSettings settings(filename(), QSettings::IniFormat);
    settings.beginGroup("current");
    bool ok = false;
    const int storedVersion = settingText(settings, "version").toInt(&ok);
    const QString storedDir = settingText(settings, "dir");
    const QString storedType = settingText(settings, "type");
    settings.endGroup();

    // A non-numeric version, or an empty type or dir, means no record, and no output is written.
    if (!ok || storedType.isEmpty() || storedDir.isEmpty())
        return false;
    const QFileInfo info(storedDir);
    // A dangling link still passes here, so it reaches the session-directory test and is reported
    // through rejectedDir instead of being ignored.
    if (!info.exists() && !info.isSymLink())
        return false;
    // The directory gets emptied and removed: never one the updater did not make.
    if (!Configuration::isSessionDirectory(storedDir)) {
        if (rejectedDir)
            *rejectedDir = storedDir;
        return false;
    }

    // Outputs are written only after every check has passed; null pointers are skipped.
    if (version)
        *version = storedVersion;
    if (type)
        *type = storedType;
    if (dir)
        *dir = storedDir;
    return true;
}

void UpdateIniData::modify(int version, const QString& dir, const QString& type)
{
    QSettings settings(filename(), QSettings::IniFormat);
    settings.beginGroup("current");
    settings.setValue("version", version);
    settings.setValue("dir", dir);
    settings.setValue("type", type);
    settings.endGroup();
    // sync writes the file at once, so the record is on disk before the caller goes on.
    settings.sync();
}

void UpdateIniData::cleanup()
{
    QSettings settings(filename(), QSettings::IniFormat);
    // Removes the whole group, so a later get finds no record.
    settings.remove("current");
    settings.sync();
}

QString UpdateIniData::channelSetting()
{
    QSettings settings(filename(), QSettings::IniFormat);
    settings.beginGroup("Channel");
    const QString alpha = settingText(settings, "alpha");
    const QString beta = settingText(settings, "beta");
    const int pinned = settingText(settings, "alphaRevno").toInt();
    settings.endGroup();
    if (!alpha.isEmpty())
        return pinned != 0 ? QString("alpha %1 %2").arg(alpha).arg(pinned) : QString("alpha %1").arg(alpha);
    if (isBetaSetting(beta))
        return QStringLiteral("beta");
    return QStringLiteral("stable");
}

bool UpdateIniData::isBetaSetting(const QString& text)
{
    // "FALSE" counts as false, while "no" or "off" count as true.
    return !(text.isEmpty() || text == QLatin1String("0")
             || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

bool UpdateIniData::getInstalled(int* version, QString* channel)
{
    QSettings settings(filename(), QSettings::IniFormat);
    settings.beginGroup("installed");
    bool ok = false;
    const int storedVersion = settingText(settings, "version").toInt(&ok);
    const QString storedChannel = settingText(settings, "channel");
    settings.endGroup();
    // Both a numeric version and a channel are needed; a version of "abc" or a missing channel
    // gives false.
    if (!ok || storedChannel.isEmpty())
        return false;
    if (version)
        *version = storedVersion;
    if (channel)
        *channel = storedChannel;
    return true;
}

void UpdateIniData::setInstalled(int version, const QString& channel)
{
    QSettings settings(filename(), QSettings::IniFormat);
    settings.beginGroup("installed");
    settings.setValue("version", version);
    settings.setValue("channel", channel);
    settings.endGroup();
    settings.sync();
}
