// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QLabel>
#include <QString>

// A label (the logo, the banner) that opens its URL in the system browser when
// pressed. GUI thread only.
class UrlClickLabel : public QLabel
{
    Q_OBJECT
public:
    explicit UrlClickLabel(QWidget* parent = nullptr);

    void setUrl(const QString& url);
    QString url() const { return m_url; }

    // Opens url when it is an http or https URL (Banner::isWebUrl); anything
    // else is ignored silently.
    static void openWebUrl(const QString& url);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_url;
};
