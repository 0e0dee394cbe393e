// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>

class QNetworkProxy;

// The proxy of the "proxy" setting: none when it is empty, else an HTTP proxy
// at the URL's host and port (3128 when none is given); the URL's scheme,
// user and password are not used. False when the text is not such a URL.
bool proxyFromSetting(const QString& setting, QNetworkProxy* proxy);
