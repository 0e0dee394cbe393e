// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "fuzzsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstdlib>

namespace {

// Drops every message except a fatal one, which is printed and then aborts, so libFuzzer records
// it as a crash.
void quietHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "fatal: %s\n", qPrintable(text));
        std::abort();
    }
}

} // namespace

void fuzzInitApplication(int* argc, char*** argv)
{
    // A second call returns early, because a process holds only one application object.
    if (QCoreApplication::instance())
        return;
    // The handler is installed before the application is built, so messages from its construction
    // are dropped too.
    qInstallMessageHandler(quietHandler);
    // Lives until the process ends; libFuzzer never returns from its loop.
    static QCoreApplication app(*argc, *argv);
}

QByteArray fuzzBytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

bool fuzzSplit(const uint8_t* data, size_t size, QByteArray& first, QByteArray& second)
{
    if (size < 2)
        return false;
    // The length is little-endian: bytes 0x05 0x01 give 5 + 256 = 261.
    const size_t wanted = data[0] | (size_t(data[1]) << 8);
    const QByteArray rest = fuzzBytes(data + 2, size - 2);
    // left() stops at what remains. With 10 input bytes and a length of 261, first gets the 8
    // bytes after the prefix and second is empty.
    first = rest.left(static_cast<qsizetype>(wanted));
    second = rest.mid(first.size());
    return true;
}

int fuzzBindUdp(const char* address, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bound {};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &bound.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) {
        std::fprintf(stderr, "fuzz: cannot bind UDP %s:%u\n", address, unsigned(port));
        std::abort();
    }
    return fd;
}

void fuzzWriteFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    // A short write counts as failure, just like a failed open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        std::fprintf(stderr, "fuzz: cannot write %s\n", qPrintable(path));
        std::abort();
    }
}

void fuzzCheck(bool condition, const char* what)
{
    if (condition)
        return;
    // Aborting makes libFuzzer save the input, and the broken property's text is printed on
    // stderr.
    std::fprintf(stderr, "fuzz: property broken: %s\n", what);
    std::abort();
}
