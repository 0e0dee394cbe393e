// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// Peak memory of the two inputs a hostile mirror controls without limit, in
// the same run:
//  - a transfer of unknown size whose chunked body never ends (loopback test
//    server), against the bytes it let through before the ceiling;
//  - the signature check of a 1 GiB product ini with a 1 GiB ".sig", against
//    reading that ".sig" whole, as the check once did.
//
//   bench_hostilememory [size in MiB of the two files, default 1024] [directory]
//
// The files are sparse, so they cost no disk space. Peak resident memory is
// read from /proc/self/status (VmHWM) and reset before each part through
// /proc/self/clear_refs.
#include "config/randomgenerator.h"
#include "download/checksignaturetaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/mirrors.h"
#include "download/tomcryptutil.h"
#include "testlib/testfiles.h"
#include "testlib/testhttpserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

namespace {
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

bool sparseFile(const QString& path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

QString ratio(qint64 a, qint64 b)
{
    return QString::number(b > 0 ? double(a) / double(b) : 0, 'g', 3);
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mib = args.size() > 1 ? args.at(1).toLongLong() : 1024;
    QTemporaryDir dir(args.size() > 2 ? args.at(2) + QStringLiteral("/hostilebench-XXXXXX") : QString());
    QTextStream out(stdout);
    if (mib <= 0 || !dir.isValid()) {
        out << "usage: bench_hostilememory [MiB] [directory]\n";
        return 2;
    }
    crypt_init();

    // Part 1: the endless body.
    TestHttpServer server;
    if (!server.listen(QHostAddress(QStringLiteral("127.0.0.250")))) {
        out << "cannot listen on 127.0.0.250\n";
        return 1;
    }
    server.setRoute(QStringLiteral("/m/1/product.ini"), TestHttpServer::Route::endless());
    if (!writeFile(dir.filePath(QStringLiteral("mirrors.ini")), mirrorsIni({ { "m", server.url(QStringLiteral("/m")) } }, 1)))
        return 1;
    QNetworkAccessManager manager;
    Mirrors pool(nullptr);
    pool.initDefault(dir.filePath(QStringLiteral("mirrors.ini")), 1);
    RandomGenerator::seed(1);
    DownloadTaskSpecification transfer(&manager, &pool, QStringLiteral("product.ini"),
                                       dir.filePath(QStringLiteral("product.ini")), -1, nullptr, 1.0);
    resetPeak();
    const qint64 beforeTransfer = statusKiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    transfer.execute();
    // The mirror is retired at its second failure, so two bodies are cut off.
    if (!QTest::qWaitFor([&transfer]() { return transfer.state() != TaskState::Running; }, 600000)) {
        out << "the transfer did not end\n";
        return 1;
    }
    const qint64 transferMs = timer.elapsed();
    const qint64 transferPeak = statusKiB("VmHWM:") - beforeTransfer;
    const int attempts = server.totalRequests();
    const qint64 sentKiB = server.endlessBytesSent() / 1024 / qMax(1, attempts);

    // Part 2: the huge signature.
    const QString product = dir.filePath(QStringLiteral("client_linux_x86.ini"));
    if (!sparseFile(product, mib * 1024 * 1024) || !sparseFile(product + QStringLiteral(".sig"), mib * 1024 * 1024)) {
        out << "cannot create the files in " << dir.path() << "\n";
        return 1;
    }
    resetPeak();
    const qint64 beforeCheck = statusKiB("VmRSS:");
    timer.restart();
    const bool accepted = CheckSigFunc(product, QString()).run();
    const qint64 checkMs = timer.elapsed();
    const qint64 checkPeak = statusKiB("VmHWM:") - beforeCheck;

    // A ".sig" of the right size: the 1 GiB file itself is hashed, streamed.
    const QString streamedProduct = dir.filePath(QStringLiteral("streamed.ini"));
    if (!sparseFile(streamedProduct, mib * 1024 * 1024) || !sparseFile(streamedProduct + QStringLiteral(".sig"), 128)) {
        out << "cannot create the files in " << dir.path() << "\n";
        return 1;
    }
    resetPeak();
    const qint64 beforeStreamed = statusKiB("VmRSS:");
    timer.restart();
    const bool streamedAccepted = CheckSigFunc(streamedProduct, QString()).run();
    const qint64 streamedMs = timer.elapsed();
    const qint64 streamedPeak = statusKiB("VmHWM:") - beforeStreamed;

    resetPeak();
    const qint64 beforeWhole = statusKiB("VmRSS:");
    qint64 wholeBytes = 0;
    {
        QFile sig(product + QStringLiteral(".sig"));
        if (sig.open(QIODevice::ReadOnly))
            wholeBytes = sig.readAll().size();
    }
    const qint64 wholePeak = statusKiB("VmHWM:") - beforeWhole;

    out << "endless body: transfer " << (transfer.state() == TaskState::ErrorCanceled ? "gave up" : "DID NOT GIVE UP")
        << " after " << attempts << " attempts, " << sentKiB << " KiB sent per attempt (ceiling " << DownloadTaskSpecification::MaxUnknownSize / 1024
        << " KiB, " << transferMs << " ms)\n";
    out << "  peak growth:              " << transferPeak << " KiB\n";
    out << "  peak growth / sent per attempt: " << ratio(transferPeak, sentKiB) << "\n";
    out << "huge signature: " << mib * 1024 << " KiB file and .sig, verdict "
        << (accepted ? "ACCEPTED" : "refused") << " (" << checkMs << " ms)\n";
    out << "  peak growth, check:       " << checkPeak << " KiB\n";
    out << "  peak growth, whole read:  " << wholePeak << " KiB (" << wholeBytes / 1024 << " KiB read)\n";
    out << "  check / whole read:       " << ratio(checkPeak, wholePeak) << "\n";
    out << "signature-sized .sig: " << mib * 1024 << " KiB file hashed, verdict "
        << (streamedAccepted ? "ACCEPTED" : "refused") << " (" << streamedMs << " ms)\n";
    out << "  peak growth, check:       " << streamedPeak << " KiB\n";
    out << "  check / whole read:       " << ratio(streamedPeak, wholePeak) << "\n";
    return transfer.state() == TaskState::ErrorCanceled && !accepted && !streamedAccepted ? 0 : 1;
}
