// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/optionalfetch.h"

#include "download/downloadtaskspecification.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace {
// Delay before tryStart asks the pool again after getRandomMirror answered 2, the answer it treats
// as "wait and ask again" rather than as a failure.
const int WaitForMirrorMs = 50;
// Size of the stack buffer in onReadyRead; each read() takes at most this many bytes, so one
// readyRead may loop several times.
const qint64 ChunkSize = 64 * 1024;
}

OptionalFetch::OptionalFetch(QNetworkAccessManager* manager, Mirrors* mirrors, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
    , m_mirrors(mirrors)
{
    // The idle timer is restarted when a request is sent and on every readyRead of a 200 answer;
    // if it fires, the attempt ends with done(false). For example, 10000 ms is reported as "sent
    // nothing for 10 s".
    m_idle.setSingleShot(true);
    m_idle.setInterval(IdleTimeoutMs);
    connect(&m_idle, &QTimer::timeout, this, [this]() {
        end(false, QStringLiteral("%1 sent nothing for %2 s").arg(m_remotePath).arg(IdleTimeoutMs / 1000));
    });
    // m_wait serves two waits, both ending in tryStart: a busy pool (WaitForMirrorMs) and a
    // request a closing connection never took (UntakenRequestDelayMs). start(ms) overrides the
    // interval set here.
    m_wait.setSingleShot(true);
    m_wait.setInterval(WaitForMirrorMs);
    connect(&m_wait, &QTimer::timeout, this, &OptionalFetch::tryStart);
}

OptionalFetch::~OptionalFetch()
{
    // abort() does nothing when no transfer is active; otherwise it gives back the mirror and
    // deletes the partial file without emitting done().
    abort();
}

void OptionalFetch::start(const QString& remotePath, const QString& localPath, qint64 maxSize)
{
    // Calling start() again while active silently drops the earlier transfer and its file. The
    // counters are reset afterwards, so each start gets the full allowance of re-sent requests.
    abort();
    m_remotePath = remotePath;
    m_file.setFileName(localPath);
    m_maxSize = maxSize;
    m_bytes = 0;
    m_untakenRequests = 0;
    m_active = true;
    tryStart();
}

void OptionalFetch::tryStart()
{
    const int result = m_mirrors->getRandomMirror(m_mirror);
    if (result == 1) {
        end(false, QStringLiteral("no mirror left"));
        return;
    }
    if (result == 2) {
        m_wait.start(WaitForMirrorMs);
        return;
    }
    // This is set before the file is opened, so that end() on an open failure still gives the
    // taken connection back through release().
    m_holdsMirror = true;
    // Truncate makes a re-sent request rewrite the file from byte zero, in step with m_bytes being
    // reset to 0 in onFinished.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        end(false, QStringLiteral("cannot create %1: %2").arg(m_file.fileName(), m_file.errorString()));
        return;
    }
    QNetworkRequest request{ DownloadTaskSpecification::fileUrl(m_mirror.url, m_remotePath) };
    // Redirects are not followed: their status is not 200, so onReadyRead leaves their body unread
    // and onFinished ends with "returned 3xx".
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (m_mirror.http2)
        request.setAttribute(QNetworkRequest::Http2DirectAttribute, true);
    // The mirror's CA certificates are added to the default configuration, so they are accepted
    // alongside the system ones rather than replacing them.
    if (!m_mirror.caCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_mirror.caCertificates);
        request.setSslConfiguration(tls);
    }
    m_reply = m_manager->get(request);
    // This caps how much of the body the reply buffers in memory (1 MiB) before onReadyRead drains
    // it to the file.
    m_reply->setReadBufferSize(1024 * 1024);
    connect(m_reply, &QNetworkReply::readyRead, this, &OptionalFetch::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &OptionalFetch::onFinished);
    m_idle.start();
}

void OptionalFetch::onReadyRead()
{
    if (!m_reply)
        return;
    // Another answer's body is left unread; its end (or the idle timeout,
    // which only the file's own bytes put off) ends the attempt.
    if (m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return;
    m_idle.start();
    char buffer[ChunkSize];
    // Only what is there: a finished reply's read() past its end is -1, as
    // for an error.
    for (qint64 available; (available = m_reply->bytesAvailable()) > 0;) {
        const qint64 count = m_reply->read(buffer, qMin(available, ChunkSize));
        if (count < 0) {
            end(false, m_reply->errorString());
            return;
        }
        if (count == 0)
            break;
        // The limit is checked before writing, so the file never exceeds maxSize. For example,
        // with maxSize 1000, m_bytes 900 and count 200, the attempt ends and none of those 200
        // bytes are written.
        if (m_bytes + count > m_maxSize) {
            end(false, QStringLiteral("%1/%2 sent more than %3 bytes").arg(m_mirror.url, m_remotePath).arg(m_maxSize));
            return;
        }
        if (m_file.write(buffer, count) != count) {
            end(false, QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
            return;
        }
        m_bytes += count;
    }
    // Emitted once per readyRead with the running total, even when the loop stopped on a zero-byte
    // read.
    emit progress(m_bytes);
}

void OptionalFetch::onFinished()
{
    if (!m_reply)
        return;
    // A re-sent request gives its mirror back, closes but keeps the file (the next tryStart
    // truncates it) and starts over through m_wait, possibly on another mirror. Once
    // MaxUntakenRequests re-sends are used up, the same error falls through to the failure below.
    if (m_reply->error() == QNetworkReply::ContentReSendError
        && m_untakenRequests < DownloadTaskSpecification::MaxUntakenRequests) {
        ++m_untakenRequests;
        release();
        m_file.close();
        m_bytes = 0;
        m_wait.start(DownloadTaskSpecification::UntakenRequestDelayMs);
        return;
    }
    if (m_reply->error() != QNetworkReply::NoError) {
        // A real HTTP status other than 200 is reported with its number; with no status (0, as for
        // a connection error) or with 200, the reply's own error text is used instead.
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        end(false, status > 0 && status != 200
                       ? QStringLiteral("%1/%2 returned %3").arg(m_mirror.url, m_remotePath).arg(status)
                       : m_reply->errorString());
        return;
    }
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) {
        end(false, QStringLiteral("%1/%2 returned %3").arg(m_mirror.url, m_remotePath).arg(status));
        return;
    }
    // This drains bytes still buffered when finished arrives. That call may end the attempt itself
    // (too large, write error), which nulls m_reply, hence the check after it.
    onReadyRead();
    if (!m_reply)
        return;
    // Flushing here surfaces a disk write error before done(true) is emitted; end() then closes
    // the file.
    if (!m_file.flush()) {
        end(false, QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
        return;
    }
    end(true, QString());
}

void OptionalFetch::release()
{
    m_idle.stop();
    m_wait.stop();
    if (m_reply) {
        // Disconnecting first keeps the finished signal emitted by abort() from re-entering
        // onFinished. deleteLater is used because release can run inside one of the reply's own
        // signal handlers.
        m_reply->disconnect(this);
        if (m_reply->isRunning())
            m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    // m_holdsMirror makes sure the connection is given back to the pool exactly once, whichever
    // path calls release first.
    if (m_holdsMirror) {
        m_holdsMirror = false;
        m_mirrors->releaseMirror(m_mirror.name);
    }
}

void OptionalFetch::end(bool ok, const QString& reason)
{
    // All state is cleared and m_active is false before done() is emitted, so a slot connected to
    // done may call start() again at once.
    release();
    m_file.close();
    // A failed attempt never leaves a partial file behind.
    if (!ok)
        m_file.remove();
    m_active = false;
    emit done(ok, reason);
}

void OptionalFetch::abort()
{
    if (!m_active)
        return;
    release();
    m_file.close();
    m_file.remove();
    m_active = false;
}
