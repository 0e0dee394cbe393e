// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "app/terminationsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The handler may only write to a descriptor: the self-pipe wakes the event loop.
int g_pipe[2] = { -1, -1 };
// Handlers are installed for these numbers and reset to the default action for the same numbers on
// destruction.
const int Handled[] = { SIGTERM, SIGINT, SIGHUP };

extern "C" void onTerminationSignal(int number)
{
    // The write below may change errno, and the interrupted code may still be about to read it, so
    // it is saved and restored.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // The write end is non-blocking, so a full buffer makes this write fail and the byte is
    // dropped; the handler never hangs.
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
    , m_notifier(nullptr)
{
    // A second instance returns here without a notifier, so isActive() is false for it and its
    // destructor leaves the first instance's handlers alone.
    if (g_pipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return;
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::onReadable);
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by one of these signals are restarted instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int number : Handled)
        ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    // Defaults come back before the pair is closed, so no handler can write to a closed
    // descriptor; resetting to -1 lets a later instance install again.
    for (int number : Handled)
        ::signal(number, SIG_DFL);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void TerminationSignals::onReadable()
{
    unsigned char byte = 0;
    if (::read(g_pipe[0], &byte, 1) == 1)
        emit requested(byte);
}
