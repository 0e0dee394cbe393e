// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/downloadtaskspecification.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Large enough that a 1 GiB file is not a quarter of a million reads and writes.
const qint64 ChunkSize = 64 * 1024;
const qint64 OffThreadHashBytes = 1024 * 1024;
// Qt's network thread otherwise buffers whatever the socket delivers while the
// main thread is busy: on a fast mirror hundreds of MiB of a big file.
const qint64 ReplyBufferSize = 1024 * 1024;

int floorWindowMs = DownloadTaskSpecification::ThroughputWindowMs;
qint64 floorMinBytes = DownloadTaskSpecification::MinBytesPerWindow;
}

void DownloadTaskSpecification::setThroughputFloor(int windowMs, qint64 minBytes)
{
    floorWindowMs = windowMs;
    floorMinBytes = minBytes;
}

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors,
                                                     const QString& remotePath, const QString& localPath,
                                                     qint64 expectedSize, QObject* parent, double weight)
    : TaskSpecification(parent, weight)
    , manager(manager)
    , mirrors(mirrors)
    , reply(nullptr)
    , idleTicks(0)
    , remotePath(remotePath)
    , file(localPath)
    , bytesAtLastTick(0)
    , expectedSize(expectedSize)
    , initialExpectedSize(expectedSize)
    , bytesWritten(0)
    , m_holdsConnection(false)
    , m_windowStartBytes(0)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    if (reply) {
        reply->disconnect(this);
        reply->deleteLater();
    }
}

QUrl DownloadTaskSpecification::fileUrl(const QString& baseUrl, const QString& remotePath)
{
    return fileUrlBelow(Mirrors::encodedBaseUrl(baseUrl), remotePath);
}

QUrl DownloadTaskSpecification::fileUrlBelow(const QByteArray& encodedBase, const QString& remotePath)
{
    QByteArray encoded = encodedBase;
    const QStringList segments = remotePath.split(QLatin1Char('/'));
    for (int i = 0; i < segments.size(); ++i) {
        if (i > 0)
            encoded += '/';
        encoded += QUrl::toPercentEncoding(segments.at(i));
    }
    return QUrl::fromEncoded(encoded);
}

QString DownloadTaskSpecification::currentUrl() const
{
    return mirror.url + QLatin1Char('/') + remotePath;
}

void DownloadTaskSpecification::run()
{
    emit message(QStringLiteral("Downloading %1").arg(remotePath));
    m_untakenRequests = 0;
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    const int result = mirrors->getRandomMirror(mirror);
    if (result == 1) {
        errorCancel();
        return;
    }
    if (result == 2) {
        connect(manager, &QNetworkAccessManager::finished, this, &DownloadTaskSpecification::onOtherDownloadFinished,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        return;
    }
    m_holdsConnection = true;
    if (!openLocalFile()) {
        emit error(QStringLiteral("Unable to create file %1 for saving: %2").arg(file.fileName(), file.errorString()));
        releaseConnection();
        errorCancel();
        return;
    }
    QNetworkRequest request{ mirror.encodedUrl.isEmpty() ? fileUrl(mirror.url, remotePath)
                                                         : fileUrlBelow(mirror.encodedUrl, remotePath) };
    if (m_resumedFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_resumedFrom) + '-');
        emit message(QStringLiteral("Resuming %1 at byte %2").arg(remotePath).arg(m_resumedFrom));
    }
    // Qt would otherwise follow a 3xx itself; a redirect is a mirror failure.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Plain http speaks HTTP/2 only to a server known to (no upgrade dance).
    if (mirror.http2)
        request.setAttribute(QNetworkRequest::Http2DirectAttribute, true);
    if (!mirror.caCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(mirror.caCertificates);
        request.setSslConfiguration(tls);
    }
    reply = manager->get(request);
    if (!reply) {
        emit error(QStringLiteral("Download failed to initialize"));
        releaseConnection();
        errorCancel();
        return;
    }
    reply->setReadBufferSize(ReplyBufferSize);
    if (!reply->isRunning()) {
        errorRetry(reply->errorString());
        return;
    }
    // Only a size not known beforehand is taken from the answer; a list entry
    // knows its size, and the signal comes with every batch of bytes.
    if (expectedSize == -1)
        connect(reply, &QNetworkReply::downloadProgress, this, &DownloadTaskSpecification::onDownloadProgress);
    connect(reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
}

bool DownloadTaskSpecification::openLocalFile()
{
    m_resumedFrom = 0;
    struct stat st;
    const QByteArray name = QFile::encodeName(file.fileName());
    // A second name is an installation's file that an earlier run staged from
    // this one: written through, it would change the installed file.
    const bool exists = ::lstat(name.constData(), &st) == 0 && S_ISREG(st.st_mode);
    if (exists && st.st_nlink > 1) {
        ::unlink(name.constData());
    } else if (m_resumable && exists) {
        const qint64 limit = expectedSize > 0 ? expectedSize : MaxUnknownSize;
        // One as long as the whole file was whole and failed its check (or
        // is not this file at all): only a shorter one can be a prefix.
        if (st.st_size > 0 && st.st_size < limit)
            m_resumedFrom = st.st_size;
    }
    if (!file.open(m_resumedFrom > 0 ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate)))
        return false;
    bytesWritten = m_resumedFrom;
    bytesAtLastTick = m_resumedFrom;
    restartHash(m_resumedFrom == 0);
    return true;
}

void DownloadTaskSpecification::restartHash(bool fromFirstByte)
{
    // A large file is hashed beside the transfer, on another thread.
    m_md5.reset(fromFirstByte && expectedSize >= OffThreadHashBytes);
    m_hashing = fromFirstByte;
    m_digest.clear();
}

bool DownloadTaskSpecification::acceptRangeAnswer(int code)
{
    if (code == 206) {
        // "bytes <first>-<last>/<total>"; the total may be "*".
        const QByteArray range = reply->rawHeader("Content-Range").trimmed();
        const int dash = range.indexOf('-');
        const int slash = range.indexOf('/');
        bool firstOk = false;
        const qint64 first
            = range.startsWith("bytes ") && dash > 6 ? range.mid(6, dash - 6).trimmed().toLongLong(&firstOk) : -1;
        bool totalOk = false;
        const qint64 total = slash > dash ? range.mid(slash + 1).trimmed().toLongLong(&totalOk) : -1;
        if (firstOk && first == m_resumedFrom && (!totalOk || expectedSize <= 0 || total == expectedSize))
            return true;
    } else if (code == 200) {
        // A server that ignores ranges sends the whole file: it replaces the part.
        file.close();
        m_resumedFrom = 0;
        bytesWritten = 0;
        bytesAtLastTick = 0;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            writeFailure();
            return false;
        }
        restartHash(true);
        setProgress(0.0);
        return true;
    } else if (code != 416) {
        // Not about the range (404, 503, ...): the mirror's failure as for any
        // request, and the part is kept for the next one.
        return true;
    }
    // The mirror does not have these bytes where the part ends (a changed
    // file, a broken server): start again whole, charging no mirror.
    const QString reason = QStringLiteral("%1 did not resume at byte %2 (%3 %4), downloading it whole")
                               .arg(currentUrl())
                               .arg(m_resumedFrom)
                               .arg(code)
                               .arg(QString::fromLatin1(reply->rawHeader("Content-Range")));
    dropPartial();
    resetDownload();
    emit message(reason);
    startDownload();
    return false;
}

void DownloadTaskSpecification::onOtherDownloadFinished(QNetworkReply*)
{
    disconnect(manager, nullptr, this, nullptr);
    if (!reply && state() == TaskState::Running)
        startDownload();
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!reply)
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    const int code = status.toInt();
    if (m_resumedFrom > 0 && !acceptRangeAnswer(code))
        return;
    if (code == 200 || (code == 206 && m_resumedFrom > 0)) {
        // Measured from the response on: until then the stall count covers
        // the connection, and a request Qt queues for a free connection to
        // the host is not charged for the wait.
        if (!m_window.isValid()) {
            m_window.start();
            m_windowStartBytes = bytesWritten;
        }
        return;
    }
    mirrors->removeMirror(mirror.name);
    errorRetry(QStringLiteral("%1 returned %2").arg(currentUrl()).arg(code));
}

void DownloadTaskSpecification::onDownloadProgress(qint64, qint64 bytesTotal)
{
    // A 206 counts only the bytes after the part already here.
    if (bytesTotal > 0 && expectedSize == -1)
        expectedSize = m_resumedFrom + bytesTotal;
}

void DownloadTaskSpecification::onReadyRead()
{
    readData();
}

bool DownloadTaskSpecification::readData()
{
    const qint64 before = bytesWritten;
    if (!readAvailable())
        return false;
    // Once per batch, not per chunk: every step travels up the task tree to the window.
    if (bytesWritten != before && expectedSize > 0)
        setProgress(qMin(1.0, double(bytesWritten) / double(expectedSize)));
    return true;
}

bool DownloadTaskSpecification::readAvailable()
{
    char buffer[ChunkSize];
    for (;;) {
        if (!reply)
            return true;
        idleTicks = 0;
        const qint64 available = reply->bytesAvailable();
        if (available <= 0)
            return true;
        const qint64 count = reply->read(buffer, qMin(available, ChunkSize));
        if (count < 0) {
            errorRetry(reply->errorString());
            return false;
        }
        if (count == 0)
            return true;
        // A broken or hostile mirror must not be able to fill the disk.
        qint64 limit = initialExpectedSize > 0 ? initialExpectedSize : MaxUnknownSize;
        if (expectedSize > 0)
            limit = qMin(limit, expectedSize);
        if (bytesWritten + count > limit) {
            dropPartial();
            if (limit == expectedSize)
                errorRetry(QStringLiteral("%1 sent more than %2 bytes").arg(currentUrl()).arg(limit));
            else
                errorRetry(QStringLiteral("%1 sent more than %2 bytes, the most accepted for a file of unknown size")
                               .arg(currentUrl())
                               .arg(limit));
            return false;
        }
        const qint64 written = file.write(buffer, count);
        if (written != count) {
            writeFailure();
            return false;
        }
        bytesWritten += written;
        if (m_hashing)
            m_md5.addData(buffer, count);
    }
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!reply)
        return;
    if (reply->error() == QNetworkReply::ContentReSendError && m_untakenRequests < MaxUntakenRequests) {
        // Each connection ends this way after its share of requests: no
        // fault of the mirror's. A server closing every one so would still be
        // charged in the end.
        ++m_untakenRequests;
        const QString reason = QStringLiteral("%1 was not taken before the mirror closed the connection (%2), asking again")
                                   .arg(currentUrl(), reply->errorString());
        resetDownload();
        emit message(reason);
        const int attempt = ++m_attemptNumber;
        QTimer::singleShot(UntakenRequestDelayMs, this, [this, attempt] {
            if (attempt == m_attemptNumber && state() == TaskState::Running && !reply)
                startDownload();
        });
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // A certificate that does not verify will not verify on a retry either.
        if (reply->error() == QNetworkReply::AuthenticationRequiredError
            || reply->error() == QNetworkReply::SslHandshakeFailedError) {
            mirrors->removeMirror(mirror.name);
            reply->close();
        }
        errorRetry(reply->errorString());
        return;
    }
    if (!readData())
        return;
    // The last chunk may still sit in the file's buffer: a full disk shows
    // only here, and must not pass for a corrupt mirror at the checksum.
    if (!file.flush()) {
        writeFailure();
        return;
    }
    reply->close();
    reply->disconnect(this);
    reply->deleteLater();
    reply = nullptr;
    file.close();
    if (m_hashing)
        m_digest = m_md5.result();
    m_hashing = false;
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    emit message(QStringLiteral("Downloading %1 finished").arg(remotePath));
    releaseConnection();
    finish();
}

void DownloadTaskSpecification::errorRetry(const QString& reason)
{
    mirrors->addMirrorError(mirror.name);
    resetDownload();
    emit message(reason);
    startDownload();
}

void DownloadTaskSpecification::writeFailure()
{
    // The local disk's fault (full, quota, I/O): another mirror would fail
    // the same way, so the run ends and no mirror is charged.
    const QString reason = QStringLiteral("Could not write %1: %2").arg(file.fileName(), file.errorString());
    // The part goes too: the space it takes may be what is missing.
    dropPartial();
    resetDownload();
    emit error(reason);
    errorCancel();
}

void DownloadTaskSpecification::dropPartial()
{
    if (file.isOpen())
        file.close();
    file.remove();
    m_resumedFrom = 0;
    restartHash(false);
}

void DownloadTaskSpecification::releaseConnection()
{
    // A second release would let the mirror serve two transfers at once.
    if (!m_holdsConnection)
        return;
    m_holdsConnection = false;
    mirrors->releaseMirror(mirror.name);
}

void DownloadTaskSpecification::resetDownload()
{
    ++m_attemptNumber;
    releaseConnection();
    mirror.name.clear();
    // A waiting task must not wake up again after it was stopped.
    disconnect(manager, &QNetworkAccessManager::finished, this, &DownloadTaskSpecification::onOtherDownloadFinished);
    if (reply) {
        reply->disconnect(this);
        reply->deleteLater();
        reply = nullptr;
    }
    idleTicks = 0;
    m_window.invalidate();
    if (file.isOpen()) {
        file.close();
        // A resumable transfer keeps its bytes for the next attempt or run;
        // an empty file would only be litter.
        if (!m_resumable || bytesWritten == 0)
            file.remove();
    }
    bytesAtLastTick = 0;
    expectedSize = initialExpectedSize;
    bytesWritten = 0;
    restartHash(false);
    setProgress(0.0);
}

void DownloadTaskSpecification::timeTick(quint64& done, quint64& total, quint64& delta, bool& active)
{
    done = quint64(bytesWritten);
    total = expectedSize < 0 ? 0 : quint64(expectedSize);
    delta = quint64(bytesWritten - bytesAtLastTick);
    bytesAtLastTick = bytesWritten;
    if (state() != TaskState::Running || !reply)
        return;
    ++idleTicks;
    if (idleTicks > mirror.timeoutTicks) {
        errorRetry(QStringLiteral("file %1 timed out on mirror %2").arg(remotePath).arg(mirror.name));
        return;
    }
    if (m_window.isValid() && m_window.elapsed() >= floorWindowMs) {
        const qint64 received = bytesWritten - m_windowStartBytes;
        if (received < floorMinBytes) {
            errorRetry(QStringLiteral("file %1 too slow on mirror %2: %3 bytes in %4 s, fewer than %5")
                           .arg(remotePath)
                           .arg(mirror.name)
                           .arg(received)
                           .arg(m_window.elapsed() / 1000)
                           .arg(floorMinBytes));
            return;
        }
        m_window.start();
        m_windowStartBytes = bytesWritten;
    }
    active = true;
}

void DownloadTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    if (state() == TaskState::Running) {
        resetDownload();
        userCancel();
    }
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification*)
{
    if (reply) {
        emit message(QStringLiteral("Abort downloading %1").arg(remotePath));
        resetDownload();
    } else {
        disconnect(manager, &QNetworkAccessManager::finished, this,
                   &DownloadTaskSpecification::onOtherDownloadFinished);
    }
    errorCancel();
}

void DownloadTaskSpecification::reset()
{
    resetDownload();
    TaskSpecification::reset();
}
