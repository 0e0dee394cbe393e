// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "ui/runlog.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class Configuration;
class UpdateEngine;

namespace Ui {
class MainWindow;
}

// The updater's only window: target version and channel, news, banner,
// progress, log, size and speed, and the start button that carries the run's
// state. Owns the engine it is given. GUI thread only; the configuration must
// outlive the window.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    // Builds the window and takes engine over. Made before the command line
    // is parsed, so it hears the configuration's fatal errors.
    MainWindow(Configuration& configuration, UpdateEngine* engine);
    ~MainWindow() override;

    // The process's exit codes.
    enum ExitCode {
        // Finished, up to date, or handed over to a running updater.
        ExitFinished = 0,
        // Refused command line, aborted version query, configuration error.
        ExitRefused = 1,
        ExitFailed = 2,
        // By the user or a signal, after the rollback; also a window closed
        // before any run.
        ExitCancelled = 3
    };
    // What the process ends with, from how the last run ended.
    int exitCode() const { return m_exitCode; }
    // Starts this process's log file in the installation (see RunLog) with
    // the command line.
    void openRunLog(const QStringList& arguments);
    // Writes the outcome to the log file; returns code. The window's log is
    // complete by then.
    int recordExit(int code);

    // Fills the version label; an unattended run disables the start button.
    void setUIToConfigSpecs();
    // Hands the configuration's news text to the ticker.
    void setNews();

    // The product web site, opened by the logo and linked from the footer.
    static QString productWebSiteUrl();

    // The Retry/Abort question after a failed version query, with the
    // failure logged; true means retry. An unattended run's box aborts by
    // itself.
    bool askRetryQuery(const QString& failure);

signals:
    // The update finished and the user (or an unattended run) asked for the
    // client.
    void startClientRequested();

public slots:
    // Ends the program without asking, as after a confirmed close: a running
    // update is cancelled (and rolled back) first, then the event loop ends
    // with exitCode(): 3, or 2 after a failed run. Open message boxes are left
    // unanswered.
    void requestTermination();
    // As if the start button were pressed.
    void onAutoStartUpdate();
    // A second updater started: shown on top when its message is "#".
    void onOtherInstanceActivate(QString message);
    // Shows bannerImage when it is an image; a click opens clickUrl.
    void onBannerFound(QByteArray bannerImage, QString clickUrl);

private slots:
    void onFatalConfigError(QString errorMessage);
    void onFatalError(QString errorMessage);
    void onError(QString errorMessage);
    void onStartButtonClicked();
    void onAppendText(QString);
    // Puts the lines that arrived since the last call into the window's log.
    void flushLog();
    void onProgressUpdate(qreal doneFrac);
    void onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onDetailsPressed();
    void onChangelogButtonClicked();

protected:
    // Asks before a running update is aborted; see m_closeRequested.
    void closeEvent(QCloseEvent* event) override;

private:
    // An error box; an unattended run's closes by itself.
    void showErrorBox(QWidget* parent, const QString& title, const QString& text);

    Ui::MainWindow* m_ui;
    Configuration& m_configuration;
    RunLog m_runLog;
    int m_exitCode;
    UpdateEngine* m_engine;
    bool m_updateFinished;
    // Set once the user confirmed aborting by closing; never cleared.
    bool m_closeRequested;
    bool m_logStarted;
    // Lines not yet in the window: a burst goes in as one edit, since
    // inserting line by line costs more than the work that logs them.
    QStringList m_pendingLines;
    QTimer m_logFlushTimer;
    // The bar repaints at once for every step it can show: a step is shown
    // at once, the next ones at most every m_progressTimer's interval.
    int m_progressValue = 0;
    QTimer m_progressTimer;
};
