// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/messageboxanswerer.h"

#include <QAbstractButton>
#include <QApplication>

MessageBoxAnswerer::MessageBoxAnswerer(QMessageBox::StandardButton fallback)
    : m_fallback(fallback)
{
    // A 20 ms timer, so boxes shown by a modal exec() are reached from its nested event loop.
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxAnswerer::poll);
    m_timer.start(20);
}

void MessageBoxAnswerer::setAnswer(const QString& title, QMessageBox::StandardButton button)
{
    // Entries are appended; when a title is set twice, the later answer wins because the loop
    // below keeps the last match.
    m_answers.append(qMakePair(title, button));
}

QStringList MessageBoxAnswerer::titles() const
{
    QStringList result;
    for (const QString& box : m_seen)
        result.append(box.section(QLatin1Char('|'), 0, 0));
    return result;
}

void MessageBoxAnswerer::poll()
{
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget* widget : widgets) {
        QMessageBox* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible())
            continue;
        QStringList buttons;
        const QList<QAbstractButton*> all = box->buttons();
        for (QAbstractButton* button : all)
            buttons.append(button->text());
        // Each visible box is recorded on every tick it is seen, as "title|text|buttons".
        m_seen.append(box->windowTitle() + "|" + box->text() + "|" + buttons.join(QLatin1Char(',')));

        // The last answer set for the window title, else the fallback.
        QMessageBox::StandardButton answer = m_fallback;
        for (const auto& pair : std::as_const(m_answers))
            if (pair.first == box->windowTitle())
                answer = pair.second;
        QAbstractButton* button = box->button(answer);
        // Without that standard button the box's first button is clicked; a box with no buttons is
        // closed with done(0).
        if (!button && !all.isEmpty())
            button = all.first();
        if (button)
            button->click();
        else
            box->done(0);
    }
}
