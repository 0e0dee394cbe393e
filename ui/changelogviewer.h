// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;
class QTextEdit;
class QTimer;

// The change log of the target version, fetched over HTTP from the mirrors one
// source at a time (each tried at most once, in random order, 2000 ms each).
// At most one dialog exists; it deletes itself when closed. GUI thread only.
class ChangeLogViewer : public QDialog
{
    Q_OBJECT
public:
    enum { RequestTimeoutMs = 2000, DefaultWidth = 617, DefaultHeight = 500 };
    // The change log is unsigned: more than this is cut off while reading.
    static constexpr qint64 MaxBytes = qint64(4) * 1024 * 1024;

    // Opens the dialog (and starts fetching), or brings the open one forward.
    // The change log goes through the proxy of network, the program's one
    // proxy setting, on connections of its own, so that it never waits behind
    // the run's transfers for one to the same host. A null network (no usable
    // proxy setting) fetches nothing.
    static void showRemoteChangeLogDialog(QWidget* parent, const QString& version, QNetworkAccessManager* network);

    ChangeLogViewer(QWidget* parent, QNetworkAccessManager* network);
    ~ChangeLogViewer() override;

    // Tries the next source; an empty version keeps the stored one. Does
    // nothing while a request is in flight.
    void requestRemote(QString version);
    // The next base URL to try; empty when none is left.
    QString getRemoteUrl();
    // Takes one base URL at random out of the untried ones; empty when none.
    QString getRandomMirror();
    // Shows the text and sizes the dialog to it.
    void load(const QString& text);

    // The change log's URL below a mirror base URL.
    static QString changeLogUrl(const QString& baseUrl, const QString& version);

    // The open dialog, or null. The window holds back the unattended client
    // start while it is set.
    static ChangeLogViewer* m_instance;

private slots:
    void onReadyRead();
    void onRequestFinished();
    void onRequestTimeout();

private:
    QTextEdit* m_textEdit;
    QNetworkAccessManager* m_network;
    QNetworkReply* m_reply;
    QByteArray m_body;
    QTimer* m_timer;
    QStringList m_sources;
    bool m_sourcesRead;
    QString m_version;
};
