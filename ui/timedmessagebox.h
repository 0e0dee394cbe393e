// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QMessageBox>
#include <QString>

// A modal message box that answers itself with timeoutAnswer after timeoutMs
// (never when timeoutMs is negative): an unattended run has nobody to close
// its boxes, and a caller waiting on the process must see it end.
QMessageBox::StandardButton showTimedMessageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                                const QString& text, QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton timeoutAnswer, int timeoutMs);

// The Retry/Abort box (no parent) that asks whether a failed step is tried
// again; true means retry. It answers Abort by itself after timeoutMs.
bool showRetryAbortBox(const QString& text, int timeoutMs);
