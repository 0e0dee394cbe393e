// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "config/updatechannel.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

// The facts of one updater run. One per process, created by main() before the
// window and outliving everything that refers to it. Main thread only; other
// code reads the public members directly.
class Configuration : public QObject
{
    Q_OBJECT
public:
    Configuration();

    // The installation directory (the updater executable's directory).
    static QString getAppRootPath();
    // In-process tests point the installation elsewhere so that parallel test
    // executables never share one update.ini; an empty path restores the default.
    // The updater itself never calls it.
    static void overrideAppRootPathForTesting(const QString& path);
    // "client_linux_x86".
    static QString getUpdateType();
    // "cvxclient_runscript.sh", the client's start script in the installation.
    static QString getClientBinaryName();
    // A new list of the files the running updater holds open, in fixed order.
    static QStringList getSpecialFileNames();
    // "_old_", one process-wide string.
    static const QString& getSpecialFileRenamePrefix();
    // ".corvane_update": the hidden directory in the installation that holds
    // the rollback journal, so that it lives and dies with what it protects.
    // No release may ship a path in it.
    static const QString& getStateDirectoryName();
    static QString getStateDirectory();
    // The update server host (version and banner services): key "server" of
    // group "update" in update.ini, else the compiled-in default.
    static QString getUpdateServerHost();
    static QString getDefaultUpdateServerHost();

    // True when the run's type and version are known. Emits fatalError on an
    // invalid version; may block on the version query and its retry box.
    bool parseCommandLineOptions();
    // Same, on an explicit argument list (argument 0 is the program). A
    // target below the installed version is refused (fatalError).
    bool parseCommandLineOptions(const QStringList& args);
    // False after fatalError when the target is older than the installed
    // release recorded in update.ini and the channel is the one it came from.
    bool checkNotOlderThanInstalled();
    bool getClientTypeVersion(const QStringList& args, int index);
    bool getClientVersionFromString(const QString& text, const QString& errorFormat);
    bool getDefaultParameters();
    bool isSpecialFileName(const QString& name) const;
    void getProxyAndDownloadConcurrency();
    // The unattended run's error box time from update.ini, in milliseconds.
    static int unattendedBoxTimeoutMs();
    // True only for a real directory (not a symbolic link) owned by the
    // running user whose name is "corvane_temp_" followed by digits only (as
    // earlier updaters named them) or by six ASCII letters and digits: the
    // only kind of directory a session may adopt, empty or remove.
    static bool isSessionDirectory(const QString& path);
    // Creates a fresh "corvane_temp_XXXXXX" with a random suffix (mode 0700)
    // in the system temporary directory.
    bool createTempDir();
    // Adopts previousDir when it is a session directory; otherwise (empty, or
    // anything else, which is left untouched) creates a fresh one.
    bool initalizeStart(const QString& previousDir);

    // Sets m_updateChannel and m_clientVersion (pinned alpha revision or 0).
    void getUpdateChannel();
    // Asks the version service of `host` for its list of (version number
    // text, version text) pairs, one per channel, and its news text; false
    // when it failed and the user gave up (then both are untouched).
    using VersionQuery = std::function<bool(const QString& host, QList<QPair<QString, QString> >* versions,
                                            QString* news)>;
    // The query the run makes when the command line names no version. The
    // network client and its retry prompt live above this layer; without a
    // query every run that needs one is refused.
    void setVersionQuery(VersionQuery query);
    // (version number text, version text); empty when the user aborted or the
    // reply has no entry for channel (then after fatalError). On a successful
    // query news gets the news text.
    QPair<QString, QString> getLatestClientVersion(UpdateChannel channel, QString& news);

    int m_unattended;
    UpdateChannel m_updateChannel;
    QString m_clientType;
    int m_clientVersion;
    QString m_versionText;
    QString m_newsText;
    QString m_tempDir;
    QString m_proxy;
    int m_downloadStreams;
    // How long an error box waits for its answer: -1 (for the user) unless
    // the command line asks for an unattended run, then `unattendedBoxSeconds`
    // of [update] in update.ini (default 60).
    int m_boxTimeoutMs;

signals:
    void fatalError(QString errorMessage);
    void message(QString message);

private:
    bool parseTarget(const QStringList& args);

    VersionQuery m_versionQuery;
};
