// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QBasicTimer>
#include <QPoint>
#include <QString>
#include <QWidget>

class QTextDocument;

// The news ticker: an HTML text scrolling right to left, half a pixel every
// 10 ms, blank for 3000 ms once it has left the widget. Links can be clicked
// (http and https only); a comment "<!--URL=...-->" in the text names the link
// for presses elsewhere. Nothing the text names (images, style sheets) is loaded.
// GUI thread only.
class NewsBanner : public QWidget
{
    Q_OBJECT
public:
    enum { StepMs = 10, PauseMs = 3000 };

    explicit NewsBanner(QWidget* parent = nullptr);

    // Loads a news text and (re)starts the ticker at the right edge.
    void setNews(const QString& news);
    // The link target under a widget position, or an empty string.
    QString anchorAt(const QPoint& pos) const;

    // The fallback link of the current text; empty when none.
    QString fallbackUrl() const { return m_url; }
    // Where the text's left edge is drawn, in widget pixels.
    float offset() const { return m_offset; }
    bool isPaused() const { return m_paused; }

    // The fallback link named by a news text, or an empty string.
    static QString fallbackUrlOf(const QString& news);

protected:
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QBasicTimer m_timer;
    QTextDocument* m_document;
    float m_offset;
    int m_textWidth;
    int m_textHeight;
    bool m_paused;
    QString m_url;
};
