// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "network/proxysetting.h"

#include <QNetworkProxy>
#include <QUrl>

namespace {
const quint16 defaultProxyPort = 3128;
}

bool proxyFromSetting(const QString& setting, QNetworkProxy* proxy)
{
    if (setting.isEmpty()) {
        *proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        return true;
    }
    // Text without "//", such as "proxy:8080", reads "proxy" as the scheme and has no host, so the
    // check below refuses it.
    const QUrl url(setting, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    *proxy = QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), quint16(url.port(defaultProxyPort)));
    return true;
}
