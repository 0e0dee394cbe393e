// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>

class QProcess;

// Port helpers for fixtures that start a server process on loopback.
namespace LoopbackPort {
// A TCP port free on address at the time of the call, or 0.
quint16 findFree(const QString& address);
// True once address:port accepts a connection; false when process ended first
// or timeoutMs passed.
bool waitForListener(const QString& address, quint16 port, QProcess& process, int timeoutMs);
}
