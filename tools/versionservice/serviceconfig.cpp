// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/versionservice/serviceconfig.h"

#include "config/settingstext.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <cmath>

namespace {

// The most each reply may carry: what the updater reads of it. Anything
// longer is lost at the client and only amplifies a spoofed flood.
const int VersionsReadLimit = 511;
const int NewsReadLimit = 4095;
const int BannerReadLimit = 1024;

// Every key that loadServiceConfig accepts, spelled as QSettings reports it ("section/key"). Any
// other key in the file stops the load as unknown, so a misspelt key cannot silently leave a
// default in force.
const char* const KnownKeys[] = {
    "service/addresses",     "service/version-port",   "service/banner-port",
    "service/counters-interval",
    "replies/versions",      "replies/versions-hex",   "replies/versions-file",
    "replies/news",          "replies/news-hex",       "replies/news-file",
    "replies/banner",        "replies/banner-hex",     "replies/banner-file",
    "limits/rate",           "limits/burst",           "limits/ipv4-prefix",
    "limits/ipv6-prefix",    "limits/max-prefixes",    "limits/max-reply-bytes",
};

// "[section] key" as the file writes it.
QString keyName(const QString& key)
{
    // A key in QSettings' general section has no slash and is shown as it stands; "limits/rate",
    // for example, becomes "[limits] rate".
    const int slash = key.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return key;
    return QStringLiteral("[%1] %2").arg(key.left(slash), key.mid(slash + 1));
}

// Typed, range-checked reads over QSettings that fill *error in the same one-line form. It holds a
// reference, so the QSettings must outlive it.
class Reader
{
public:
    explicit Reader(QSettings& settings)
        : m_settings(settings)
    {
    }

    bool has(const QString& key) const { return m_settings.contains(key); }

    // The value as written; QSettings' typed "@..." values are refused, as
    // their text is not what the file shows.
    bool text(const QString& key, QString* value, QString* error) const
    {
        // A plain value comes back as a QString, and one with an unquoted comma as a QStringList.
        // Any other type comes from QSettings' "@Type(...)" syntax, whose text would differ from
        // what the file shows.
        const QVariant raw = m_settings.value(key);
        if (raw.userType() != QMetaType::QString && raw.userType() != QMetaType::QStringList) {
            *error = QStringLiteral("%1: a value starting with '@' is not read as text; use %2-hex")
                         .arg(keyName(key), key.section(QLatin1Char('/'), 1));
            return false;
        }
        *value = settingText(m_settings, key).trimmed();
        return true;
    }

    // An absent key leaves *value untouched, so callers preset the default in the target field. A
    // present value must parse and lie within minimum..maximum inclusive.
    bool integer(const QString& key, int minimum, int maximum, int* value, QString* error) const
    {
        if (!has(key))
            return true;
        QString raw;
        if (!text(key, &raw, error))
            return false;
        bool ok = false;
        // The value is parsed as 64-bit first, so 5000000000 fails the range check instead of
        // wrapping when stored in an int.
        const qlonglong number = raw.toLongLong(&ok);
        if (!ok || number < minimum || number > maximum) {
            *error = QStringLiteral("%1: '%2' is not a whole number from %3 to %4")
                         .arg(keyName(key), raw)
                         .arg(minimum)
                         .arg(maximum);
            return false;
        }
        *value = int(number);
        return true;
    }

private:
    QSettings& m_settings;
};

bool readPort(const Reader& reader, const QString& key, quint16* port, QString* error)
{
    // Seeding with the current port keeps the default when the key is absent. The range starts at
    // 1, so port 0 (any free port) cannot be configured.
    int value = *port;
    if (!reader.integer(key, 1, 65535, &value, error))
        return false;
    *port = quint16(value);
    return true;
}

bool readAddresses(const Reader& reader, QList<QHostAddress>* addresses, QString* error)
{
    const QString key = QStringLiteral("service/addresses");
    if (!reader.has(key)) {
        *error = keyName(key) + QStringLiteral(": missing; list the addresses to answer on, "
                                               "e.g. 0.0.0.0, ::");
        return false;
    }
    QString raw;
    if (!reader.text(key, &raw, error))
        return false;
    addresses->clear();
    for (const QString& part : raw.split(QLatin1Char(','))) {
        const QString text = part.trimmed();
        // A scope suffix such as "%eth0" is refused even though QHostAddress may parse it. Host
        // names fail the isNull check, because QHostAddress takes literal addresses only.
        const QHostAddress address(text);
        if (address.isNull() || text.contains(QLatin1Char('%'))
            || (address.protocol() != QAbstractSocket::IPv4Protocol
                && address.protocol() != QAbstractSocket::IPv6Protocol)) {
            *error = QStringLiteral("%1: '%2' is not an IPv4 or IPv6 address")
                         .arg(keyName(key), text);
            return false;
        }
        // Duplicates are compared by address value, so two spellings of the same IPv6 address
        // count as the same entry. The list is short, so a linear scan is enough.
        for (const QHostAddress& seen : std::as_const(*addresses)) {
            if (seen == address) {
                *error = QStringLiteral("%1: '%2' is listed twice").arg(keyName(key), text);
                return false;
            }
        }
        addresses->append(address);
    }
    return true;
}

// One reply: plain text, hex bytes or a file's bytes, exactly one of them.
bool readReply(const Reader& reader, const QString& name, bool required, int readLimit,
               const QString& limitText, const QString& directory, QByteArray* reply,
               QString* error)
{
    const QString plainKey = QStringLiteral("replies/") + name;
    const QString hexKey = plainKey + QStringLiteral("-hex");
    const QString fileKey = plainKey + QStringLiteral("-file");
    // For "news", the three keys are replies/news, replies/news-hex and replies/news-file. Giving
    // two of them is refused, even when one is empty.
    const int given = int(reader.has(plainKey)) + int(reader.has(hexKey)) + int(reader.has(fileKey));
    if (given > 1) {
        *error = QStringLiteral("[replies] %1: give only one of %1, %1-hex and %1-file").arg(name);
        return false;
    }
    // The reply is cleared first, so an optional reply with none of its keys stays empty and
    // passes the length check below.
    reply->clear();
    QString usedKey = plainKey;
    if (reader.has(plainKey)) {
        QString text;
        if (!reader.text(plainKey, &text, error))
            return false;
        // Each character must fit in one byte for toLatin1 to keep it unchanged. Reader::text
        // trims the value, so leading or trailing spaces cannot be sent this way.
        for (const QChar c : text) {
            if (c.unicode() > 0xff) {
                *error = QStringLiteral("%1: has characters beyond Latin-1; use %2-hex or %2-file")
                             .arg(keyName(plainKey), name);
                return false;
            }
        }
        *reply = text.toLatin1();
    } else if (reader.has(hexKey)) {
        usedKey = hexKey;
        QString hex;
        if (!reader.text(hexKey, &hex, error))
            return false;
        // Spaces may separate byte pairs, as in "0A 0B".
        hex.remove(QLatin1Char(' '));
        *reply = QByteArray::fromHex(hex.toLatin1());
        // The decoded bytes are encoded again and compared with the input in lower case. "0A0B"
        // decodes to 0x0a 0x0b, re-encodes as "0a0b" and passes; input that does not round-trip to
        // the same digits is refused.
        if (reply->toHex() != hex.toLatin1().toLower()) {
            *error = keyName(hexKey) + QStringLiteral(": not an even number of hex digits");
            return false;
        }
    } else if (reader.has(fileKey)) {
        usedKey = fileKey;
        QString path;
        if (!reader.text(fileKey, &path, error))
            return false;
        // A relative file path is taken from the configuration file's own directory, not from the
        // working directory.
        if (QFileInfo(path).isRelative())
            path = directory + QLatin1Char('/') + path;
        QFile file(path);
        // Read one byte past the limit so an overlong file is noticed
        // without reading a large one whole.
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("%1: cannot read %2: %3")
                         .arg(keyName(fileKey), path, file.errorString());
            return false;
        }
        *reply = file.read(readLimit + 1);
    } else if (required) {
        *error = QStringLiteral("[replies] %1: missing; give %1, %1-hex or %1-file").arg(name);
        return false;
    }
    // One check covers all three forms. A file read stops at readLimit + 1 bytes, so an overlong
    // file shows up here: with a limit of 511, a 600-byte file yields 512 bytes and is refused.
    if (reply->size() > readLimit) {
        *error = QStringLiteral("%1: longer than %2").arg(keyName(usedKey), limitText);
        return false;
    }
    return true;
}

// When limits/rate is absent, the Limits default stays in place, and limiting stays on as long as
// that rate is above zero.
bool readLimits(const Reader& reader, ServiceConfig* config, QString* error)
{
    RateLimiter::Limits& limits = config->limits;
    const QString rateKey = QStringLiteral("limits/rate");
    if (reader.has(rateKey)) {
        QString raw;
        if (!reader.text(rateKey, &raw, error))
            return false;
        bool ok = false;
        const double rate = raw.toDouble(&ok);
        if (!ok || !std::isfinite(rate) || rate < 0 || rate > 1000000) {
            *error = QStringLiteral("%1: '%2' is not a number of replies per second from 0 "
                                    "(no limit) to 1000000")
                         .arg(keyName(rateKey), raw);
            return false;
        }
        limits.rate = rate;
    }
    // A rate of 0 turns limiting off altogether; the other limits are still read and checked.
    config->limiting = limits.rate > 0;
    // The reads are chained with &&, so the first bad key stops the rest and its message stays in
    // *error. The ranges keep RateLimiter's inputs sound. An IPv6 prefix goes up to 64 only
    // because the limiter keys on the upper 64 bits. A max-prefixes of at least 64 gives at least
    // (64 + 7) / 8 = 8 sets of 8 slots.
    return reader.integer(QStringLiteral("limits/burst"), 1, 1000000, &limits.burst, error)
        && reader.integer(QStringLiteral("limits/ipv4-prefix"), 8, 32, &limits.ipv4PrefixLength,
                          error)
        && reader.integer(QStringLiteral("limits/ipv6-prefix"), 16, 64, &limits.ipv6PrefixLength,
                          error)
        && reader.integer(QStringLiteral("limits/max-prefixes"), 64, 10000000,
                          &limits.maxPrefixes, error);
}

} // namespace

bool loadServiceConfig(const QString& path, ServiceConfig* config, QString* error)
{
    QFile file(path);
    // Opening the file first yields an error that names the path and the system's reason before
    // QSettings parses anything.
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    file.close();
    QSettings settings(path, QSettings::IniFormat);
    // FormatError means a line that QSettings could not parse as INI.
    if (settings.status() != QSettings::NoError) {
        *error = QStringLiteral("%1 is not a valid INI file").arg(path);
        return false;
    }
    QSet<QString> known;
    for (const char* key : KnownKeys)
        known.insert(QLatin1String(key));
    // Keys are checked before any value is read, so an unknown key is reported even when a later
    // value is also bad.
    for (const QString& key : settings.allKeys()) {
        if (!known.contains(key)) {
            *error = keyName(key) + QStringLiteral(": unknown key");
            return false;
        }
    }

    // Values are filled into a local copy, so *config changes only when every check passes. Absent
    // keys keep the ServiceConfig and Limits defaults.
    ServiceConfig result;
    const Reader reader(settings);
    const QString directory = QFileInfo(path).absolutePath();
    // A value of 0 means no cap beyond the per-reply read limits. The upper bound, 65507, is the
    // largest UDP payload over IPv4.
    int maxReplyBytes = 0;
    if (!readAddresses(reader, &result.addresses, error)
        || !readPort(reader, QStringLiteral("service/version-port"), &result.versionPort, error)
        || !readPort(reader, QStringLiteral("service/banner-port"), &result.bannerPort, error)
        || !reader.integer(QStringLiteral("service/counters-interval"), 1, 86400,
                           &result.countersIntervalSeconds, error)
        || !readLimits(reader, &result, error)
        || !reader.integer(QStringLiteral("limits/max-reply-bytes"), 0, 65507, &maxReplyBytes,
                           error))
        return false;
    // UpdateService::handle tells banner queries from the others by port alone, so the two ports
    // must differ.
    if (result.bannerPort == result.versionPort) {
        *error = QStringLiteral("[service] banner-port: the same as version-port (%1)")
                     .arg(result.versionPort);
        return false;
    }
    // The cap, where set below what the updater reads, bounds each reply.
    const auto reply = [&](const char* name, bool required, int readLimit, QByteArray* out) {
        // With max-reply-bytes set to 300, versions (511) is capped at 300 and the error names the
        // setting. With 2000, versions (511) and banner (1024) keep their own limits, and news
        // (4095) is capped at 2000.
        if (maxReplyBytes > 0 && maxReplyBytes < readLimit)
            return readReply(reader, QLatin1String(name), required, maxReplyBytes,
                             QStringLiteral("[limits] max-reply-bytes (%1)").arg(maxReplyBytes),
                             directory, out, error);
        return readReply(reader, QLatin1String(name), required, readLimit,
                         QStringLiteral("the %1 bytes the updater reads").arg(readLimit),
                         directory, out, error);
    };
    // Only versions is required. News and banner may be left out and are then empty byte arrays.
    if (!reply("versions", true, VersionsReadLimit, &result.versions)
        || !reply("news", false, NewsReadLimit, &result.news)
        || !reply("banner", false, BannerReadLimit, &result.banner))
        return false;
    *config = result;
    return true;
}
