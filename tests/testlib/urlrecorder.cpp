// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/urlrecorder.h"

#include <QDesktopServices>
#include <QStringList>

namespace {
const char* const Schemes[] = { "http", "https", "file", "javascript", "ftp", "mailto", "data" };
}

UrlRecorder::UrlRecorder()
{
    for (const char* scheme : Schemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

UrlRecorder::~UrlRecorder()
{
    for (const char* scheme : Schemes)
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

QStringList UrlRecorder::openedTexts() const
{
    QStringList texts;
    for (const QUrl& url : m_opened)
        texts.append(url.toString());
    return texts;
}

void UrlRecorder::open(const QUrl& url)
{
    m_opened.append(url);
}
