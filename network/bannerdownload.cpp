// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "network/bannerdownload.h"

#include "network/banner.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QVariant>

BannerDownload::BannerDownload(QObject* parent)
    : QObject(parent)
{
}

void BannerDownload::start(QNetworkAccessManager* manager)
{
    if (m_reply)
        return;
    m_manager = manager;
    Banner* banner = new Banner(this);
    connect(banner, &Banner::bannerFound, this, &BannerDownload::onBannerFound);
    banner->run();
}

void BannerDownload::onBannerFound(const QString& bannerUrl, const QString& clickUrl)
{
    const QUrl url(bannerUrl);
    // The reply comes over unauthenticated UDP: fetch nothing but web URLs.
    if (!Banner::isWebUrl(url) || !m_manager)
        return;
    m_clickUrl = clickUrl;
    m_image.clear();
    QNetworkRequest request(url);
    // A redirect's body is no image; following it would fetch from anywhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_manager->get(request);
    m_reply->setReadBufferSize(Banner::MaxImageBytes + 1);
    connect(m_reply, &QNetworkReply::readyRead, this, &BannerDownload::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &BannerDownload::onFinished);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &BannerDownload::onMetaDataChanged);
}

void BannerDownload::dropReply()
{
    disconnect(m_reply.data(), nullptr, this, nullptr);
    m_reply->abort();
    m_reply->deleteLater();
    m_reply = nullptr;
    m_image.clear();
}

void BannerDownload::onMetaDataChanged()
{
    if (!m_reply)
        return;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > Banner::MaxImageBytes)
        dropReply();
}

void BannerDownload::onReadyRead()
{
    if (!m_reply)
        return;
    // Counted as it arrives: a chunked body announces no length, and one
    // that never ends would fill the memory.
    m_image += m_reply->read(Banner::MaxImageBytes + 1 - m_image.size());
    if (m_image.size() > Banner::MaxImageBytes)
        dropReply();
}

void BannerDownload::onFinished()
{
    if (!m_reply)
        return;
    onReadyRead();
    if (!m_reply)
        return;
    const QByteArray bytes = m_image;
    m_image.clear();
    m_reply->deleteLater();
    m_reply = nullptr;
    emit bannerFound(bytes, m_clickUrl);
}
