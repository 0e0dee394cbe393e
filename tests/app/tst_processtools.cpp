// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// The client start: the installation's start script, detached, wherever the
// working directory is.

#include "app/processtools.h"
#include "config/configuration.h"

#include <QtTest>

#include <memory>

class TestProcessTools : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void startsTheInstallationsScriptDetached();
    void missingScriptIsSilent();

private:
    std::unique_ptr<QTemporaryDir> m_installDir;
    std::unique_ptr<QTemporaryDir> m_elsewhereDir;
    QString m_oldCurrent;
};

void TestProcessTools::init()
{
    // Two separate temporary directories: the installation root, and a working directory
    // elsewhere, so the test can tell which directory the started client runs in.
    m_installDir.reset(new QTemporaryDir);
    m_elsewhereDir.reset(new QTemporaryDir);
    QVERIFY(m_installDir->isValid() && m_elsewhereDir->isValid());
    Configuration::overrideAppRootPathForTesting(m_installDir->path());
    // The previous working directory is saved so cleanup() can restore it before the temporary
    // directories are deleted.
    m_oldCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_elsewhereDir->path()));
}

void TestProcessTools::cleanup()
{
    QDir::setCurrent(m_oldCurrent);
    Configuration::overrideAppRootPathForTesting(QString());
    m_installDir.reset();
    m_elsewhereDir.reset();
}

void TestProcessTools::startsTheInstallationsScriptDetached()
{
    const QString script = m_installDir->filePath(Configuration::getClientBinaryName());
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Reports its parent, its working directory and its arguments, then runs on.
    file.write("#!/bin/sh\n"
               "out=\"$(dirname \"$0\")/report\"\n"
               "echo \"$PPID\" > \"$out.tmp\"\n"
               "pwd >> \"$out.tmp\"\n"
               "echo \"$#\" >> \"$out.tmp\"\n"
               "mv \"$out.tmp\" \"$out\"\n");
    file.close();
    QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner));

    // The script writes report.tmp and then renames it, so the report appears only once it is
    // complete; polling for up to 5000 ms covers the asynchronous start.
    ProcessTools::startCvxClient();
    const QString report = m_installDir->filePath("report");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(report), 5000);
    QFile result(report);
    QVERIFY(result.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLocal8Bit(result.readAll()).split('\n');
    QVERIFY2(lines.size() >= 3, qPrintable(lines.join('|')));
    // A parent id other than this test process's shows that the client was started detached rather
    // than as a direct child.
    QVERIFY2(lines.at(0).toLongLong() != QCoreApplication::applicationPid(), "the client is our child");
    // Both sides are canonicalised because the two paths may differ only by symbolic links.
    QCOMPARE(QFileInfo(lines.at(1)).canonicalFilePath(), QFileInfo(m_elsewhereDir->path()).canonicalFilePath());
    // Zero means that the script was started with no arguments.
    QCOMPARE(lines.at(2), QString("0"));
}

void TestProcessTools::missingScriptIsSilent()
{
    // Without the script, the call must neither fail the test nor leave any file in the
    // installation root.
    QVERIFY(!QFileInfo::exists(m_installDir->filePath(Configuration::getClientBinaryName())));
    ProcessTools::startCvxClient();
    QCOMPARE(QDir(m_installDir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

QTEST_GUILESS_MAIN(TestProcessTools)
#include "tst_processtools.moc"
