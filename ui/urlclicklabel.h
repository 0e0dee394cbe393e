// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QLabel>
#include <QString>

class QUrl;

// A label (the logo, the banner) that opens its URL in the system browser when
// pressed. GUI thread only.
class UrlClickLabel : public QLabel
{
    Q_OBJECT
public:
    explicit UrlClickLabel(QWidget* parent = nullptr);

    void setUrl(const QString& url);
    QString url() const { return m_url; }

    // True for an absolute http or https URL with a host. Banner and news links
    // arrive over unauthenticated UDP, so nothing else is ever handed to the
    // desktop's URL opener.
    static bool isWebUrl(const QUrl& url);
    // Opens url when it is a web URL; anything else is ignored silently.
    static void openWebUrl(const QString& url);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_url;
};
