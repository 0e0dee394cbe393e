// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/loopbackport.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

quint16 LoopbackPort::findFree(const QString& address)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(address), 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

bool LoopbackPort::waitForListener(const QString& address, quint16 port, QProcess& process, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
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
