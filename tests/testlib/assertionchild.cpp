// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/assertionchild.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/resource.h>

namespace {
// Only the presence of this variable marks the child; its value is never read.
const char childVariable[] = "UPDATER_TEST_ASSERTION_CHILD";
}

bool isAssertionChild()
{
    return qEnvironmentVariableIsSet(childVariable);
}

QString runAssertionChild(const QString& expected)
{
    // The child's only argument is the function name, with ":" and the data tag appended for a
    // data row, which QTest takes as the one test to run (e.g. "refused:empty list").
    QString function = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        function += QLatin1Char(':') + QString::fromLocal8Bit(QTest::currentDataTag());

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // Merged channels put the assertion text into the one output read below, whichever stream the
    // child wrote it to.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The abort is expected: no core file for it.
    child.setChildProcessModifier([]() {
        const rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    });
    child.start(QCoreApplication::applicationFilePath(), {function});
    // Waits up to 60 s; a child still running is killed and reaped before the failure is reported.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return QStringLiteral("the child running %1 did not end").arg(function);
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    // Any normal exit, even with code 0, means the contract was not refused; only a crash exit,
    // such as an abort, goes on to the text check.
    if (child.exitStatus() != QProcess::CrashExit)
        return QStringLiteral("the child running %1 was not stopped (exit code %2):\n%3")
            .arg(function).arg(child.exitCode()).arg(output);
    // A crash alone is not enough: the output must name a failed assertion and also hold the
    // expected text.
    if (!output.contains(QLatin1String("ASSERT")) || !output.contains(expected))
        return QStringLiteral("the child running %1 stopped, but not on an assertion saying \"%2\":\n%3")
            .arg(function, expected, output);
    // Empty means success to EXPECT_ASSERTION_IN_CHILD.
    return QString();
}
