// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "app/installationlock.h"
#include "app/singleinstancechecker.h"
#include "app/terminationsignals.h"
#include "app/updaterwindow.h"
#include "config/configuration.h"
#include "engine/sessionrecovery.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLocale>
#include <QMessageBox>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QTranslator>

#include <cstdio>

namespace {

// How long a second updater tries to reach the one holding the lock: the
// holder listens once its window is built, a moment after it took the lock.
const int HandOverWindowMs = 2000;
const int HandOverRetryMs = 50;

enum StartOutcome { Run, HandedOver, Refused };

void reportStartFailure(const QString& text, bool unattended)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    // Nobody may be there to answer a box in an unattended run.
    if (!unattended)
        QMessageBox::critical(nullptr, QObject::tr("Error"), text, QMessageBox::Ok);
}

// Takes the installation's lock, or hands over to the updater holding it.
StartOutcome takeLockOrHandOver(InstallationLock& lock, const QString& root, bool unattended)
{
    const QDeadlineTimer deadline(HandOverWindowMs);
    for (;;) {
        switch (lock.tryAcquire(root)) {
        case InstallationLock::Acquired:
            return Run;
        case InstallationLock::Failed:
            reportStartFailure(QObject::tr("The installation in %1 cannot be updated by this user (%2). "
                                           "Start the update as a user who may change the installation.")
                                   .arg(root, lock.errorString()),
                               unattended);
            return Refused;
        case InstallationLock::Held:
            break;
        }
        if (SingleInstanceChecker::checkExistingInstance("#"))
            return HandedOver;
        if (deadline.hasExpired())
            break;
        QThread::msleep(HandOverRetryMs);
    }
    const QString holder = lock.holderPid() > 0 ? QObject::tr("process %1").arg(lock.holderPid())
                                                : QObject::tr("another process");
    reportStartFailure(QObject::tr("Another updater (%1) is updating the installation in %2 and does not answer. "
                                   "Wait until it has ended, or end it, then start the update again.")
                           .arg(holder, root),
                       unattended);
    return Refused;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);

    // Before anything of the installation is read or changed: one updater
    // at a time, for the whole run.
    const QString root = Configuration::getAppRootPath();
    InstallationLock lock;
    const bool unattended = argc >= 2 && QByteArray(argv[1]) == "--nouser";
    switch (takeLockOrHandOver(lock, root, unattended)) {
    case Run:
        break;
    case HandedOver:
        return 0;
    case Refused:
        return 2;
    }

    // Backups of files that were in use during the last update.
    SessionRecovery::removeOldFiles(root);
    SessionRecovery::removeOldFiles(root + "/imageformats");
    SessionRecovery::removeOldFiles(root + "/accessible");

    const QString locale = QLocale::system().name();
    QTranslator updateTranslator;
    (void)updateTranslator.load(root + "/translations/update_" + locale);
    app.installTranslator(&updateTranslator);
    QTranslator qtTranslator;
    (void)qtTranslator.load(root + "/translations/qt_" + locale);
    app.installTranslator(&qtTranslator);

    Configuration configuration;
    // Built before the command line is read: it reports the configuration's
    // fatal errors, and its guard lets a second start hand over meanwhile.
    const std::unique_ptr<MainWindow> window = buildUpdaterWindow(configuration);
    window->openRunLog(QCoreApplication::arguments());

    if (!configuration.parseCommandLineOptions())
        return window->recordExit(MainWindow::ExitRefused);

    if (configuration.m_unattended == 1)
        QTimer::singleShot(2000, Qt::PreciseTimer, window.get(), &MainWindow::onAutoStartUpdate);

    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::requested, window.get(), &MainWindow::requestTermination);

    window->setUIToConfigSpecs();
    window->show();
    window->setNews();
    // Every end sets the window's code: an ordinary close of the window
    // would otherwise pass for success.
    app.exec();
    return window->recordExit(window->exitCode());
}
