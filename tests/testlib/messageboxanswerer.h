// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

// Answers every message box that opens while it lives: every 20 ms it looks
// for a visible QMessageBox among the top-level widgets, records it as
// "<title>|<text>|<button texts, comma separated>" and clicks the button of
// the answer set for its title (else `fallback`). No box is ever left waiting.
class MessageBoxAnswerer : public QObject
{
    Q_OBJECT
public:
    explicit MessageBoxAnswerer(QMessageBox::StandardButton fallback = QMessageBox::Ok);

    void setAnswer(const QString& title, QMessageBox::StandardButton button);
    // The boxes seen so far, oldest first.
    QStringList seen() const { return m_seen; }
    // Only the titles.
    QStringList titles() const;
    void clear() { m_seen.clear(); }

private slots:
    void poll();

private:
    QTimer m_timer;
    QMessageBox::StandardButton m_fallback;
    QList<QPair<QString, QMessageBox::StandardButton>> m_answers;
    QStringList m_seen;
};
