// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "app/updaterwindow.h"

#include "app/processtools.h"
#include "app/singleinstancechecker.h"
#include "config/configuration.h"
#include "engine/updateengine.h"
#include "network/bannerdownload.h"
#include "network/updatechecker.h"
#include "ui/mainwindow.h"

#include <QPointer>

std::unique_ptr<MainWindow> buildUpdaterWindow(Configuration& configuration)
{
    UpdateEngine* engine = new UpdateEngine(configuration, nullptr);
    std::unique_ptr<MainWindow> window(new MainWindow(configuration, engine));

    // Parented to the window: it listens from here until the window is destroyed, which is why
    // main builds the window before reading the command line.
    SingleInstanceChecker* guard = new SingleInstanceChecker(window.get());
    QObject::connect(guard, &SingleInstanceChecker::otherInstanceActivate, window.get(),
                     &MainWindow::onOtherInstanceActivate);
    // With the window as context, the connection ends when the window is destroyed.
    QObject::connect(window.get(), &MainWindow::startClientRequested, window.get(), &ProcessTools::startCvxClient);

    // The configuration may outlive the window; a query then has nobody to ask.
    const QPointer<MainWindow> asker(window.get());
    configuration.setVersionQuery(
        [asker](const QString& host, QList<QPair<QString, QString> >* versions, QString* news) {
            // Returns false once the window is gone, since nobody can answer the retry question.
            const auto askRetry = [asker](const QString& failure) { return asker && asker->askRetryQuery(failure); };
            return UpdateChecker::query(host, askRetry, versions, news);
        });

    BannerDownload* banner = new BannerDownload(window.get());
    QObject::connect(banner, &BannerDownload::bannerFound, window.get(), &MainWindow::onBannerFound);
    // Downloads through the engine's network manager, so the engine must exist first; the banner
    // object is deleted with the window.
    banner->start(engine->networkManager());
    return window;
}
