// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "download/md5stream.h"
#include "download/mirrors.h"
#include "tasks/taskspecification.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file by HTTP GET from a mirror of the pool into a local file.
// Every failure of a mirror is reported, charged to (or retires) the mirror,
// deletes the partial file and starts over on another mirror; the task gives
// up when the pool is empty, no request can be made, or the local file cannot
// be created or written (the disk's fault, charged to no mirror).
// A resumable task instead keeps the bytes it has (also from an earlier,
// interrupted run) and asks the next mirror only for the rest with a Range
// request; any answer but the matching 206 makes it fetch the file whole.
// The content is not checked here, but a transfer that wrote the file from
// its first byte hashes it on the way (MD5), so that no one needs to read it
// back. A request the mirror never took because it was closing the
// connection (HTTP/2 GOAWAY, as nginx sends after keepalive_requests answers)
// is asked again at no charge, a few times per file. Event-loop thread only;
// manager and mirrors are shared and outlive the task.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    // The most a transfer of unknown (or zero) expected size accepts; a mirror
    // sending more fails as for a body longer than a known size.
    static constexpr qint64 MaxUnknownSize = qint64(64) * 1024 * 1024;
    // The throughput floor of one transfer (one mirror connection): fewer body
    // bytes than this in a window fails over, as a stall does. Every byte
    // resets the stall count, so a mirror trickling a byte now and then would
    // otherwise hold the transfer for good. An honest 64 kbit/s link shared by
    // a dozen transfers still gives each about 20 KB per window.
    static constexpr int ThroughputWindowMs = 30000;
    static constexpr qint64 MinBytesPerWindow = 4096;
    // For tests: another window and floor for transfers started afterwards.
    static void setThroughputFloor(int windowMs, qint64 minBytes);
    // A request that a closing HTTP/2 connection never took (its GOAWAY) is
    // asked again at no charge, this many times per execution, after this
    // delay: asked at once, Qt 6.4 may queue it on the closing connection,
    // where it waits for good.
    static constexpr int MaxUntakenRequests = 3;
    static constexpr int UntakenRequestDelayMs = 100;

    // remotePath is below the mirror's base URL, without a leading "/";
    // expectedSize -1 when unknown. A body longer than a known size, or than
    // MaxUnknownSize when none is known, is a failure of the mirror that sent it.
    DownloadTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors,
                              const QString& remotePath, const QString& localPath,
                              qint64 expectedSize, QObject* parent, double weight);
    ~DownloadTaskSpecification() override;

    // The URL of remotePath below a mirror's base URL: each "/"-separated
    // segment percent-encoded, so that any name a release can carry ("#",
    // "?", spaces, any Unicode) is asked for as itself.
    static QUrl fileUrl(const QString& baseUrl, const QString& remotePath);
    // The same below a base already encoded by Mirrors::encodedBaseUrl().
    static QUrl fileUrlBelow(const QByteArray& encodedBase, const QString& remotePath);

    // Before execute(): continue a partial local file instead of replacing it.
    void setResumable(bool resumable) { m_resumable = resumable; }
    // The offset the current or last transfer started at; 0 for a whole one.
    qint64 resumedFrom() const { return m_resumedFrom; }

    // After finished: the MD5 of the file as written, when the last transfer
    // wrote all of it; empty when it continued a part it did not see.
    QByteArray streamedMd5() const { return m_digest; }

    // The mirror of the current or last attempt; after finished, the one that
    // served the file.
    const FTPSiteAccessData& servingMirror() const { return mirror; }
    QString localPath() const { return file.fileName(); }

public slots:
    void reset() override;
    void timeTick(quint64& done, quint64& total, quint64& delta, bool& active) override;
    void userCanceled() override;
    void handleOtherTaskCancelled(TaskSpecification* other) override;
    // Success step after the whole body was written and the file closed.
    virtual void downloadFinished();

protected:
    void run() override;

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();
    void onOtherDownloadFinished(QNetworkReply* other);

private:
    void startDownload();
    // Drains the reply into the file; false when the attempt failed (retried).
    bool readData();
    bool readAvailable();
    void errorRetry(const QString& reason);
    // A write to the local file failed: ends the task without a retry.
    void writeFailure();
    void resetDownload();
    // The partial bytes are bad or unwanted: no later attempt may continue them.
    void dropPartial();
    // Opens the local file, continuing a partial one when it can; false when
    // it cannot be opened.
    bool openLocalFile();
    // Handles the answer to a Range request; false when it was not the
    // matching 206 (the transfer then starts again whole).
    bool acceptRangeAnswer(int code);
    // The hash covers only the bytes of the transfer that started the file.
    void restartHash(bool fromFirstByte);
    // Gives the mirror's connection back once, however many paths end the attempt.
    void releaseConnection();
    QString currentUrl() const;

    QNetworkAccessManager* manager;
    Mirrors* mirrors;
    QNetworkReply* reply;
    qint32 idleTicks;
    QString remotePath;
    QFile file;
    qint64 bytesAtLastTick;
    qint64 expectedSize;
    qint64 initialExpectedSize;
    qint64 bytesWritten;
    FTPSiteAccessData mirror;
    // True from a granted mirror until its connection is given back.
    bool m_holdsConnection;
    // The current throughput window of the transfer in flight.
    QElapsedTimer m_window;
    qint64 m_windowStartBytes;
    bool m_resumable = false;
    qint64 m_resumedFrom = 0;
    // Requests of this execution that a mirror closing its connection never
    // took (an HTTP/2 GOAWAY): asked again without charging it, up to a bound.
    int m_untakenRequests = 0;
    // Counts the waits for a closing connection; a reset or a cancel
    // outdates the one pending.
    int m_attemptNumber = 0;
    Md5Stream m_md5;
    bool m_hashing = false;
    QByteArray m_digest;
};
