// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "app/singleinstancechecker.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int ConnectTimeoutMs = 1000;
const int WriteTimeoutMs = 1000;
// Only decides whether somebody still serves the name; a live updater accepts
// at once because the kernel queues the connection.
const int ProbeTimeoutMs = 200;

bool someoneListens(const QString& name)
{
    QLocalSocket probe;
    probe.connectToServer(name, QIODevice::ReadWrite);
    const bool live = probe.waitForConnected(ProbeTimeoutMs);
    probe.abort();
    return live;
}

// A directory no other user can enter or plant anything in.
bool isPrivateDirectory(const QString& path)
{
    struct stat st;
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Both ends of a hand-over belong to one user; the directory alone would
// not say so for a socket reached through a link or a descriptor passed on.
bool peerIsThisUser(const QLocalSocket& socket)
{
    ucred credentials;
    socklen_t size = sizeof(credentials);
    return socket.socketDescriptor() >= 0
        && ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0
        && credentials.uid == ::geteuid();
}

} // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject* parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
    , m_socket(nullptr)
{
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    const QString name = getLocalServerName();
    if (name.isEmpty())
        return;
    if (!m_server->listen(name)
        && m_server->serverError() == QAbstractSocket::AddressInUseError
        && !someoneListens(name)) {
        // The entry of an updater that ended abnormally would otherwise switch
        // the guard off for good.
        QLocalServer::removeServer(name);
        m_server->listen(name);
    }
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    m_server->close();
    if (m_socket)
        m_socket->close();
}

QString SingleInstanceChecker::getLocalServerName()
{
    const QString directory = socketDirectory();
    if (directory.isEmpty())
        return QString();
    return directory + "/" + serverNameFor(QCoreApplication::applicationFilePath(), QDir::homePath());
}

QString SingleInstanceChecker::socketDirectory()
{
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (runtime.startsWith('/') && isPrivateDirectory(runtime))
        return runtime;
    // Not the shared temporary directory itself: anyone may create names there.
    const QString own = QDir::tempPath() + "/corvane-update-" + QString::number(::geteuid());
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return isPrivateDirectory(own) ? own : QString();
}

QString SingleInstanceChecker::serverNameFor(const QString& executablePath, const QString& homePath)
{
    QString text = executablePath.toLower() + homePath;
    text.remove('/');
    text.remove(':');
    const QByteArray bytes = text.toUtf8();
    const quint16 sum = qChecksum(QByteArrayView(bytes));
    return QStringLiteral("CVXClientUpdate") + QString::number(sum, 16);
}

bool SingleInstanceChecker::checkExistingInstance(const QString& message)
{
    const QString name = getLocalServerName();
    if (name.isEmpty())
        return false;
    std::unique_ptr<QLocalSocket> socket(new QLocalSocket());
    socket->connectToServer(name, QIODevice::ReadWrite);
    if (!socket->waitForConnected(ConnectTimeoutMs) || !peerIsThisUser(*socket))
        return false;
    const QByteArray bytes = message.toLatin1();
    if (socket->write(bytes) <= 0)
        return false;
    const bool flushed = socket->bytesToWrite() == 0 || socket->waitForBytesWritten(WriteTimeoutMs);
    socket->disconnectFromServer();
    return flushed;
}

bool SingleInstanceChecker::isListening() const
{
    return m_server->isListening();
}

void SingleInstanceChecker::onNewConnection()
{
    if (m_socket) {
        delete m_socket;
        m_socket = nullptr;
    }
    m_socket = m_server->nextPendingConnection();
    if (m_socket && !peerIsThisUser(*m_socket)) {
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    if (m_socket)
        connect(m_socket, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_socket)
        return;
    QByteArray bytes = m_socket->readAll();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    const QString message = QString::fromLatin1(bytes);
    // Detach first: a slot connected to the signal may delete or replace things.
    QLocalSocket* socket = m_socket;
    m_socket = nullptr;
    emit otherInstanceActivate(message);
    socket->deleteLater();
}
