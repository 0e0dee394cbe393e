// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// The link label opens its URL on a press, and only web URLs.

#include "testlib/urlrecorder.h"
#include "ui/urlclicklabel.h"

#include <QtTest>

class TestUrlClickLabel : public QObject
{
    Q_OBJECT
private slots:
    void pressOpensTheUrl_data();
    void pressOpensTheUrl();
};

void TestUrlClickLabel::pressOpensTheUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("opened");

    QTest::newRow("https") << "https://www.corvane.example/" << QStringList{ "https://www.corvane.example/" };
    QTest::newRow("http with query") << "http://ads.example/c?id=1&x=2" << QStringList{ "http://ads.example/c?id=1&x=2" };
    QTest::newRow("empty") << "" << QStringList();
    QTest::newRow("file") << "file:///etc/passwd" << QStringList();
    QTest::newRow("javascript") << "javascript:alert(1)" << QStringList();
    QTest::newRow("ftp") << "ftp://files.example/x" << QStringList();
    QTest::newRow("no scheme") << "www.corvane.example" << QStringList();
    QTest::newRow("http without host") << "http:///path" << QStringList();
}

void TestUrlClickLabel::pressOpensTheUrl()
{
    QFETCH(QString, url);
    UrlRecorder urls;
    UrlClickLabel label;
    QCOMPARE(label.url(), QString());
    label.setUrl(url);
    label.resize(50, 20);
    QTest::mousePress(&label, Qt::LeftButton);
    QTEST(urls.openedTexts(), "opened");
    urls.clear();
    QTest::mousePress(&label, Qt::MiddleButton);
    QTEST(urls.openedTexts(), "opened");
}

QTEST_MAIN(TestUrlClickLabel)
#include "tst_urlclicklabel.moc"
