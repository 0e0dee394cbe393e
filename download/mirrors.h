// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSettings>
#include <QString>
#include <QVector>

// One mirror of the pool. A plain value: transfers keep their own copy, and
// every pool call finds the mirror again by name.
struct FTPSiteAccessData
{
    QString name;
    // Configured base URL, one trailing "/", then the target version number.
    QString url;
    // url percent-encoded with a trailing "/", made once per mirror rather
    // than for every file asked of it; empty until the pool sets it.
    QByteArray encodedUrl;
    // Failures tolerated; the mirror is retired at failure retries + 1.
    qint32 retries = 0;
    // Ticks without data after which a transfer on this mirror gives up.
    qint32 timeoutTicks = 15;
    qint32 errorCount = 0;
    qint32 activeConnections = 0;
    // Transfers at once ("connections" of the mirror's section).
    qint32 maxConnections = 1;
    // HTTP/2 with prior knowledge ("http2" on a plain http mirror); https
    // negotiates it.
    bool http2 = false;
    // Trusted for this mirror besides the system's store ("cafile").
    QList<QSslCertificate> caCertificates;
};

// The HTTP mirror pool of one update run. Event-loop thread only. It only
// shrinks: a retired mirror never comes back. Operations taking a name do
// nothing when no mirror has that name.
class Mirrors : public QObject
{
    Q_OBJECT
public:
    explicit Mirrors(QObject* parent);

    // A mirror as mirrors.ini lists it.
    struct ConfiguredMirror
    {
        // The name as its section is written.
        QString name;
        // The base URL as written.
        QString url;
        qint32 retries = 2;
        // A key spelled "url" in another case, which the reader does not take.
        QString misspelledUrlKey;
        // Transfers at once ("connections"), whether the server speaks HTTP/2
        // ("http2") and a private CA's PEM file ("cafile").
        int maxConnections = 1;
        bool http2 = false;
        QString caFile;
    };
    // The mirrors of the INI file at iniPath in the order listed, names
    // matched to their sections. The one reader of mirrors.ini's list.
    static QList<ConfiguredMirror> readConfigured(const QString& iniPath);
    // Why mirror's URL cannot be used (the message names the mirror and the
    // key), or empty.
    static QString urlProblem(const ConfiguredMirror& mirror);

    // Reads the "mirrors" array of the INI file at iniPath. Always true; an
    // unreadable file gives an empty pool. URLs are taken as written (the
    // engine checks them first with urlProblem()).
    bool initDefault(const QString& iniPath, int version);
    // The one-mirror pool of the alpha channel from update.ini; false (after
    // fatalError) when the alpha URL is missing.
    bool initAlpha(const QString& updateIniPath, int version);

    // 0: a mirror was reserved and copied into out; 1: no mirror left (the
    // message about it is sent once per pool); 2: all busy, out untouched.
    int getRandomMirror(FTPSiteAccessData& out);
    void releaseMirror(const QString& name);
    void addMirrorError(const QString& name);
    void removeMirror(const QString& name);
    int getMirrorIndex(const QString& name) const;
    void calcUseStats(int& slotCount, int& inUse) const;
    // Transfers the whole pool serves at once.
    int slotCount() const;
    // A base URL as FTPSiteAccessData::encodedUrl holds it.
    static QByteArray encodedBaseUrl(const QString& url);

    // The records in the order read; for inspection.
    const QVector<FTPSiteAccessData>& mirrorList() const { return mirrors; }

signals:
    void fatalError(QString errorMessage);
    void message(QString message);

private:
    QVector<FTPSiteAccessData> mirrors;
    bool noMirrorsReported;
};
