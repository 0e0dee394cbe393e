// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// Hand-over to the running updater of an installation (the installation's
// lock decides which one runs). The server half lives in the running updater
// (owned by its window); checkExistingInstance is the client half used at
// start-up. Only connections between processes of one user count. GUI
// thread only.
class SingleInstanceChecker : public QObject
{
    Q_OBJECT
public:
    // Starts listening under getLocalServerName(). A name left behind by an
    // updater that died is taken over; a name held by a live updater is not.
    explicit SingleInstanceChecker(QObject* parent);
    ~SingleInstanceChecker() override;

    // The socket's full path: serverNameFor() in socketDirectory(); empty
    // (no guard) when the user has no private directory for it.
    static QString getLocalServerName();
    // The name for an executable path and a home directory.
    static QString serverNameFor(const QString& executablePath, const QString& homePath);
    // $XDG_RUNTIME_DIR when it is a directory of this user closed to others;
    // else "corvane-update-<uid>" in the temporary directory, made 0700 if
    // missing and used only if it passes the same check.
    static QString socketDirectory();
    // Hands message to a running instance; true when it was delivered.
    // Blocks for at most about two seconds.
    static bool checkExistingInstance(const QString& message);

    bool isListening() const;

signals:
    // Once per received message.
    void otherInstanceActivate(QString message);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    QLocalServer* m_server;
    QLocalSocket* m_socket;
};
