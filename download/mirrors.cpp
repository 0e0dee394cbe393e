// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/mirrors.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include "config/randomgenerator.h"
#include "config/settingstext.h"

namespace {
// The settings reader splits an unquoted value at its commas and trims the
// pieces, so "Mirror, Berlin" comes back as "Mirror,Berlin": compare names
// with the white space around their commas left out.
QString commaForm(const QString& name)
{
    QStringList pieces = name.split(QLatin1Char(','));
    for (QString& piece : pieces)
        piece = piece.trimmed();
    return pieces.join(QLatin1Char(','));
}

// Transfers a mirror serves at once unless its section says otherwise; see
// "connections" in the README for why six.
const int DefaultConnections = 6;
// Qt opens at most six HTTP/1.1 connections to one server; a seventh transfer
// would wait inside Qt, where its stall detection would count the wait as
// silence. Over HTTP/2 they share one connection, and Qt keeps open as many
// streams as the server announces (100 until it has): nginx announces 128.
const int MostConnections = 6;
const int MostHttp2Streams = 128;

int connectionsSetting(const QSettings& settings, bool http2)
{
    bool ok = false;
    const int value = settingText(settings, QStringLiteral("connections")).trimmed().toInt(&ok);
    return ok && value >= 1 ? qMin(value, http2 ? MostHttp2Streams : MostConnections) : DefaultConnections;
}

bool http2Setting(const QSettings& settings)
{
    const QString value = settingText(settings, QStringLiteral("http2")).trimmed();
    return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || value == QLatin1String("1");
}

QString versionedUrl(QString base, int version)
{
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base + QString::number(version);
}
}

Mirrors::Mirrors(QObject* parent)
    : QObject(parent)
    , noMirrorsReported(false)
{
}

QList<Mirrors::ConfiguredMirror> Mirrors::readConfigured(const QString& iniPath)
{
    QList<ConfiguredMirror> result;
    QSettings settings(iniPath, QSettings::IniFormat);
    const int size = settings.beginReadArray(QStringLiteral("mirrors"));
    // Only the entries present are visited (absent ones have no name and would
    // be skipped): a huge "size" in an edited file must not hang the updater.
    QList<int> present;
    for (const QString& group : settings.childGroups()) {
        bool ok = false;
        const int number = group.toInt(&ok);
        if (ok && number >= 1 && number <= size && group == QString::number(number))
            present.append(number);
    }
    std::sort(present.begin(), present.end());
    for (const int number : present) {
        settings.setArrayIndex(number - 1);
        ConfiguredMirror record;
        // A name with a comma reads as a list; it is still one name.
        record.name = settingText(settings, QStringLiteral("mirror")).trimmed();
        if (!record.name.isEmpty())
            result.append(record);
    }
    settings.endArray();
    const QStringList sections = settings.childGroups();
    for (ConfiguredMirror& record : result) {
        if (!record.name.contains(QLatin1Char(',')) || sections.contains(record.name))
            continue;
        for (const QString& section : sections) {
            if (commaForm(section) == commaForm(record.name)) {
                record.name = section;
                break;
            }
        }
    }
    for (ConfiguredMirror& record : result) {
        settings.beginGroup(record.name);
        record.url = settingText(settings, QStringLiteral("url"));
        bool ok = false;
        const uint retries = settings.value(QStringLiteral("retries"), 2u).toUInt(&ok);
        record.retries = ok ? qint32(retries) : 0;
        if (record.retries <= 0)
            record.retries = 2;
        record.http2 = http2Setting(settings);
        record.maxConnections = connectionsSetting(settings, record.http2);
        record.caFile = settingText(settings, QStringLiteral("cafile")).trimmed();
        // Keys differing only in case are a common slip ("URL="); named in the message.
        for (const QString& key : settings.childKeys()) {
            if (key != QLatin1String("url") && key.compare(QLatin1String("url"), Qt::CaseInsensitive) == 0)
                record.misspelledUrlKey = key;
        }
        settings.endGroup();
    }
    return result;
}

QString Mirrors::urlProblem(const ConfiguredMirror& mirror)
{
    const QUrl url(mirror.url.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty())
        return QString();
    QString text = mirror.url.isEmpty()
        ? QStringLiteral("Mirror \"%1\" in mirrors.ini has no key \"url\"").arg(mirror.name)
        : QStringLiteral("Mirror \"%1\" in mirrors.ini has no usable http or https URL in key \"url\" (\"%2\")")
              .arg(mirror.name, mirror.url);
    if (!mirror.misspelledUrlKey.isEmpty())
        text += QStringLiteral("; key \"%1\" must be written \"url\"").arg(mirror.misspelledUrlKey);
    return text + QStringLiteral(". Write the mirror's base URL as url=http://host/path.");
}

bool Mirrors::initDefault(const QString& iniPath, int version)
{
    const QList<ConfiguredMirror> configured = readConfigured(iniPath);
    for (const ConfiguredMirror& entry : configured) {
        FTPSiteAccessData record;
        record.name = entry.name;
        record.url = versionedUrl(entry.url, version);
        record.encodedUrl = encodedBaseUrl(record.url);
        record.retries = entry.retries;
        record.maxConnections = entry.maxConnections;
        // Over TLS, Qt and the server agree on HTTP/2 by ALPN; asked for
        // without it, nginx closes every connection. There the setting only
        // raises the streams.
        record.http2 = entry.http2
            && QUrl(entry.url.trimmed()).scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
        if (!entry.caFile.isEmpty()) {
            // Shipped next to mirrors.ini, whatever directory the client starts us from.
            const QString path = QFileInfo(iniPath).dir().filePath(entry.caFile);
            record.caCertificates = QSslCertificate::fromPath(path, QSsl::Pem,
                                                              QSslCertificate::PatternSyntax::FixedString);
            // Trusting less than the publisher said would fail every transfer,
            // and trusting more is not ours to choose: such a mirror is left out.
            if (record.caCertificates.isEmpty()) {
                emit message(tr("Mirror %1: no certificate could be read from its cafile, not using it")
                                 .arg(entry.name));
                continue;
            }
        }
        mirrors.append(record);
    }
    return true;
}

bool Mirrors::initAlpha(const QString& updateIniPath, int version)
{
    QSettings settings(updateIniPath, QSettings::IniFormat);
    const QString alpha = settingText(settings, QStringLiteral("Channel/alpha"));
    if (alpha.isEmpty()) {
        emit fatalError(QStringLiteral("Alpha parameter in channel section in update ini file not found"));
        return false;
    }
    FTPSiteAccessData record;
    record.name = QStringLiteral("Alpha Channel");
    record.url = versionedUrl(alpha, version);
    record.encodedUrl = encodedBaseUrl(record.url);
    record.retries = 4;
    record.maxConnections = DefaultConnections;
    mirrors.append(record);
    return true;
}

QByteArray Mirrors::encodedBaseUrl(const QString& url)
{
    QByteArray encoded = QUrl(url).toEncoded();
    if (!encoded.endsWith('/'))
        encoded += '/';
    return encoded;
}

int Mirrors::getRandomMirror(FTPSiteAccessData& out)
{
    if (mirrors.isEmpty()) {
        if (!noMirrorsReported) {
            emit message(tr("There are no (more) known working mirrors available"));
            noMirrorsReported = true;
        }
        return 1;
    }
    int slotCount = 0;
    int inUse = 0;
    calcUseStats(slotCount, inUse);
    if (inUse >= slotCount)
        return 2;
    int r = RandomGenerator::next() % (slotCount - inUse);
    for (FTPSiteAccessData& record : mirrors) {
        r -= record.maxConnections - record.activeConnections;
        if (r < 0) {
            ++record.activeConnections;
            out = record;
            return 0;
        }
    }
    return 1;
}

void Mirrors::releaseMirror(const QString& name)
{
    const int index = getMirrorIndex(name);
    if (index >= 0)
        --mirrors[index].activeConnections;
}

void Mirrors::addMirrorError(const QString& name)
{
    const int index = getMirrorIndex(name);
    if (index < 0)
        return;
    FTPSiteAccessData& record = mirrors[index];
    ++record.errorCount;
    if (record.errorCount <= record.retries)
        return;
    emit message(tr("Mirror %1 failed too many times, removing").arg(record.name));
    mirrors.remove(index);
}

void Mirrors::removeMirror(const QString& name)
{
    const int index = getMirrorIndex(name);
    if (index >= 0)
        mirrors.remove(index);
}

int Mirrors::getMirrorIndex(const QString& name) const
{
    for (int i = 0; i < mirrors.size(); ++i) {
        if (mirrors.at(i).name == name)
            return i;
    }
    return -1;
}

void Mirrors::calcUseStats(int& slotCount, int& inUse) const
{
    slotCount = 0;
    inUse = 0;
    for (const FTPSiteAccessData& record : mirrors) {
        slotCount += record.maxConnections;
        inUse += record.activeConnections;
    }
}

int Mirrors::slotCount() const
{
    int total = 0;
    int inUse = 0;
    calcUseStats(total, inUse);
    return total;
}
