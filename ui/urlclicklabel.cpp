// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "ui/urlclicklabel.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget* parent)
    : QLabel(parent)
{
}

void UrlClickLabel::setUrl(const QString& url)
{
    m_url = url;
}

bool UrlClickLabel::isWebUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

void UrlClickLabel::openWebUrl(const QString& url)
{
    const QUrl parsed(url);
    if (isWebUrl(parsed))
        QDesktopServices::openUrl(parsed);
}

void UrlClickLabel::mousePressEvent(QMouseEvent* event)
{
    openWebUrl(m_url);
    event->accept();
}
