// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "ui/mainwindow.h"

#include "config/configuration.h"
#include "engine/updateengine.h"
#include "ui/changelogviewer.h"
#include "ui/timedmessagebox.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QLoggingCategory>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>

// Outside any namespace, as the macro needs. The resources live in a static
// library: without a reference the linker would drop them.
static void initResources()
{
    // Registers the compiled-in resource file named images; the window's pictures need it before
    // setupUi loads them.
    Q_INIT_RESOURCE(images);
}

MainWindow::MainWindow(Configuration& configuration, UpdateEngine* engine)
    : QWidget(nullptr)
    , m_ui(new Ui::MainWindow)
    , m_configuration(configuration)
    , m_exitCode(ExitCancelled)
    , m_engine(engine)
    , m_updateFinished(false)
    , m_closeRequested(false)
    , m_logStarted(false)
{
    initResources();

    // Parenting the engine makes the window delete it.
    m_engine->setParent(this);
    connect(m_engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(m_engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(m_engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);
    connect(m_engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);

    m_ui->setupUi(this);

    connect(m_ui->startButton, &QPushButton::clicked, this, &MainWindow::onStartButtonClicked);
    connect(m_ui->changelogButton, &QPushButton::clicked, this, &MainWindow::onChangelogButtonClicked);
    // Queued: runs after the form's toggled -> setVisible has shown the log.
    connect(m_ui->detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed, Qt::QueuedConnection);
    m_ui->corvaneLabel->setUrl(productWebSiteUrl());
    m_ui->outputTextEdit->hide();
    // Read-only: an undo history would only hold a copy of every line.
    m_ui->outputTextEdit->setUndoRedoEnabled(false);
    m_logFlushTimer.setSingleShot(true);
    m_logFlushTimer.setInterval(50);
    connect(&m_logFlushTimer, &QTimer::timeout, this, &MainWindow::flushLog);
    m_progressTimer.setSingleShot(true);
    m_progressTimer.setInterval(50);
    // Keeps repainting every 50 ms while values arrived in the meantime, and stops once the bar
    // shows the latest one.
    connect(&m_progressTimer, &QTimer::timeout, this, [this]() {
        if (m_ui->totalProgressBar->value() == m_progressValue)
            return;
        m_ui->totalProgressBar->setValue(m_progressValue);
        m_progressTimer.start();
    });
    // Hides the size and speed labels until a download reports progress.
    onDownloadProgress(0, 0, 0, false);

    connect(&m_configuration, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);
}

MainWindow::~MainWindow()
{
    delete m_ui;
}

QString MainWindow::productWebSiteUrl()
{
    return QStringLiteral("https://www.corvane.example/");
}

void MainWindow::setUIToConfigSpecs()
{
    QString channel;
    switch (m_configuration.m_updateChannel) {
    case StableChannel:
        channel = tr("Stable");
        break;
    case BetaChannel:
        channel = tr("Beta");
        break;
    case AlphaChannel:
        channel = tr("Alpha");
        break;
    }

    QString text;
    // The version text comes from the version service or the command line.
    if (!m_configuration.m_versionText.isEmpty())
        text = "<div style=\"font-weight:bold;font-size:14px\">"
            + tr("Update to Corvane %1").arg(m_configuration.m_versionText.toHtmlEscaped()) + "</div>";
    text += "<div style=\"margin-top:8px\">" + tr("You are currently on <strong>%1 channel</strong>.").arg(channel)
        + "</div>";
    m_ui->versionLabel->setText(text);

    // An unattended run starts by itself, so the user may not start a second run.
    if (m_configuration.m_unattended == 1)
        m_ui->startButton->setEnabled(false);
}

void MainWindow::setNews()
{
    m_ui->newsBanner->setNews(m_configuration.m_newsText);
}

void MainWindow::openRunLog(const QStringList& arguments)
{
    if (!m_runLog.open(Configuration::getAppRootPath()))
        return;
    m_runLog.append(QStringLiteral("Updater started: %1").arg(arguments.join(QLatin1Char(' '))));
}

int MainWindow::recordExit(int code)
{
    // Indexed by the ExitCode values 0 to 3; any other code is logged as unknown.
    static const char* const meanings[] = { "finished", "refused or configuration error", "failed", "cancelled" };
    const char* meaning = code >= 0 && code <= 3 ? meanings[code] : "unknown";
    // Flushing first puts every pending line in the window before the outcome line is written.
    flushLog();
    m_runLog.append(QStringLiteral("Outcome: %1, exit code %2").arg(QLatin1String(meaning)).arg(code));
    return code;
}

bool MainWindow::askRetryQuery(const QString& failure)
{
    onAppendText(failure);
    flushLog();
    return showRetryAbortBox(failure, m_configuration.m_boxTimeoutMs);
}

void MainWindow::showErrorBox(QWidget* parent, const QString& title, const QString& text)
{
    // "Details" behind the box shows what led to it.
    flushLog();
    showTimedMessageBox(QMessageBox::Critical, parent, title, text, QMessageBox::Ok, QMessageBox::Ok,
                        m_configuration.m_boxTimeoutMs);
}

void MainWindow::onFatalConfigError(QString errorMessage)
{
    onAppendText(errorMessage);
    m_exitCode = ExitRefused;
    showErrorBox(nullptr, QObject::tr("Error"), errorMessage);
    // The box returns before exit() is called, so the event loop ends only after the message was
    // seen or timed out.
    QCoreApplication::exit(m_exitCode);
}

void MainWindow::onFatalError(QString errorMessage)
{
    onAppendText(errorMessage);
    m_exitCode = ExitFailed;
    showErrorBox(this, QObject::tr("Error"), errorMessage);
    QCoreApplication::exit(m_exitCode);
}

void MainWindow::onError(QString errorMessage)
{
    onAppendText(errorMessage);
    showErrorBox(this, QObject::tr("Error"), errorMessage);
}

void MainWindow::onAutoStartUpdate()
{
    onStartButtonClicked();
}

void MainWindow::onStartButtonClicked()
{
    // After a finished update the same button starts the client and closes the window.
    if (m_updateFinished) {
        emit startClientRequested();
        close();
        return;
    }
    if (m_engine->busy())
        return;
    // A failed initialize leaves the button enabled and the exit code unchanged.
    if (!m_engine->initialize())
        return;
    // Reset so that closing during this run ends with 3 unless the run finishes.
    m_exitCode = ExitCancelled;
    m_ui->startButton->setEnabled(false);
    m_engine->startUpdate();
}

// Off by default: the log lives in the window. Tests and the demo switch it on
// with QT_LOGGING_RULES="corvane.update.log.info=true" to read it on stderr.
Q_LOGGING_CATEGORY(lcUpdateLog, "corvane.update.log", QtWarningMsg)

void MainWindow::onAppendText(QString text)
{
    qCInfo(lcUpdateLog).noquote() << text;
    m_runLog.append(text);
    m_pendingLines.append(text);
    // The timer is not restarted while it is running, so a steady stream of lines still reaches
    // the window at most 50 ms after the first pending one.
    if (!m_logFlushTimer.isActive())
        m_logFlushTimer.start();
}

void MainWindow::flushLog()
{
    m_logFlushTimer.stop();
    if (m_pendingLines.isEmpty())
        return;
    // append() would take a line that looks like HTML as HTML; its following
    // of the end is kept by hand.
    QScrollBar* bar = m_ui->outputTextEdit->verticalScrollBar();
    // Read before the insertion: the view follows new lines only if the user was already at the
    // bottom, and it stays put when they scrolled up.
    const bool atEnd = bar->value() >= bar->maximum();
    QTextCursor cursor(m_ui->outputTextEdit->document());
    // Inside an edit block the cursor does not lay lines out for itself: that
    // layout stayed for every line of the log, hidden or shown.
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    // One insertion for all: the line feeds become blocks as insertBlock()
    // makes them, without looking up the formats again for every line.
    cursor.insertText((m_logStarted ? QStringLiteral("\n") : QString()) + m_pendingLines.join(QLatin1Char('\n')));
    m_logStarted = true;
    cursor.endEditBlock();
    m_pendingLines.clear();
    if (atEnd)
        bar->setValue(bar->maximum());
}

void MainWindow::onProgressUpdate(qreal doneFrac)
{
    // Scaled to thousandths, e.g. 0.4567 becomes 456.
    m_progressValue = int(doneFrac * 1000);
    // The end and a step back are shown at once.
    if (m_progressTimer.isActive() && m_progressValue < 1000 && m_progressValue >= m_ui->totalProgressBar->value())
        return;
    m_ui->totalProgressBar->setValue(m_progressValue);
    m_progressTimer.start();
}

void MainWindow::onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading)
{
    m_ui->downloadSizeLabel->setVisible(downloading);
    m_ui->downloadSpeedLabel->setVisible(downloading);
    if (!downloading)
        return;
    const QString small = QStringLiteral("<span style=\"font-size:small;\">");
    // Sizes are in units of 1000 bytes and are truncated, e.g. 1536999 bytes shows as 1536 KB.
    m_ui->downloadSizeLabel->setText(small + tr("%1 KB / %2 KB").arg(downloadDone / 1000).arg(downloadTotal / 1000)
                               + "</span>");
    m_ui->downloadSpeedLabel->setText(small + tr("%1 KB/s").arg(speed / 1000) + "</span>");
}

void MainWindow::onUpdateFinished()
{
    flushLog();
    m_updateFinished = true;
    m_exitCode = ExitFinished;
    // An open changelog holds back the automatic client start. The button is then offered instead,
    // and the user starts the client by pressing it.
    if (m_configuration.m_unattended == 1 && !ChangeLogViewer::m_instance) {
        // onStartButtonClicked sees m_updateFinished set and so emits startClientRequested and
        // closes.
        QTimer::singleShot(1000, Qt::PreciseTimer, this, &MainWindow::onStartButtonClicked);
        return;
    }
    m_ui->startButton->setText(tr("Start Corvane"));
    // Enabled first: a disabled button does not take the focus.
    m_ui->startButton->setEnabled(true);
    m_ui->startButton->setFocus(Qt::OtherFocusReason);
}

void MainWindow::onUpdateCanceled()
{
    flushLog();
    // Set before the closing check, so requestTermination and an accepted close end with 2 after a
    // failed run and 3 otherwise.
    m_exitCode = m_engine->lastRunFailed() ? ExitFailed : ExitCancelled;
    if (m_closeRequested) {
        QCoreApplication::exit(m_exitCode);
        return;
    }
    m_updateFinished = false;
    // Readies the engine for a new run, which the Restart button starts through
    // onStartButtonClicked.
    m_engine->reset();
    m_ui->startButton->setText(tr("Restart"));
    m_ui->startButton->setEnabled(true);
    onAppendText(tr("Update cancelled"));
    m_ui->totalProgressBar->setValue(0);
    showErrorBox(this, tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."));
    // Nobody is there to press "Restart".
    if (m_configuration.m_unattended == 1)
        QCoreApplication::exit(m_exitCode);
}

void MainWindow::onOtherInstanceActivate(QString message)
{
    if (message != QLatin1String("#"))
        return;
    raise();
    activateWindow();
}

void MainWindow::onBannerFound(QByteArray bannerImage, QString clickUrl)
{
    QPixmap pixmap;
    if (!pixmap.loadFromData(bannerImage))
        return;
    const QUrl url(clickUrl);
    // Only the scheme and host are shown, so the tip stays short whatever the path.
    m_ui->banner->setToolTip(tr("Click to open \"%1://%2\"").arg(url.scheme(), url.host()));
    m_ui->banner->setUrl(clickUrl);
    m_ui->banner->setPixmap(pixmap);
}

void MainWindow::onDetailsPressed()
{
    flushLog();
    // The log is scrolled only when shown; the queued connection ensures it is already visible
    // when this runs.
    if (m_ui->outputTextEdit->isVisible())
        m_ui->outputTextEdit->verticalScrollBar()->setValue(m_ui->outputTextEdit->verticalScrollBar()->maximum());
}

void MainWindow::onChangelogButtonClicked()
{
    // The engine's network manager is passed so that the dialog takes over its proxy setting.
    ChangeLogViewer::showRemoteChangeLogDialog(this, QString::number(m_configuration.m_clientVersion),
                                               m_engine->networkManager());
}

void MainWindow::requestTermination()
{
    flushLog();
    if (!m_engine->busy()) {
        QCoreApplication::exit(m_exitCode);
        return;
    }
    // A second request while the cancel is under way does nothing; onUpdateCanceled ends the loop
    // once the rollback is done.
    if (m_closeRequested)
        return;
    m_closeRequested = true;
    m_engine->cancelUpdate();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    flushLog();
    if (!m_engine->busy()) {
        event->accept();
        return;
    }
    // The window stays open while busy: a confirmed abort ends the program through
    // onUpdateCanceled, not through this close.
    event->ignore();
    if (m_closeRequested)
        return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    // Choosing No, or dismissing the box, leaves the update running.
    if (answer == QMessageBox::Yes) {
        m_closeRequested = true;
        m_engine->cancelUpdate();
    }
}
