// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "ui/timedmessagebox.h"

#include <QTimer>

QMessageBox::StandardButton showTimedMessageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                                const QString& text, QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton timeoutAnswer, int timeoutMs)
{
    QMessageBox box(icon, title, text, buttons, parent);
    // Texts carry what servers sent (a version number, a reason phrase): as
    // rich text they could load local files.
    box.setTextFormat(Qt::PlainText);
    QTimer timer;
    if (timeoutMs >= 0) {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &box, [&box, timeoutAnswer] { box.done(timeoutAnswer); });
        timer.start(timeoutMs);
    }
    const int answer = box.exec();
    // exec() returns whatever ended it: a button, the box's own done(), or
    // an event loop told to quit.
    if (answer == 0 || !(buttons & QMessageBox::StandardButton(answer)))
        return timeoutAnswer;
    return QMessageBox::StandardButton(answer);
}

bool showRetryAbortBox(const QString& text, int timeoutMs)
{
    const QMessageBox::StandardButton answer
        = showTimedMessageBox(QMessageBox::Critical, nullptr, QObject::tr("Error"), text,
                              QMessageBox::Retry | QMessageBox::Abort, QMessageBox::Abort, timeoutMs);
    return answer != QMessageBox::Abort;
}
