// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// The news ticker: its fallback link, clicks, scrolling and pausing.

#include "testlib/urlrecorder.h"
#include "ui/newsbanner.h"

#include <QCursor>
#include <QTextDocument>
#include <QtTest>

namespace {

// One anchor, a run of non-breaking spaces, plain words and a trailing fallback comment, so one
// text can test a press on the link, a press away from it and the fallback address.
const QString LinkedNews = QStringLiteral(
    "<a href=\"https://link.example/a\">LINK</a>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;plain words here"
    "<!--URL=https://fallback.example/-->");

// A ticker shown at a fixed width, so the start offset is known.
struct ShownBanner
{
    // The widget is 16 pixels high and is waited on until exposed, so layout, anchor lookups and
    // painting act on a visible widget of known width. The start offset is width minus 10.
    explicit ShownBanner(int width)
    {
        banner.resize(width, 16);
        banner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&banner));
    }
    NewsBanner banner;
};

// The centre of the anchor's text, found by probing the layout row.
QPoint linkPosition(const NewsBanner& banner, const QString& target)
{
    // Probes only the middle row, left to right. The first pixel whose anchor matches starts the
    // run, and the run grows while neighbours still match. For example, a run from 10 to 40 gives
    // x = 25. When nothing matches, (-1, -1) comes back and callers check x >= 0.
    const int y = banner.height() / 2;
    for (int x = 0; x < banner.width(); ++x) {
        if (banner.anchorAt(QPoint(x, y)) == target) {
            int end = x;
            while (end + 1 < banner.width() && banner.anchorAt(QPoint(end + 1, y)) == target)
                ++end;
            return QPoint((x + end) / 2, y);
        }
    }
    return QPoint(-1, -1);
}

} // namespace

// Each private slot runs as one test, and a slot ending in _data supplies the rows of the slot
// with the same base name.
class TestNewsBanner : public QObject
{
    Q_OBJECT
private slots:
    void fallbackLink_data();
    void fallbackLink();
    void pressOnLinkOpensThatLink();
    void pressOutsideLinksOpensTheFallback_data();
    void pressOutsideLinksOpensTheFallback();
    void onlyWebLinksAreOpened_data();
    void onlyWebLinksAreOpened();
    void startsAtTheRightEdgeAndScrolls();
    void heightFollowsTheText();
    void emptyTextRestartsAfterAPause();
    void resizeNarrowerThanTheOffset();
    void pointingHandOnlyOverLinks();
};

// These rows set out the rule. Only a comment whose text starts exactly with upper-case URL=
// counts. The value is everything after the first '=', not trimmed. An empty value means no
// fallback.
void TestNewsBanner::fallbackLink_data()
{
    QTest::addColumn<QString>("news");
    QTest::addColumn<QString>("url");

    QTest::newRow("none") << "just news" << "";
    QTest::newRow("URL=x") << "news <!--URL=x-->" << "x";
    QTest::newRow("url=x: other case") << "news <!--url=x-->" << "";
    QTest::newRow("URL x: no equals sign") << "news <!--URL x-->" << "";
    QTest::newRow("URL=a=b: split at the first") << "<!--URL=a=b-->" << "a=b";
    QTest::newRow("untrimmed") << "<!--URL= http://a.example/ -->" << " http://a.example/ ";
    QTest::newRow("empty comment") << "<!---->" << "";
    QTest::newRow("URL= and nothing") << "<!--URL=-->" << "";
    QTest::newRow("space before URL") << "<!-- URL=x-->" << "";
    // A line break does not end the value.
    QTest::newRow("across a line break") << "<!--URL=http://a.example/\nrest-->" << "http://a.example/\nrest";
    // The match runs to the last closing marker, so the middle text and the second comment's
    // opening become part of the address.
    QTest::newRow("several comments: greedy") << "<!--URL=http://a.example/--> mid <!--other-->"
                                              << "http://a.example/--> mid <!--other";
    // Only the first comment is looked at, so a later URL= comment is ignored.
    QTest::newRow("first comment is not a link") << "<!--x--> <!--URL=y-->" << "";
    QTest::newRow("unclosed comment") << "<!--URL=x" << "";
}

void TestNewsBanner::fallbackLink()
{
    QFETCH(QString, news);
    NewsBanner banner;
    banner.setNews(news);
    QTEST(banner.fallbackUrl(), "url");
    // The static form must agree with the member, so the parsing does not depend on the widget's
    // state.
    QTEST(NewsBanner::fallbackUrlOf(news), "url");
    // A second text replaces the first one's link.
    banner.setNews("plain");
    QCOMPARE(banner.fallbackUrl(), QString());
}

void TestNewsBanner::pressOnLinkOpensThatLink()
{
    UrlRecorder urls;
    ShownBanner shown(600);
    NewsBanner& banner = shown.banner;
    banner.setNews(LinkedNews);
    QCOMPARE(banner.fallbackUrl(), QString("https://fallback.example/"));
    const QPoint link = linkPosition(banner, "https://link.example/a");
    QVERIFY2(link.x() >= 0, "the link is not inside the widget");

    // A press alone, with no release, is enough to open the link.
    QTest::mousePress(&banner, Qt::LeftButton, Qt::NoModifier, link);
    QCOMPARE(urls.openedTexts(), QStringList{ "https://link.example/a" });
    // Any button.
    QTest::mousePress(&banner, Qt::RightButton, Qt::NoModifier, link);
    QCOMPARE(urls.openedTexts().size(), 2);
}

void TestNewsBanner::pressOutsideLinksOpensTheFallback_data()
{
    QTest::addColumn<QString>("news");
    QTest::addColumn<QStringList>("opened");

    QTest::newRow("fallback") << LinkedNews << QStringList{ "https://fallback.example/" };
    QTest::newRow("no fallback") << "<a href=\"https://link.example/a\">LINK</a> words" << QStringList();
}

void TestNewsBanner::pressOutsideLinksOpensTheFallback()
{
    QFETCH(QString, news);
    UrlRecorder urls;
    ShownBanner shown(600);
    shown.banner.setNews(news);
    // Left of the text: nothing is drawn there.
    QTest::mousePress(&shown.banner, Qt::LeftButton, Qt::NoModifier, QPoint(5, shown.banner.height() / 2));
    QTEST(urls.openedTexts(), "opened");
}

// News text arrives over unauthenticated UDP: anything but a web link is dropped.
void TestNewsBanner::onlyWebLinksAreOpened_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QStringList>("openedOnLink");
    QTest::addColumn<QStringList>("openedElsewhere");

    // File, javascript and relative links are never opened, and a non-web fallback is dropped as
    // well. A web fallback still works under a non-web link.
    QTest::newRow("file link") << "file:///etc/passwd" << "" << QStringList() << QStringList();
    QTest::newRow("javascript link") << "javascript:alert(1)" << "" << QStringList() << QStringList();
    QTest::newRow("relative link") << "page.html" << "" << QStringList() << QStringList();
    QTest::newRow("file fallback") << "http://a.example/" << "file:///tmp/x" << QStringList{ "http://a.example/" }
                                   << QStringList();
    QTest::newRow("javascript fallback") << "http://a.example/" << "javascript:x()"
                                         << QStringList{ "http://a.example/" } << QStringList();
    QTest::newRow("non-web link with a web fallback")
        << "file:///etc/passwd" << "https://f.example/" << QStringList() << QStringList{ "https://f.example/" };
    // An upper-case scheme is accepted, and the opened text carries the lower-case scheme.
    QTest::newRow("upper-case scheme") << "HTTPS://a.example/" << "" << QStringList{ "https://a.example/" }
                                       << QStringList();
}

void TestNewsBanner::onlyWebLinksAreOpened()
{
    QFETCH(QString, href);
    QFETCH(QString, fallback);
    UrlRecorder urls;
    ShownBanner shown(600);
    NewsBanner& banner = shown.banner;
    // The comment is appended only for a non-empty fallback, so rows with an empty string test
    // having no fallback at all.
    QString news = "<a href=\"" + href + "\">LINK</a> words";
    if (!fallback.isEmpty())
        news += "<!--URL=" + fallback + "-->";
    banner.setNews(news);

    const QPoint link = linkPosition(banner, href);
    QVERIFY(link.x() >= 0);
    QTest::mousePress(&banner, Qt::LeftButton, Qt::NoModifier, link);
    QTEST(urls.openedTexts(), "openedOnLink");
    // Clearing here makes the second check see only the press at x = 5.
    urls.clear();
    QTest::mousePress(&banner, Qt::LeftButton, Qt::NoModifier, QPoint(5, banner.height() / 2));
    QTEST(urls.openedTexts(), "openedElsewhere");
}

void TestNewsBanner::startsAtTheRightEdgeAndScrolls()
{
    ShownBanner shown(300);
    NewsBanner& banner = shown.banner;
    banner.setNews("<b>moving</b> news");
    // Width 300 minus 10 gives 290.
    QCOMPARE(banner.offset(), 290.0f);
    QVERIFY(!banner.isPaused());
    // Half a pixel per 10 ms: about 25 pixels in half a second.
    QTest::qWait(500);
    const float moved = 290.0f - banner.offset();
    // The lower bound of 5 allows for a late or slow timer. The upper bound of 26 allows about one
    // step beyond the nominal 25 pixels.
    QVERIFY2(moved > 5 && moved <= 26, qPrintable(QString::number(moved)));
    // The offset moves only in half-pixel steps, so doubling it gives a whole number (277.5 * 2 =
    // 555).
    QCOMPARE(banner.offset() * 2, float(qRound(banner.offset() * 2)));
}

void TestNewsBanner::heightFollowsTheText()
{
    NewsBanner banner;
    // Before any news the height is fixed at 16.
    QCOMPARE(banner.minimumHeight(), 16);
    QCOMPARE(banner.maximumHeight(), 16);
    // The reference is laid out from the same HTML with no margin. The banner's minimum and
    // maximum both equal its height truncated to int, which keeps the height fixed.
    QTextDocument reference;
    reference.setHtml("<span style=\"font-size:30px\">tall</span>");
    reference.setDocumentMargin(0);
    banner.setNews("<span style=\"font-size:30px\">tall</span>");
    QCOMPARE(banner.minimumHeight(), int(reference.size().height()));
    QCOMPARE(banner.maximumHeight(), int(reference.size().height()));
    QVERIFY(banner.minimumHeight() > 16);
}

void TestNewsBanner::emptyTextRestartsAfterAPause()
{
    ShownBanner shown(20);
    NewsBanner& banner = shown.banner;
    // Empty news must still give a layout, a height and a restart cycle.
    banner.setNews(QString());
    QCOMPARE(banner.fallbackUrl(), QString());
    QTextDocument empty;
    empty.setDocumentMargin(0);
    QCOMPARE(banner.maximumHeight(), int(empty.size().height()));
    // Width 20 minus 10 gives 10.
    QCOMPARE(banner.offset(), 10.0f);
    // From 10 to below -10 at 50 pixels per second, then blank for 3 s.
    QTRY_VERIFY_WITH_TIMEOUT(banner.isPaused(), 3000);
    // On pausing, the offset is already reset to the right-edge start.
    QCOMPARE(banner.offset(), 10.0f);
    // Half a second before the pause should end, the banner is still paused.
    QTest::qWait(NewsBanner::PauseMs - 500);
    QVERIFY(banner.isPaused());
    // The 2 s window covers the remaining half second plus timer slack.
    QTRY_VERIFY_WITH_TIMEOUT(!banner.isPaused(), 2000);
    // Scrolling has resumed from the start offset.
    QVERIFY(banner.offset() < 10.0f);
    // And again, each time the text has run out.
    QTRY_VERIFY_WITH_TIMEOUT(banner.isPaused(), 3000);
}

void TestNewsBanner::resizeNarrowerThanTheOffset()
{
    ShownBanner shown(400);
    NewsBanner& banner = shown.banner;
    banner.setNews("news");
    QCOMPARE(banner.offset(), 390.0f);
    // The stored offset of 390 now lies beyond the new width.
    banner.resize(100, banner.height());
    // Painting is what moves the text in.
    banner.grab();
    // 100 minus 10 gives 90, the start offset for this width.
    QCOMPARE(banner.offset(), 90.0f);
    // A widget wider than the offset leaves it alone.
    banner.resize(500, banner.height());
    banner.grab();
    // 90 is below 500 minus 10, so painting leaves it unchanged.
    QCOMPARE(banner.offset(), 90.0f);
}

void TestNewsBanner::pointingHandOnlyOverLinks()
{
    ShownBanner shown(600);
    NewsBanner& banner = shown.banner;
    banner.setNews(LinkedNews);
    const QPoint link = linkPosition(banner, "https://link.example/a");
    QVERIFY(link.x() >= 0);

    // Moves the real system cursor. Some platforms ignore this, which is why its position is read
    // back.
    QCursor::setPos(banner.mapToGlobal(link));
    if (banner.mapFromGlobal(QCursor::pos()) != link)
        QSKIP("this platform cannot move the mouse cursor");
    // The cursor shape is checked after painting, so it must be up to date once a repaint has run.
    banner.grab();
    QCOMPARE(banner.cursor().shape(), Qt::PointingHandCursor);
    // x = 2 lies left of the text, where there is no anchor.
    QCursor::setPos(banner.mapToGlobal(QPoint(2, link.y())));
    banner.grab();
    QCOMPARE(banner.cursor().shape(), Qt::ArrowCursor);
}

// Creates the application object and runs every private slot. The moc include is needed because
// the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestNewsBanner)
#include "tst_newsbanner.moc"
