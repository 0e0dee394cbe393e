// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/loopbackport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

quint16 LoopbackPort::findFree(const QString& address)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(address), 0))
        return 0;
    // The port is released on return; another process may take it before the caller binds it.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

bool LoopbackPort::waitForListener(const QString& address, quint16 port, QProcess& process, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Each try waits up to 200 ms for a connection and then 20 ms for an exit, until the deadline.
    while (!deadline.hasExpired()) {
        // A process already gone will never listen.
        if (process.state() != QProcess::Running)
            return false;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(address), port);
        if (socket.waitForConnected(200)) {
            socket.abort();
            return true;
        }
        // Also notices an exit, which state() alone learns only from the event loop.
        if (process.waitForFinished(20))
            return false;
    }
    return false;
}

bool LoopbackPort::startServer(QProcess& process, const QString& program, const QStringList& args,
                               const QString& address, quint16 port, const QString& logPath, QString* error)
{
    const QString name = QFileInfo(program).fileName();
    process.setProgram(program);
    process.setArguments(args);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    // Up to 5 s to start, then up to 10 s to listen.
    if (!process.waitForStarted(5000)) {
        *error = name + " did not start: " + process.errorString();
        return false;
    }
    if (waitForListener(address, port, process, 10000))
        return true;
    // Stopped first, so readAll() gets everything the server wrote before it ended.
    stopServer(process);
    QFile log(logPath);
    // If the log cannot be opened, readAll() yields nothing and the message is still built.
    log.open(QIODevice::ReadOnly);
    *error = name + " is not listening on " + address + ":" + QString::number(port) + ": "
        + QString::fromLocal8Bit(process.readAll() + log.readAll());
    return false;
}

void LoopbackPort::stopServer(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // terminate() sends SIGTERM; kill() follows only if the process outlives 5 s.
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}
