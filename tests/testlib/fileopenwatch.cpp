// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/fileopenwatch.h"

#include <QFile>

#include <sys/inotify.h>
#include <unistd.h>

FileOpenWatch::FileOpenWatch(const QString& path)
    : m_path(path)
    , m_fd(-1)
    , m_watch(-1)
    , m_opened(false)
{
    QFile file(path);
    // The file is created or truncated and closed before the watch exists, so this open is not
    // counted.
    if (!file.open(QIODevice::WriteOnly) || file.write("canary\n") != 7)
        return;
    file.close();
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0)
        m_watch = ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN);
}

FileOpenWatch::~FileOpenWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FileOpenWatch::opened()
{
    // Sticky: once an open was seen no more events are read, and an invalid watch reports false.
    if (m_opened || m_fd < 0)
        return m_opened;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        // The descriptor is non-blocking, so an empty queue makes read() fail and ends the loop.
        const ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_OPEN)
                m_opened = true;
            // Each record is a header followed by len bytes of name.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return m_opened;
}
