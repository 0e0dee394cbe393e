// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "ui_mainwindow.h"
#include "ui/runlog.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

class Configuration;
class UpdateEngine;

// The updater's only window: target version and channel, news, banner,
// progress, log, size and speed, and the start button that carries the run's
// state. Owns the engine and the single-instance server. GUI thread only; the
// configuration must outlive the window.
class MainWindow : public QWidget, private Ui::MainWindow
{
    Q_OBJECT
public:
    // Builds the window, the engine and the guard server, and starts the
    // banner lookup. Made before the command line is parsed, so it hears the
    // configuration's fatal errors.
    explicit MainWindow(Configuration& configuration);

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
    // Writes the outcome to the log file; returns code.
    int recordExit(int code);

    // Fills the version label; an unattended run disables the start button.
    void setUIToConfigSpecs();
    // Hands the configuration's news text to the ticker.
    void setNews();

    // The product web site, opened by the logo and linked from the footer.
    static QString productWebSiteUrl();

public slots:
    // Ends the program without asking, as after a confirmed close: a running
    // update is cancelled (and rolled back) first, then the event loop ends
    // with exitCode(): 3, or 2 after a failed run. Open message boxes are left
    // unanswered.
    void requestTermination();

private slots:
    void onFatalConfigError(QString errorMessage);
    void onFatalError(QString errorMessage);
    void onError(QString errorMessage);
    // As if the start button were pressed.
    void onAutoStartUpdate();
    void on_startButton_clicked();
    void onAppendText(QString);
    void onProgressUpdate(qreal doneFrac);
    void onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onOtherInstanceActivate(QString message);
    void onBannerFound(QByteArray bannerImage, QString clickUrl);
    void onDetailsPressed();
    void on_changelogButton_clicked();

protected:
    // Asks before a running update is aborted; see m_closeRequested.
    void closeEvent(QCloseEvent* event) override;

private:
    // An error box; an unattended run's closes by itself.
    void showErrorBox(QWidget* parent, const QString& title, const QString& text);

    Configuration& m_configuration;
    RunLog m_runLog;
    int m_exitCode;
    UpdateEngine* m_engine;
    bool m_updateFinished;
    // Set once the user confirmed aborting by closing; never cleared.
    bool m_closeRequested;
    bool m_logStarted;
};
