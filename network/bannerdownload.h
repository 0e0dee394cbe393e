// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Asks the banner service for a banner and downloads its image. Best effort:
// every failure ends it silently. GUI thread only.
class BannerDownload : public QObject
{
    Q_OBJECT
public:
    explicit BannerDownload(QObject* parent);

    // Starts a lookup whose image is fetched through manager, the one with
    // the user's proxy setting applied; null (no usable proxy) fetches
    // nothing. Does nothing while an image download is in flight.
    void start(QNetworkAccessManager* manager);

signals:
    // The downloaded banner image (possibly not an image at all) and the click
    // URL as the service sent it.
    void bannerFound(QByteArray bannerImage, QString clickUrl);

private:
    void onBannerFound(const QString& bannerUrl, const QString& clickUrl);
    void onMetaDataChanged();
    void onReadyRead();
    void onFinished();
    void dropReply();

    QPointer<QNetworkAccessManager> m_manager;
    QString m_clickUrl;
    QPointer<QNetworkReply> m_reply;
    QByteArray m_image;
};
