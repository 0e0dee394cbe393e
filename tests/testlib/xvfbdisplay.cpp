// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/xvfbdisplay.h"

#include <QElapsedTimer>
#include <QRegularExpression>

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
    // Xvfb picks a free display itself and names it once it is ready: no race
    // with other displays starting at the same time.
    m_process.setProgram(QStringLiteral("Xvfb"));
    // -noreset: a client connecting while the last one leaves must not find
    // the server resetting.
    m_process.setArguments({ "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24" });
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("Xvfb does not start (scripts/setup installs it)");
        return false;
    }
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (!out.contains('\n') && clock.elapsed() < 10000 && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(100);
        out += m_process.readAllStandardOutput();
    }
    bool ok = false;
    const int number = out.trimmed().toInt(&ok);
    if (!ok) {
        m_error = QStringLiteral("Xvfb named no display");
        stop();
        return false;
    }
    m_number = number;
    return true;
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
    // libxkbcommon-x11 hands strndup a bounded buffer without a terminating
    // NUL, which is legal; ASan's strict string checks would stop every
    // sanitized updater on the display there.
    QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    if (!asan.isEmpty()) {
        asan.replace(QStringLiteral("strict_string_checks=1"), QStringLiteral("strict_string_checks=0"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan);
    }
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
