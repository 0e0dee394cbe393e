// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Takes the place of the desktop's URL opener while it lives: every URL handed
// to QDesktopServices::openUrl for the usual schemes is recorded, nothing is
// started. One at a time.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    UrlRecorder();
    ~UrlRecorder() override;

    QList<QUrl> opened() const { return m_opened; }
    QStringList openedTexts() const;
    void clear() { m_opened.clear(); }

public slots:
    void open(const QUrl& url);

private:
    QList<QUrl> m_opened;
};
