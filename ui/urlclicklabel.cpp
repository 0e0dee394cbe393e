// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "ui/urlclicklabel.h"

#include "network/banner.h"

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

void UrlClickLabel::openWebUrl(const QString& url)
{
    const QUrl parsed(url);
    // The same parsed QUrl that passes the check is the one handed to the system browser.
    if (Banner::isWebUrl(parsed))
        QDesktopServices::openUrl(parsed);
}

void UrlClickLabel::mousePressEvent(QMouseEvent* event)
{
    openWebUrl(m_url);
    // Accepted whether or not anything opened, so the press does not propagate to the parent
    // widget.
    event->accept();
}
