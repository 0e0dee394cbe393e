// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "download/mirrors.h"

#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;

// One best-effort HTTP GET of a file the release may lack (its patches and
// their index): a single attempt on one mirror of the pool, whose connection
// it takes and gives back like any transfer. Any failure (an answer other
// than 200, a transfer error, more than maxSize bytes, no byte for a while)
// only ends the attempt: the mirror is never charged or retired for it,
// since whole files stay to be fetched from it. A request that a closing
// HTTP/2 connection never took is no failure of either: it is asked again
// (a few times), on whichever mirror is free then. Event-loop thread only;
// manager and mirrors outlive it.
class OptionalFetch : public QObject
{
    Q_OBJECT
public:
    static constexpr int IdleTimeoutMs = 10000;

    OptionalFetch(QNetworkAccessManager* manager, Mirrors* mirrors, QObject* parent);
    ~OptionalFetch() override;

    // remotePath below the mirror's base URL. Ends with done().
    void start(const QString& remotePath, const QString& localPath, qint64 maxSize);
    // Stops a transfer in flight without done(); the partial file is removed.
    void abort();
    qint64 bytesReceived() const { return m_bytes; }
    // Whether a transfer is in flight or waiting for a free mirror connection.
    bool isActive() const { return m_active; }

signals:
    // reason is empty on success; the file is then complete and closed.
    void done(bool ok, const QString& reason);
    void progress(qint64 bytes);

private:
    void tryStart();
    void onReadyRead();
    void onFinished();
    void end(bool ok, const QString& reason);
    void release();

    QNetworkAccessManager* m_manager;
    Mirrors* m_mirrors;
    QNetworkReply* m_reply = nullptr;
    FTPSiteAccessData m_mirror;
    bool m_holdsMirror = false;
    bool m_active = false;
    QString m_remotePath;
    QFile m_file;
    qint64 m_maxSize = 0;
    qint64 m_bytes = 0;
    int m_untakenRequests = 0;
    QTimer m_idle;
    QTimer m_wait;
};
