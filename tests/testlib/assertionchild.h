// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QString>
#include <QTest>

// Tests of a contract that the code refuses with an assertion, which ends the
// process: the test function runs again, same data row, in a child process.
//
//   void TestX::refused()
//   {
//       EXPECT_ASSERTION_IN_CHILD("text of the assertion");
//       ... set up and break the contract; only the child gets here ...
//   }
//
// In the test process the macro starts the child, passes when the child stopped
// on a failed assertion whose text contains the given one, and returns.

// True in the child started by runAssertionChild().
bool isAssertionChild();
// Runs the current test function and row in a child; returns why it did not
// stop on the expected assertion, or an empty string.
QString runAssertionChild(const QString& expected);

#define EXPECT_ASSERTION_IN_CHILD(expected)                                                                  \
    do {                                                                                                     \
        if (!isAssertionChild()) {                                                                           \
            const QString why = runAssertionChild(expected);                                                 \
            QVERIFY2(why.isEmpty(), qPrintable(why));                                                        \
            return;                                                                                          \
        }                                                                                                    \
    } while (false)
