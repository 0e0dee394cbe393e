// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/xvfbdisplay.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

XvfbDisplay::XvfbDisplay()
    : m_number(-1)
{
}

XvfbDisplay::~XvfbDisplay()
{
    stop();
}

bool XvfbDisplay::start()
{
    for (int n = 90; n < 200; ++n) {
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
        const QString lock = QStringLiteral("/tmp/.X%1-lock").arg(n);
        if (QFileInfo::exists(socket) || QFileInfo::exists(lock))
            continue;
        m_process.setProgram(QStringLiteral("Xvfb"));
        m_process.setArguments({ QStringLiteral(":%1").arg(n), "-nolisten", "tcp", "-screen", "0", "1024x768x24" });
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start();
        if (!m_process.waitForStarted(5000)) {
            m_error = QStringLiteral("Xvfb does not start (scripts/setup installs it)");
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 5000 && m_process.state() == QProcess::Running) {
            if (QFileInfo::exists(socket)) {
                m_number = n;
                return true;
            }
            QThread::msleep(20);
        }
        // Lost a race for this number, or failed: try the next one.
        stop();
    }
    m_error = QStringLiteral("no free display for Xvfb: ") + QString::fromLocal8Bit(m_process.readAll());
    return false;
}

void XvfbDisplay::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    m_number = -1;
}

QProcessEnvironment XvfbDisplay::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), name());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

QStringList XvfbDisplay::windowTitles() const
{
    QProcess info;
    info.setProcessEnvironment(environment());
    info.start(QStringLiteral("xwininfo"), { "-root", "-children" });
    if (!info.waitForFinished(5000))
        return {};
    // Lines like:  0x200006 "Error": ("update" "update")  213x84+396+302  +396+302
    static const QRegularExpression line(QStringLiteral("^\\s+0x[0-9a-f]+ \"(.*)\": \\("));
    QStringList titles;
    const QStringList lines = QString::fromLocal8Bit(info.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString& text : lines) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            titles.append(match.captured(1));
    }
    return titles;
}
