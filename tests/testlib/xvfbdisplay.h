// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// A virtual X display (Xvfb, local socket only, no TCP) for tests that look
// at the real updater's windows from outside. Stopped by the destructor.
//
//   XvfbDisplay display;
//   QVERIFY2(display.start(), qPrintable(display.errorString()));
//   process.setProcessEnvironment(display.environment());
//   ... display.windowTitles() ...
class XvfbDisplay
{
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // True once the display accepts connections.
    bool start();
    void stop();
    QString errorString() const { return m_error; }
    // ":N"
    QString name() const { return QStringLiteral(":%1").arg(m_number); }
    // The system environment with DISPLAY set and the xcb platform chosen.
    QProcessEnvironment environment() const;
    // The titles of the top-level windows that have one (mapped or not).
    QStringList windowTitles() const;

private:
    int m_number;
    QString m_error;
    QProcess m_process;
};
