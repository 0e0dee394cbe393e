// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QFile>
#include <QString>

// The log of each run, kept in the installation beside update.ini so that a
// failed unattended run can be read afterwards: "update.log" holds this run,
// "update.log.1" the one before, and so on, KeptRuns deep. Lines are written
// through at once, so a killed run leaves its log up to the kill. Best
// effort: an installation that cannot be written to gets no log.
class RunLog
{
public:
    static const int KeptRuns = 5;

    static QString fileName() { return QStringLiteral("update.log"); }

    // Moves the earlier logs one place down and starts a fresh one in
    // directory; false when it cannot be written.
    bool open(const QString& directory);
    bool isOpen() const { return m_file.isOpen(); }
    QString path() const { return m_file.fileName(); }
    // One line with the time of day.
    void append(const QString& line);

private:
    QFile m_file;
    // The local time's offset from UTC, looked up again in each new second
    // (a zone's rules change on a whole second): a lookup per line read the
    // zone file's status every time. The second's text is made then too.
    qint64 m_offsetSecond = -1;
    QByteArray m_secondText;
};
