// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "ui/newsbanner.h"

#include "ui/urlclicklabel.h"

#include <QAbstractTextDocumentLayout>
#include <QCursor>
#include <QMouseEvent>
#include <QPixmap>
#include <QPainter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTimerEvent>

namespace {

// The news arrives over unauthenticated UDP. Qt's document would read any
// image or style sheet it names from the local file system (/dev/zero ends
// the process); this one loads nothing. An image gets a transparent pixel:
// an empty answer makes Qt's image handler read the file itself.
class NewsDocument : public QTextDocument
{
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int type, const QUrl&) override
    {
        if (type == QTextDocument::ImageResource) {
            QPixmap blank(1, 1);
            blank.fill(Qt::transparent);
            return blank;
        }
        return QByteArray("");
    }
};

} // namespace

NewsBanner::NewsBanner(QWidget* parent)
    : QWidget(parent)
    , m_document(new NewsDocument(this))
    , m_offset(0)
    , m_textWidth(0)
    , m_textHeight(0)
    , m_paused(false)
{
    setMinimumHeight(16);
    setMaximumHeight(16);
    setObjectName("NewsBanner");
}

QString NewsBanner::fallbackUrlOf(const QString& news)
{
    // Greedy and across line breaks: with several comments the capture runs
    // from the first "<!--" to the last "-->".
    static const QRegularExpression comment(QStringLiteral("<!--(.+)-->"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = comment.match(news);
    if (!match.hasMatch())
        return QString();
    const QString capture = match.captured(1);
    const int equals = capture.indexOf(QLatin1Char('='));
    if (equals < 0 || QStringView(capture).left(equals) != QLatin1String("URL"))
        return QString();
    return capture.mid(equals + 1);
}

void NewsBanner::setNews(const QString& news)
{
    m_url = fallbackUrlOf(news);
    m_document->setHtml(news);
    m_document->setDocumentMargin(0);
    m_offset = width() - 10;
    m_paused = false;
    const QSizeF size = m_document->size();
    m_textWidth = int(size.width());
    m_textHeight = int(size.height());
    setMinimumHeight(m_textHeight);
    setMaximumHeight(m_textHeight);
    m_timer.start(StepMs, this);
}

QString NewsBanner::anchorAt(const QPoint& pos) const
{
    return m_document->documentLayout()->anchorAt(QPointF(int(pos.x() - m_offset), pos.y()));
}

void NewsBanner::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    if (m_paused) {
        m_paused = false;
        m_timer.start(StepMs, this);
    }
    m_offset -= 0.5f;
    update();
}

void NewsBanner::mousePressEvent(QMouseEvent* event)
{
    const QString anchor = anchorAt(event->position().toPoint());
    if (!anchor.isEmpty())
        UrlClickLabel::openWebUrl(anchor);
    else if (!m_url.isEmpty())
        UrlClickLabel::openWebUrl(m_url);
    event->accept();
}

void NewsBanner::paintEvent(QPaintEvent*)
{
    if (m_paused)
        return;
    if (width() < int(m_offset))
        m_offset = width() - 10;

    QPainter painter(this);
    painter.translate(qreal(m_offset), (height() - m_textHeight) * 0.5);
    m_document->drawContents(&painter);

    if (int(m_offset) + m_textWidth < -10) {
        m_offset = width() - 10;
        m_paused = true;
        m_timer.start(PauseMs, this);
    }
    setCursor(anchorAt(mapFromGlobal(QCursor::pos())).isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
}
