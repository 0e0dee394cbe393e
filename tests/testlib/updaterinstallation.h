// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A client installation holding a copy of the real `update` executable, for
// tests that run the whole program. Everything the process writes stays below
// one temporary directory: the installation ("install"), the system temporary
// directory it sees ($TMPDIR, "tmp", where its session directories go) and its
// home ("home"). The process runs offscreen with its log lines on stderr; the
// destructor kills a process still running.
//
//   UpdaterInstallation inst;
//   inst.writeTree(version1Files);
//   inst.writeMirrorsIni({ { "Local", mirror.baseUrl() } });
//   inst.start({ "--nouser", "client_linux_x86", "2" });
//   QVERIFY(inst.waitForExit(60000));
//   QCOMPARE(inst.exitCode(), 0);
class UpdaterInstallation
{
public:
    struct FileState
    {
        QByteArray content;
        QFileDevice::Permissions permissions;
        bool operator==(const FileState& other) const
        {
            return content == other.content && permissions == other.permissions;
        }
        bool operator!=(const FileState& other) const { return !(*this == other); }
    };
    using Snapshot = QMap<QString, FileState>;

    UpdaterInstallation();
    ~UpdaterInstallation();
    UpdaterInstallation(const UpdaterInstallation&) = delete;
    UpdaterInstallation& operator=(const UpdaterInstallation&) = delete;

    bool isValid() const { return m_valid; }
    // The fixture's top directory, the installation, the process's $TMPDIR.
    QString top() const { return m_top.path(); }
    QString root() const;
    QString tempRoot() const;
    QString exe() const;

    // Relative path -> content below the installation; executable when the
    // path is in `executables`.
    bool writeTree(const QMap<QString, QByteArray>& files, const QStringList& executables = {});
    // Names QuietUpdateServer as the update server unless content names one.
    bool writeUpdateIni(const QByteArray& content);
    // One mirror per pair (name, base URL), retries left at the default.
    bool writeMirrorsIni(const QList<QPair<QString, QString>>& mirrors);

    // The client's files with their permissions: everything below the
    // installation except the updater's own (update, update.ini, mirrors.ini,
    // update.lock, translations/) and the marker the demo client's start script writes.
    Snapshot clientFiles() const;
    // Every file below top() that is neither in the installation nor in a
    // session directory, relative to top(); local sockets are left out.
    QStringList filesOutside() const;
    // Session directories ("corvane_temp_*") in tempRoot().
    QStringList sessionDirs() const;
    // Keys of update.ini's "current" group.
    QStringList sessionRecordKeys() const;

    // The environment start() gives the process, for tests that run more
    // than one updater on the installation.
    QProcessEnvironment environment() const;
    // Starts `update` with args; false if it did not start. Variables in
    // `environment` are set on top of the fixture's own (e.g. a display
    // instead of offscreen).
    bool start(const QStringList& args, const QProcessEnvironment& environment = QProcessEnvironment());
    // Runs the event loop (so in-process servers keep serving) until the log
    // has a line containing `text` or the process ended.
    bool waitForLog(const QString& text, int timeoutMs);
    bool waitForExit(int timeoutMs);
    // SIGTERM, then waits for the end.
    bool terminate(int timeoutMs = 20000);
    void kill();
    bool isRunning() const;
    qint64 pid() const;
    // -2 after a crash, -1 while running.
    int exitCode() const;
    QStringList log();
    QString logText();

    // Content the demo start script writes: it appends one line to
    // "client-started.txt" in the installation each time it runs.
    static QByteArray startScript(const QByteArray& versionTag);
    QStringList clientStarts() const;

private:
    void readLog();

    QTemporaryDir m_top;
    bool m_valid;
    QProcess m_process;
    QByteArray m_pending;
    QStringList m_log;
};

// A readable difference of two snapshots for a failure message.
QString describeDifference(const UpdaterInstallation::Snapshot& actual,
                           const UpdaterInstallation::Snapshot& expected);
