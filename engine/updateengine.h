// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class Configuration;
class MainTaskSpecification;
class Mirrors;
class QNetworkAccessManager;
class QTimer;
class SessionRecovery;
struct TaskContext;
struct TaskContext;

// Owns and drives one update run: prepares it (crypto library, mirror pool,
// previous session through SessionRecovery, temporary directory, session
// record), runs the task tree and has the session's files removed after
// success and a killed run's changes undone after a failure. Main thread
// only; the configuration is owned by the caller and must outlive the engine.
class UpdateEngine : public QObject
{
    Q_OBJECT
public:
    enum EngineState {
        EngineIdle = 0,
        EngineReady = 1,
        EngineRunning = 2,
        EngineFinished = 3,
        EngineCanceled = 4
    };

    UpdateEngine(Configuration& configuration, QObject* parent);
    // A run still going is torn down before the network access manager its
    // transfers use.
    ~UpdateEngine() override;

    // True when a run may be started. On failure the reason went out as
    // fatalError and the state is unchanged.
    bool initialize();
    // Starts the run prepared by initialize(); always true.
    bool startUpdate();
    // Ready or running.
    bool busy() const;
    int state() const { return m_state; }
    // After updateCanceled(): true when the run failed, false when the user
    // (or a signal) cancelled it.
    bool lastRunFailed() const { return m_lastRunFailed; }
    // Back to idle; a main task still held is disconnected and deleted later.
    // Not while running: a dropped run could not undo its replacements, so
    // cancel and wait for updateCanceled() first (asserted).
    void reset();

    // The network access of every request of the program, with the one proxy
    // setting applied; null while that setting is not a usable proxy, so that
    // nothing is fetched around the proxy the user configured.
    QNetworkAccessManager* networkManager() const;

public slots:
    // Only while running; the run ends later with updateCanceled().
    void cancelUpdate();

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    // Once per second while running; all zero and false once when a run ends.
    void downloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading);
    void message(QString message);
    // Emitted once per run, after the temporary files were removed.
    void updateFinished();
    // Emitted once per run; the session directory and record are kept.
    void updateCanceled();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();

private:
    // False (after fatalError) when m_proxy is set but not a usable URL.
    bool applyProxy();
    // The facts the run's tasks read, as the configuration holds them now.
    TaskContext taskContext() const;

    qint32 m_state;
    bool m_lastRunFailed;
    Configuration* m_configuration;
    SessionRecovery* m_recovery;
    Mirrors* m_mirrors;
    MainTaskSpecification* m_mainTask;
    QTimer* m_timer;
    QNetworkAccessManager* m_manager;
    bool m_proxyUsable;
};
