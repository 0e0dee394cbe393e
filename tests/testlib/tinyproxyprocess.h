// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// tinyproxy as an HTTP proxy on a loopback address, in the foreground with its
// own configuration and log in a temporary directory. Its log tells which URLs
// went through it. The destructor stops it and waits for it.
class TinyproxyProcess
{
public:
    explicit TinyproxyProcess(const QString& address);
    ~TinyproxyProcess();
    TinyproxyProcess(const TinyproxyProcess&) = delete;
    TinyproxyProcess& operator=(const TinyproxyProcess&) = delete;

    // Port 0 picks a free one; true once the port accepts connections.
    bool start(quint16 port = 0);
    void stop();
    QString errorString() const { return m_error; }

    QString address() const { return m_address; }
    quint16 port() const { return m_port; }
    // "http://<address>:<port>".
    QString proxyUrl() const;

    // The absolute URLs of the requests the proxy received, in order.
    QStringList requestedUrls() const;
    QString logPath() const;

private:
    bool startOnce(quint16 port);

    QString m_address;
    quint16 m_port;
    QString m_error;
    QTemporaryDir m_prefix;
    QProcess m_process;
};
