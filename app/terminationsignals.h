// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, Ctrl-C) into the
// signal `requested` on the GUI thread, so a run can be rolled back instead of
// being cut off in the middle of replacing files. One instance per process;
// the default actions come back when it is destroyed.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // False when the handlers could not be installed (the defaults stay).
    bool isActive() const { return m_notifier != nullptr; }

signals:
    // Once per signal received, from the event loop.
    void requested(int signalNumber);

private slots:
    void onReadable();

private:
    QSocketNotifier* m_notifier;
};
