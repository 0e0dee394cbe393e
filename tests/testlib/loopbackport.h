// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>
#include <QStringList>

class QProcess;

// Port helpers for fixtures that start a server process on loopback.
namespace LoopbackPort {
// A TCP port free on address at the time of the call, or 0.
quint16 findFree(const QString& address);
// True once address:port accepts a connection; false when process ended first
// or timeoutMs passed.
bool waitForListener(const QString& address, quint16 port, QProcess& process, int timeoutMs);
// Starts a server in the foreground (output merged) and waits until it
// listens on address:port. On failure it is stopped, and *error names it and
// holds its output and the text of logPath.
bool startServer(QProcess& process, const QString& program, const QStringList& args,
                 const QString& address, quint16 port, const QString& logPath, QString* error);
// SIGTERM, then SIGKILL after 5 s; returns once the process is gone.
void stopServer(QProcess& process);
}
