// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/tinyproxyprocess.h"

#include "testlib/loopbackport.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTextStream>

TinyproxyProcess::TinyproxyProcess(const QString& address)
    : m_address(address)
    , m_port(0)
{
}

TinyproxyProcess::~TinyproxyProcess()
{
    stop();
}

bool TinyproxyProcess::start(quint16 port)
{
    // Stopping first lets start be called again to restart the proxy.
    stop();
    if (!QHostAddress(m_address).isLoopback()) {
        m_error = "not a loopback address: " + m_address;
        return false;
    }
    if (!m_prefix.isValid()) {
        m_error = "no temporary directory";
        return false;
    }
    // A port found free can be taken by another process before tinyproxy binds it, so a picked
    // port gets five attempts. A port given by the caller gets only one.
    const int attempts = port == 0 ? 5 : 1;
    for (int i = 0; i < attempts; ++i) {
        if (startOnce(port))
            return true;
    }
    return false;
}

bool TinyproxyProcess::startOnce(quint16 port)
{
    m_port = port != 0 ? port : LoopbackPort::findFree(m_address);
    if (m_port == 0) {
        m_error = "no free port on " + m_address;
        return false;
    }
    const QString prefix = m_prefix.path();
    // The old log is removed, so requestedUrls reports only this run.
    QFile::remove(logPath());
    QFile conf(prefix + "/tinyproxy.conf");
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = conf.errorString();
        return false;
    }
    QTextStream out(&conf);
    // The proxy listens only on m_address and allows only loopback clients. LogLevel Info writes
    // the "Request" lines that requestedUrls parses.
    out << "Port " << m_port << "\n"
        << "Listen " << m_address << "\n"
        << "Timeout 60\n"
        << "LogFile \"" << logPath() << "\"\n"
        << "LogLevel Info\n"
        << "PidFile \"" << prefix << "/tinyproxy.pid\"\n"
        << "MaxClients 64\n"
        << "Allow 127.0.0.0/8\n"
        << "DisableViaHeader Yes\n";
    out.flush();
    conf.close();

    // -d keeps tinyproxy in the foreground, so m_process owns it and can stop it.
    return LoopbackPort::startServer(m_process, "/usr/bin/tinyproxy", {"-d", "-c", prefix + "/tinyproxy.conf"},
                                     m_address, m_port, logPath(), &m_error);
}

void TinyproxyProcess::stop()
{
    LoopbackPort::stopServer(m_process);
}

QString TinyproxyProcess::proxyUrl() const
{
    return QString("http://%1:%2").arg(m_address).arg(m_port);
}

QString TinyproxyProcess::logPath() const
{
    return m_prefix.path() + "/tinyproxy.log";
}

QStringList TinyproxyProcess::requestedUrls() const
{
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // e.g. "INFO ... : Request (file descriptor 7): GET http://127.0.4.3:41000/7/a HTTP/1.1"
    static const QRegularExpression request(R"(Request \(file descriptor \d+\): [A-Z]+ (\S+) HTTP/)");
    QStringList urls;
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = request.match(line);
        // Only request lines match, and the capture is the absolute URL that a proxy client sends.
        if (match.hasMatch())
            urls << match.captured(1);
    }
    return urls;
}
