// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tools/versionservice/ratelimiter.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

// Everything the update service runs with: where it listens, what it answers
// and how it limits. Read from its configuration file, or built from the
// command line of the reference service used by the tests and the demo.
struct ServiceConfig {
    QList<QHostAddress> addresses; // each bound on both ports
    quint16 versionPort = 17384;
    quint16 bannerPort = 2009;
    QByteArray versions;
    QByteArray news;
    QByteArray banner;
    bool answerVersions = true;
    bool answerNews = true;
    bool answerBanner = true;
    bool limiting = true; // false: every query is answered
    RateLimiter::Limits limits;
    int countersIntervalSeconds = 60;
};

// Reads and checks the INI file at path. On the first bad value it returns
// false and *error is one line naming the key: "[limits] rate: ...".
bool loadServiceConfig(const QString& path, ServiceConfig* config, QString* error);
