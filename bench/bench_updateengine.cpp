// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// A whole engine run (no window) from nginx on loopback into an empty
// installation, against the same work done by standard tools in the same run:
// curl fetching every file of the release from the one mirror, md5sum -c over
// them and cp -r into place. The release (one 256 MiB file and 2,000 files of
// 4 KiB by default) is made with makerelease below the benchmark's own
// temporary directory, which is removed afterwards.
//
// Usage: bench_updateengine [small-files [big-megabytes [rounds]]]
#include "benchsupport.h"
#include "config/configuration.h"
#include "engine/updateengine.h"
#include "testlib/nginxmirror.h"
#include "testlib/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

const char* const kMirrorAddress = "127.0.6.1";
const int kVersion = 1;

// Milliseconds from the start of initialize() to the first line of each step.
struct Phases
{
    qint64 lists = -1;     // "Compiling download and replace list"
    qint64 downloads = -1; // "Downloading files"
    qint64 replace = -1;   // "Starting file updates"
    qint64 remove = -1;    // "Starting deleting files"
    qint64 cleanup = -1;   // "Remove temporary files..."
    qint64 end = -1;       // "Update successfully finished"
};

bool runEngine(const QString& install, qint64& elapsed, Phases& phases)
{
    // A fresh, empty installation holding only the updater's settings.
    QDir(install).removeRecursively();
    QDir().mkpath(install);
    QFile::copy(install + ".update.ini", install + "/update.ini");
    QFile::copy(install + ".mirrors.ini", install + "/mirrors.ini");

    Configuration configuration;
    configuration.m_clientType = "client_linux_x86";
    configuration.m_clientVersion = kVersion;
    configuration.m_updateChannel = StableChannel;
    UpdateEngine engine(configuration, nullptr);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&engine, &UpdateEngine::updateFinished, &loop, [&]() {
        finished = true;
        loop.quit();
    });
    QObject::connect(&engine, &UpdateEngine::updateCanceled, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    // BENCH_VERBOSE=1 prints the log with milliseconds: where the time goes.
    QObject::connect(&engine, &UpdateEngine::message, &loop, [&timer, &phases](const QString& m) {
        const QList<QPair<const char*, qint64*>> marks{{"Compiling download and replace list", &phases.lists},
                                                       {"Downloading files", &phases.downloads},
                                                       {"Starting file updates", &phases.replace},
                                                       {"Starting deleting files", &phases.remove},
                                                       {"Remove temporary files...", &phases.cleanup},
                                                       {"Update successfully finished", &phases.end}};
        for (const auto& mark : marks) {
            if (m == QLatin1String(mark.first))
                *mark.second = timer.elapsed();
        }
        if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
            std::fprintf(stderr, "%7lld %s\n", timer.elapsed(), qPrintable(m));
    });
    if (!engine.initialize())
        return false;
    engine.startUpdate();
    loop.exec();
    elapsed = timer.nsecsElapsed();
    return finished;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int smallFiles = args.size() > 1 ? args.at(1).toInt() : 2000;
    const qint64 bigMegabytes = args.size() > 2 ? args.at(2).toLongLong() : 256;
    const int rounds = args.size() > 3 ? args.at(3).toInt() : 2;

    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    const QString mirrorRoot = work.filePath("mirror");
    const QString install = work.filePath("install");
    QDir().mkpath(work.filePath("tmp"));
    // Session directories go below the benchmark's directory too.
    qputenv("TMPDIR", work.filePath("tmp").toLocal8Bit());
    Configuration::overrideAppRootPathForTesting(install);

    // Small files spread over 20 directories, and one big file.
    QList<QPair<QString, qint64>> files;
    for (int i = 0; i < smallFiles; ++i)
        files.append({ QString("share/d%1/f%2.dat").arg(i % 20).arg(i), 4096 });
    files.append({ "data/big.bin", qint64(bigMegabytes) * 1024 * 1024 });
    Release release;
    release.version = kVersion;
    if (!makeRelease(work.path(), mirrorRoot, files, release))
        return 1;
    NginxMirror mirror(kMirrorAddress);
    if (!mirror.start(mirrorRoot)) {
        std::fprintf(stderr, "%s\n", qPrintable(mirror.errorString()));
        return 1;
    }
    writeFile(install + ".update.ini", updateIni({}));
    writeFile(install + ".mirrors.ini", mirrorsIni({ { "local", mirror.baseUrl() } }));
    std::printf("release: %d files, %.1f MB, mirror %s\n", int(release.files.size()), release.bytes / 1048576.0,
                qPrintable(mirror.baseUrl()));

    qint64 bestBaseline = -1;
    qint64 bestEngine = -1;
    for (int round = 0; round < rounds; ++round) {
        Baseline baseline;
        qint64 engine = 0;
        Phases p;
        if (!runDownloadBaseline(work.path(), mirror.baseUrl(), release, baseline) || !runEngine(install, engine, p)) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
        std::printf("round %d: curl %.3f s + md5sum -c %.3f s + cp -r %.3f s = %.3f s; engine %.3f s; ratio %.3f\n",
                    round, baseline.curl / 1e9, baseline.md5sum / 1e9, baseline.cp / 1e9, baseline.total() / 1e9,
                    engine / 1e9, double(engine) / double(baseline.total()));
        std::printf("  engine steps: product ini %.3f s, lists %.3f s, downloads and checks %.3f s, "
                    "replacement %.3f s, deletion %.3f s, removing the session directory %.3f s\n",
                    p.lists / 1e3, (p.downloads - p.lists) / 1e3, (p.replace - p.downloads) / 1e3,
                    (p.remove - p.replace) / 1e3, (p.cleanup - p.remove) / 1e3, (p.end - p.cleanup) / 1e3);
        keepBest(bestBaseline, baseline.total());
        keepBest(bestEngine, engine);
    }
    std::printf("best: baseline %.3f s, engine %.3f s, ratio %.3f (goal <= 1.0)\n", bestBaseline / 1e9,
                bestEngine / 1e9, double(bestEngine) / double(bestBaseline));
    Configuration::overrideAppRootPathForTesting(QString());
    return 0;
}
