// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "ui/runlog.h"

#include <QDateTime>
#include <QFileInfo>

bool RunLog::open(const QString& directory)
{
    const QString base = directory + "/" + fileName();
    const auto numbered = [&base](int n) { return n == 0 ? base : base + "." + QString::number(n); };
    // The oldest kept log is deleted first because QFile::rename does not overwrite: with KeptRuns
    // 5 that is update.log.4, then .3 moves to .4, and so on down to update.log moving to .1.
    QFile::remove(numbered(KeptRuns - 1));
    for (int n = KeptRuns - 2; n >= 0; --n) {
        // exists() follows links, so a dangling link would count as missing; isSymLink() makes
        // such a link move along too.
        if (QFileInfo(numbered(n)).isSymLink() || QFileInfo::exists(numbered(n)))
            QFile::rename(numbered(n), numbered(n + 1));
    }
    m_file.setFileName(base);
    // Never through a link someone left in the log's place.
    if (QFileInfo(base).isSymLink())
        QFile::remove(base);
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

void RunLog::append(const QString& line)
{
    if (!m_file.isOpen())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Floors toward minus infinity: now = -1500 gives second -2, not -1, which keeps ms below in
    // 0..999.
    const qint64 second = now >= 0 ? now / 1000 : (now - 999) / 1000;
    if (second != m_offsetSecond) {
        m_offsetSecond = second;
        const qint64 offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(second * 1000).offsetFromUtc()) * 1000;
        // The local time as QDateTime writes it, without its zone or milliseconds.
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(second * 1000 + offsetMs, Qt::UTC);
        m_secondText = local.date().toString(Qt::ISODate).toUtf8() + 'T' + local.time().toString(Qt::ISODate).toUtf8();
    }
    const int ms = int(now - second * 1000);
    QByteArray text;
    // The 6 bytes cover the dot, three digits, space and newline; UTF-8 needs at most three bytes
    // per UTF-16 unit.
    text.reserve(m_secondText.size() + 6 + line.size() * 3);
    text += m_secondText;
    text += '.';
    text += char('0' + ms / 100);
    text += char('0' + ms / 10 % 10);
    text += char('0' + ms % 10);
    text += ' ';
    text += line.toUtf8();
    text += '\n';
    m_file.write(text);
    m_file.flush();
}
