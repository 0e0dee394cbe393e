// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "ui/runlog.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <ctime>

class TestRunLog : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void linesCarryTheLocalTime_data();
    void linesCarryTheLocalTime();

private:
    QByteArray m_savedTz = qgetenv("TZ");
};

void TestRunLog::cleanup()
{
    if (m_savedTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", m_savedTz);
    tzset();
}

void TestRunLog::linesCarryTheLocalTime_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("UTC") << QByteArray("UTC");
    QTest::newRow("east of UTC") << QByteArray("Europe/Berlin");
    QTest::newRow("west, half hour") << QByteArray("America/St_Johns");
    QTest::newRow("east, quarter hour") << QByteArray("Asia/Kathmandu");
}

// Each line starts with the time of day as QDateTime writes the local time.
void TestRunLog::linesCarryTheLocalTime()
{
    QFETCH(QByteArray, zone);
    qputenv("TZ", zone);
    tzset();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RunLog log;
    QVERIFY(log.open(dir.path()));
    QStringList before, after;
    for (int i = 0; i < 3; ++i) {
        before << QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
        log.append(QStringLiteral("line %1").arg(i));
        after << QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    }
    QFile file(log.path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 4);
    for (int i = 0; i < 3; ++i) {
        const QString line = QString::fromUtf8(lines.at(i));
        const QString stamp = line.section(' ', 0, 0);
        QCOMPARE(line.section(' ', 1), QStringLiteral("line %1").arg(i));
        QCOMPARE(stamp.size(), before.at(i).size());
        // The same format throughout: the text compares as the time does.
        QVERIFY2(before.at(i) <= stamp && stamp <= after.at(i),
                 qPrintable(before.at(i) + " " + stamp + " " + after.at(i)));
    }
}

QTEST_GUILESS_MAIN(TestRunLog)
#include "tst_runlog.moc"
