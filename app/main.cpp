// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "app/singleinstancechecker.h"
#include "app/terminationsignals.h"
#include "config/configuration.h"
#include "engine/updateengine.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QLocale>
#include <QString>
#include <QTimer>
#include <QTranslator>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);

    // Backups of files that were in use during the last update.
    const QString root = Configuration::getAppRootPath();
    UpdateEngine::removeOldFiles(root);
    UpdateEngine::removeOldFiles(root + "/imageformats");
    UpdateEngine::removeOldFiles(root + "/accessible");

    if (SingleInstanceChecker::checkExistingInstance("#"))
        return 0;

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
    MainWindow window(configuration);
    window.openRunLog(QCoreApplication::arguments());

    if (!configuration.parseCommandLineOptions())
        return window.recordExit(MainWindow::ExitRefused);

    if (configuration.m_unattended == 1)
        QTimer::singleShot(2000, Qt::PreciseTimer, &window, SLOT(onAutoStartUpdate()));

    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::requested, &window, &MainWindow::requestTermination);

    window.setUIToConfigSpecs();
    window.show();
    window.setNews();
    // Every end sets the window's code: an ordinary close of the window
    // would otherwise pass for success.
    app.exec();
    return window.recordExit(window.exitCode());
}
