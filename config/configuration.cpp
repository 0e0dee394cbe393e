// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "config/configuration.h"

#include "config/settingstext.h"
#include "config/updateinidata.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include <cstdlib>

#include <unistd.h>

namespace {

// Used by getDefaultUpdateServerHost whenever update.ini names no server, or only whitespace.
const char DefaultUpdateServerHost[] = "update.corvane.example";

// A function-local static, so the override exists before any caller needs it and every
// getAppRootPath call in the process shares it.
QString& appRootOverride()
{
    static QString path;
    return path;
}

// The same update.ini that UpdateIniData::filename names; it follows the test override because it
// goes through getAppRootPath.
QString settingsFile()
{
    return Configuration::getAppRootPath() + "/update.ini";
}

} // namespace

// A version of 0 means not yet known, which later steps test for; a box timeout of -1 waits for
// the user until parseTarget sees an unattended command line.
Configuration::Configuration()
    : QObject(nullptr)
    , m_unattended(0)
    , m_updateChannel(StableChannel)
    , m_clientVersion(0)
    , m_downloadStreams(0)
    , m_boxTimeoutMs(-1)
{
}

QString Configuration::getAppRootPath()
{
    if (!appRootOverride().isEmpty())
        return appRootOverride();
    return QCoreApplication::applicationDirPath();
}

void Configuration::overrideAppRootPathForTesting(const QString& path)
{
    appRootOverride() = path;
}

QString Configuration::getUpdateType()
{
    return QStringLiteral("client_linux_x86");
}

QString Configuration::getClientBinaryName()
{
    return QStringLiteral("cvxclient_runscript.sh");
}

QStringList Configuration::getSpecialFileNames()
{
    return QStringList()
        << QStringLiteral("update")
        << QStringLiteral("libQtCore.so.4")
        << QStringLiteral("libQtGui.so.4")
        << QStringLiteral("libQtNetwork.so.4")
        << QStringLiteral("libqgif.so")
        << QStringLiteral("libqjpeg.so")
        << QStringLiteral("libqtaccessiblewidgets.so");
}

const QString& Configuration::getSpecialFileRenamePrefix()
{
    static const QString prefix = QStringLiteral("_old_");
    return prefix;
}

const QString& Configuration::getStateDirectoryName()
{
    static const QString name = QStringLiteral(".corvane_update");
    return name;
}

QString Configuration::getStateDirectory()
{
    return getAppRootPath() + QLatin1Char('/') + getStateDirectoryName();
}

QString Configuration::getDefaultUpdateServerHost()
{
    return QString::fromLatin1(DefaultUpdateServerHost);
}

QString Configuration::getUpdateServerHost()
{
    // Each call opens update.ini afresh, so an edit made between calls is seen.
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup("update");
    const QString host = settingText(settings, "server").trimmed();
    settings.endGroup();
    // A value of only spaces trims to empty and also falls back to the default host.
    return host.isEmpty() ? getDefaultUpdateServerHost() : host;
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList& args)
{
    // The target is settled first, and the downgrade check then compares it with the installed
    // record; a failed parse skips the check.
    return parseTarget(args) && checkNotOlderThanInstalled();
}

bool Configuration::checkNotOlderThanInstalled()
{
    int installed = 0;
    QString channel;
    // No valid installed record, or a target equal to or above it, passes: with 510 installed,
    // targets 510 and 512 both return true.
    if (!UpdateIniData::getInstalled(&installed, &channel) || m_clientVersion >= installed)
        return true;
    // The user chose another channel, whose releases may be numbered lower.
    if (channel != UpdateIniData::channelSetting()) {
        emit message(QStringLiteral("The update channel changed since version %1 was installed: going back to "
                                    "version %2 is allowed")
                         .arg(installed)
                         .arg(m_clientVersion));
        return true;
    }
    // The target comes from an unauthenticated reply or from the caller; an
    // older release may have faults that later ones mended.
    const QString text = QObject::tr("Refusing to install version %1: version %2 is installed, and a release is "
                                     "never replaced by an older one. To go back on purpose, change the update "
                                     "channel in update.ini.")
                             .arg(m_clientVersion)
                             .arg(installed);
    emit message(text);
    emit fatalError(text);
    return false;
}

bool Configuration::parseTarget(const QStringList& args)
{
    const int n = args.size();
    // Reads the channel and may set m_clientVersion to a pinned alpha revision; because
    // getClientVersionFromString keeps any non-zero version, that pin wins over a version on the
    // command line.
    getUpdateChannel();
    m_unattended = 0;
    // Only the argument right after the program selects the unattended form; "--nouser" in any
    // other place does not.
    const bool unattended = n >= 2 && args.at(1) == QLatin1String("--nouser");
    // Before the query: its retry box must not wait for a user who is not there.
    m_boxTimeoutMs = unattended ? unattendedBoxTimeoutMs() : -1;

    if (unattended) {
        // Example: "update --nouser client 512 # news" gives type "client", version 512 unless
        // pinned, no version text because "#" stands for none, and news "news". With exactly three
        // arguments the type after --nouser is not read.
        if (n >= 4 && !getClientTypeVersion(args, 2))
            return false;
        if (n >= 5 && args.at(4) != QLatin1String("#"))
            m_versionText = args.at(4);
        if (n >= 6)
            m_newsText = args.at(5);
        // Fills the client type when none was given, and queries the server only while the version
        // is still 0.
        if (!getDefaultParameters())
            return false;
        // Set only after success, so a failed unattended parse leaves m_unattended at 0.
        m_unattended = 1;
        return true;
    }
    // Interactive runs take exactly "program type version"; any other count falls back to the
    // defaults and the version query.
    if (n == 3)
        return getClientTypeVersion(args, 1);
    return getDefaultParameters();
}

bool Configuration::getClientTypeVersion(const QStringList& args, int index)
{
    // The type is stored even when the version then fails to parse.
    m_clientType = args.at(index);
    return getClientVersionFromString(args.at(index + 1),
                                      QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::getClientVersionFromString(const QString& text, const QString& errorFormat)
{
    // A version already set, by an alpha pin or an earlier call, is kept and the text is not
    // parsed at all.
    if (m_clientVersion != 0)
        return true;
    bool ok = false;
    // A base-10 parse of the whole text: "512" gives 512, while "512a" or an empty text fails,
    // restores 0 and emits fatalError.
    m_clientVersion = text.toInt(&ok, 10);
    if (ok)
        return true;
    m_clientVersion = 0;
    emit fatalError(errorFormat.arg(text));
    return false;
}

bool Configuration::getDefaultParameters()
{
    if (m_clientType.isEmpty())
        m_clientType = getUpdateType();
    // A non-zero version needs no query, so m_versionText keeps whatever the command line gave.
    if (m_clientVersion != 0)
        return true;

    const QPair<QString, QString> latest = getLatestClientVersion(m_updateChannel, m_newsText);
    // The query failed, or the reply had no entry for the channel, in which case
    // getLatestClientVersion already emitted fatalError.
    if (latest.first.isEmpty())
        return false;
    if (!getClientVersionFromString(latest.first,
                                    QObject::tr("Update server returned invalid version nr (%1)")))
        return false;
    // The version text comes from the same reply entry and replaces any from the command line.
    m_versionText = latest.second;
    return true;
}

bool Configuration::isSpecialFileName(const QString& name) const
{
    // The list is built anew on each call; the match is case-sensitive, so "Update" is not
    // special.
    return getSpecialFileNames().contains(name, Qt::CaseSensitive);
}

int Configuration::unattendedBoxTimeoutMs()
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    bool ok = false;
    // A full "group/key" path, so no beginGroup is needed. Example: 30 gives 30000 ms and 0 gives
    // 0, while a negative value, non-numeric text or more than one day gives the 60 s default.
    const int seconds = settingText(settings, "update/unattendedBoxSeconds").trimmed().toInt(&ok);
    if (!ok || seconds < 0 || seconds > 24 * 3600)
        return 60 * 1000;
    return seconds * 1000;
}

void Configuration::getProxyAndDownloadConcurrency()
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup("update");
    m_proxy = settingText(settings, "proxy");
    bool ok = false;
    // Example: "4" gives 4 streams; "0", "-2" or text gives 0.
    const int streams = settingText(settings, "streams").trimmed().toInt(&ok);
    // 0: no cap of its own, the mirrors' connections decide.
    m_downloadStreams = (ok && streams >= 1) ? streams : 0;
    settings.endGroup();
}

bool Configuration::createTempDir()
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        emit fatalError("Unable to get temp directory.");
        return false;
    }
    // Without the slash the template would extend the last component's name instead of naming an
    // entry inside base.
    if (!base.endsWith('/'))
        base += '/';
    // An unpredictable name (mode 0700, made by one mkdir that fails on
    // anything already there): another user who creates the names in advance
    // can neither block the run nor have it adopt a directory of theirs.
    QByteArray name = QFile::encodeName(base + QLatin1String("corvane_temp_XXXXXX"));
    // mkpath first ensures base exists; mkdtemp replaces the X characters in place, so after
    // success the buffer holds the created path.
    if (QDir().mkpath(base) && ::mkdtemp(name.data())) {
        m_tempDir = QFile::decodeName(name);
        return true;
    }
    emit fatalError("Unable to create temp directory.");
    return false;
}

bool Configuration::isSessionDirectory(const QString& path)
{
    const QFileInfo info(path);
    // A symbolic link is refused even when it points at a qualifying directory, and so is a
    // directory owned by another effective user.
    if (info.isSymLink() || !info.isDir() || info.ownerId() != uint(::geteuid()))
        return false;
    static const QLatin1String prefix("corvane_temp_");
    const QString name = info.fileName();
    // The name must be longer than the prefix, so a bare prefix with an empty suffix is refused.
    if (name.size() <= prefix.size() || !name.startsWith(prefix))
        return false;
    const QStringView suffix = QStringView(name).mid(prefix.size());
    bool digits = true;
    bool alphanumeric = true;
    for (const QChar c : suffix) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        digits = digits && digit;
        // Letters count only below code 128, so only ASCII letters pass. Example suffixes: "12345"
        // passes as digits, "aB3xY9" as six alphanumerics, while "ab3" and "aB3xY_" fail.
        alphanumeric = alphanumeric && c.unicode() < 128 && (digit || c.isLetter());
    }
    // Digits: named by earlier updaters, whose interrupted sessions still
    // resume; six letters and digits: named by mkdtemp.
    return digits || (alphanumeric && suffix.size() == 6);
}

bool Configuration::initalizeStart(const QString& previousDir)
{
    // No record of an earlier session: start a new one.
    if (previousDir.isEmpty())
        return createTempDir();
    // The record comes from a file others can edit, and the session's
    // directory is emptied and removed at its end.
    if (!isSessionDirectory(previousDir)) {
        emit message(QStringLiteral("Not using %1 as the temporary directory: not a session directory of this user")
                         .arg(previousDir));
        return createTempDir();
    }
    // The recorded directory is resumed as it stands.
    m_tempDir = previousDir;
    return true;
}

void Configuration::getUpdateChannel()
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup("Channel");
    const QString alpha = settingText(settings, "alpha");
    const QString betaText = settingText(settings, "beta");
    const bool beta = UpdateIniData::isBetaSetting(betaText);
    // A non-empty alpha wins over beta, and its alphaRevno pins the target; a missing or
    // non-numeric revno gives 0, meaning no pin.
    if (!alpha.isEmpty()) {
        m_updateChannel = AlphaChannel;
        m_clientVersion = settingText(settings, "alphaRevno").toInt();
    } else {
        m_updateChannel = beta ? BetaChannel : StableChannel;
        // Stable and beta never pin, and this also clears a version set by an earlier call.
        m_clientVersion = 0;
    }
    settings.endGroup();
}

void Configuration::setVersionQuery(VersionQuery query)
{
    // An empty function here makes every later query fail.
    m_versionQuery = std::move(query);
}

QPair<QString, QString> Configuration::getLatestClientVersion(UpdateChannel channel, QString& news)
{
    QList<QPair<QString, QString> > versions;
    QString answeredNews;
    // Without a query, or when it fails, the result is empty, news is untouched and no fatalError
    // comes from here.
    if (!m_versionQuery || !m_versionQuery(getUpdateServerHost(), &versions, &answeredNews))
        return QPair<QString, QString>();
    // News is taken from any successful reply, even one that then lacks this channel's entry.
    news = answeredNews;
    const QPair<QString, QString> entry
        = channel >= 0 && channel < versions.size() ? versions.at(channel) : QPair<QString, QString>();
    if (entry.first.isEmpty()) {
        static const char* const names[] = { "stable", "beta", "alpha" };
        // Guards the name table against a channel outside 0 to 2, falling back to "stable".
        const QString name = QString::fromLatin1(names[int(channel) >= 0 && int(channel) < 3 ? int(channel) : 0]);
        emit fatalError(QObject::tr("The version list of update server %1 has no entry for the %2 channel.\n"
                                    "Ask the publisher to announce a release on it, or change the channel "
                                    "in [Channel] of %3.")
                            .arg(getUpdateServerHost(), name, QDir::toNativeSeparators(settingsFile())));
    }
    return entry;
}
