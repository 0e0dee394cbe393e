// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// The real `update` executable, copied into a temporary installation and run
// unattended (offscreen) against three nginx mirrors on loopback, against
// standard tools doing the same work in the same run:
//   - one big file (1 GiB), 5,000 files of 4 KiB, and a quarter of the big
//     file with 2,000 files of 4 KiB, each into an empty installation, against
//     curl fetching the same files from one mirror + md5sum -c + cp -r;
//   - an up-to-date installation of 2,000 files / about 500 MB, against
//     md5sum -c over the same files;
// with the updater's peak resident memory (wait4's ru_maxrss), and the fixed
// cost of a run (an up-to-date installation of one small file). Each round also
// shows the updater's CPU time (user and system): steadier than its wall time
// on a machine that other work loads.
// BENCH_VERBOSE=1 prints each run's log with seconds since the updater's start.
// BENCH_MIRROR_SETTINGS adds lines to every mirror's section (e.g.
// "connections=1"); BENCH_TLS=1 makes the mirrors https with a test CA (the
// updater's "cafile", curl's --cacert), where both agree on HTTP/2 by ALPN;
// BENCH_CURL adds arguments to curl's (e.g. "--http1.1"); BENCH_AWAKE=1 keeps
// every CPU from halting (see AwakeCpus).
// The unattended flow waits 2000 ms before the start and 1000 ms before it
// starts the client; both are subtracted from the updater's time.
//
// Usage: bench_update [rounds [big-MiB [dir [cases]]]]
//        (defaults 2 1024, the system temp dir, "fixed,big,small,mixed,uptodate")
#include "benchsupport.h"
#include "testlib/nginxmirror.h"
#include "testlib/testca.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const char* const kMirrorAddresses[] = {"127.0.6.11", "127.0.6.12", "127.0.6.13"};
// Nothing listens there: the window's banner lookup stays on loopback.
const char* const kServerAddress = "127.0.6.14";

// From the environment, for every run of the benchmark.
QString g_mirrorSettings;
QStringList g_curlArgs;

struct Row
{
    QString name;
    QString baseline;
    qint64 baselineNs = -1;
    qint64 updaterNs = -1;
    qint64 sessionNs = -1;
    qint64 maxRssKiB = 0;
    double goal = 1.0;
};

// Update of an empty installation to the release, side by side with curl +
// md5sum -c + cp -r, for the given number of rounds.
bool benchDownload(const QString& work, const QStringList& mirrors, const Release& release, int rounds, Row& row)
{
    const QString install = work + "/install";
    for (int round = 0; round < rounds; ++round) {
        Baseline base;
        UpdaterRun run;
        if (!runDownloadBaseline(work, mirrors.first(), release, base, g_curlArgs)
            || !prepareInstallation(install, mirrors, kServerAddress, g_mirrorSettings)
            || !runUpdater(install, work, release.version, run) || !verifyInstallation(install, work, release)) {
            std::fprintf(stderr, "%s: round %d failed\n", qPrintable(row.name), round);
            return false;
        }
        QDir(install).removeRecursively();
        std::printf("  %s, round %d: curl %.3f s + md5sum -c %.3f s + cp -r %.3f s = %.3f s; update %.3f s "
                    "(%.3f s - 3 s fixed delays), ratio %.3f; session %.3f s; CPU %.3f s; peak RSS %.1f MiB, load %s\n",
                    qPrintable(row.name), round, base.curl / 1e9, base.md5sum / 1e9, base.cp / 1e9,
                    base.total() / 1e9, run.netNs() / 1e9, run.wallNs / 1e9, double(run.netNs()) / base.total(),
                    run.sessionNs / 1e9, run.cpuNs / 1e9, run.maxRssKiB / 1024.0, qPrintable(loadAverage()));
        std::fflush(stdout);
        keepBest(row.baselineNs, base.total());
        keepBest(row.updaterNs, run.netNs());
        keepBest(row.sessionNs, run.sessionNs);
        row.maxRssKiB = std::max(row.maxRssKiB, run.maxRssKiB);
    }
    return true;
}

// An installation already holding the release: the run only compares, side by
// side with md5sum -c over the same files.
bool benchUpToDate(const QString& work, const QStringList& mirrors, const QString& mirrorRoot, const Release& release,
                   int rounds, Row& row)
{
    const QString install = work + "/install";
    for (int round = 0; round < rounds; ++round) {
        if (!prepareInstallation(install, mirrors, kServerAddress, g_mirrorSettings)
            || timeProcess("cp", {"-r", "-T", QString("%1/%2/linux").arg(mirrorRoot).arg(release.version), install})
                   < 0
            || !writeSums(work + "/md5sums", release))
            return false;
        const qint64 md5 = timeProcess("md5sum", {"--check", "--quiet", work + "/md5sums"}, install);
        UpdaterRun run;
        if (md5 < 0 || !runUpdater(install, work, release.version, run)
            || !verifyInstallation(install, work, release)) {
            std::fprintf(stderr, "%s: round %d failed\n", qPrintable(row.name), round);
            return false;
        }
        QDir(install).removeRecursively();
        std::printf("  %s, round %d: md5sum -c %.3f s; update %.3f s (%.3f s - 3 s fixed delays), ratio %.3f; "
                    "session %.3f s; peak RSS %.1f MiB, load %s\n",
                    qPrintable(row.name), round, md5 / 1e9, run.netNs() / 1e9, run.wallNs / 1e9,
                    double(run.netNs()) / md5, run.sessionNs / 1e9, run.maxRssKiB / 1024.0, qPrintable(loadAverage()));
        std::fflush(stdout);
        keepBest(row.baselineNs, md5);
        keepBest(row.updaterNs, run.netNs());
        keepBest(row.sessionNs, run.sessionNs);
        row.maxRssKiB = std::max(row.maxRssKiB, run.maxRssKiB);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int rounds = args.size() > 1 ? args.at(1).toInt() : 2;
    const qint64 bigMiB = args.size() > 2 ? args.at(2).toLongLong() : 1024;
    QTemporaryDir work(args.size() > 3 ? args.at(3) + "/update-bench-XXXXXX" : QString());
    if (rounds <= 0 || bigMiB <= 0 || !work.isValid()) {
        std::fprintf(stderr, "usage: bench_update [rounds [big-MiB [dir [fixed,big,small,mixed,uptodate]]]]\n");
        return 1;
    }
    // At the big case's peak: the release on the mirror, the installed copy
    // and the session directory's copy (the baseline's copies are gone by then).
    const qint64 bigBytes = bigMiB * 1024 * 1024;
    const qint64 needed = 3 * bigBytes + (600LL << 20);
    const qint64 available = QStorageInfo(work.path()).bytesAvailable();
    if (available < needed) {
        std::fprintf(stderr, "%s has %lld MiB free, the benchmark needs %lld MiB\n", qPrintable(work.path()),
                     available >> 20, needed >> 20);
        return 1;
    }
    g_mirrorSettings = qEnvironmentVariable("BENCH_MIRROR_SETTINGS").replace("\\n", "\n");
    if (!g_mirrorSettings.isEmpty() && !g_mirrorSettings.endsWith('\n'))
        g_mirrorSettings += '\n';
    g_curlArgs = qEnvironmentVariable("BENCH_CURL").split(' ', Qt::SkipEmptyParts);
    const bool tls = qEnvironmentVariableIsSet("BENCH_TLS");
    std::unique_ptr<TestCa> ca;
    if (tls) {
        ca = std::make_unique<TestCa>();
        if (!ca->isValid()) {
            std::fprintf(stderr, "%s\n", qPrintable(ca->errorString()));
            return 1;
        }
        g_mirrorSettings += QString::fromUtf8(ca->cafileSetting());
        g_curlArgs += {"--cacert", ca->caCertificate()};
    }
    const QString mirrorRoot = work.filePath("mirror");
    QDir().mkpath(mirrorRoot);
    std::vector<std::unique_ptr<NginxMirror>> servers;
    QStringList mirrors;
    for (const char* address : kMirrorAddresses) {
        servers.push_back(std::make_unique<NginxMirror>(address));
        if (tls && !servers.back()->enableTls(*ca, address)) {
            std::fprintf(stderr, "%s\n", qPrintable(ca->errorString()));
            return 1;
        }
        if (!servers.back()->start(mirrorRoot)) {
            std::fprintf(stderr, "%s\n", qPrintable(servers.back()->errorString()));
            return 1;
        }
        mirrors.append(servers.back()->baseUrl());
    }
    const bool awake = qEnvironmentVariableIsSet("BENCH_AWAKE");
    std::printf("work directory %s (%s), %d rounds, mirror settings \"%s\", curl arguments \"%s\", %s, load %s\n",
                qPrintable(work.path()), QStorageInfo(work.path()).fileSystemType().constData(), rounds,
                qPrintable(QString(g_mirrorSettings).replace('\n', ' ').trimmed()), qPrintable(g_curlArgs.join(' ')),
                awake ? "CPUs kept awake" : "idle CPUs may halt", qPrintable(loadAverage()));
    std::unique_ptr<AwakeCpus> spinners;
    if (awake)
        spinners = std::make_unique<AwakeCpus>();
    std::fflush(stdout);

    const QStringList cases = (args.size() > 4 ? args.at(4) : QString("fixed,big,small,mixed,uptodate")).split(',');
    QList<Row> rows;
    if (cases.contains("fixed")) {
        // What every run costs besides its files: start-up, window, session, tear-down.
        Release release;
        release.version = 4;
        Row row{"fixed cost: up to date, one file of 4 KiB", "md5sum -c"};
        row.goal = 0;
        if (!makeRelease(work.path(), mirrorRoot, {{"one.dat", 4096}}, release)
            || !benchUpToDate(work.path(), mirrors, mirrorRoot, release, rounds, row))
            return 1;
        QDir(QString("%1/%2").arg(mirrorRoot).arg(release.version)).removeRecursively();
        rows.append(row);
    }
    // A release into an empty installation, against the tools; false ends the benchmark.
    const auto downloadCase = [&](int version, const QString& name, double goal,
                                  const QList<QPair<QString, qint64>>& files) {
        Release release;
        release.version = version;
        Row row{name, "curl + md5sum -c + cp -r"};
        row.goal = goal;
        if (!makeRelease(work.path(), mirrorRoot, files, release)
            || !benchDownload(work.path(), mirrors, release, rounds, row))
            return false;
        QDir(QString("%1/%2").arg(mirrorRoot).arg(release.version)).removeRecursively();
        rows.append(row);
        return true;
    };
    const auto smallFiles = [](int count, int dirs) {
        QList<QPair<QString, qint64>> files;
        for (int i = 0; i < count; ++i)
            files.append({QString("share/d%1/f%2.dat").arg(i % dirs).arg(i), 4096});
        return files;
    };
    if (cases.contains("big")
        && !downloadCase(1, QString("one file of %1 MiB").arg(bigMiB), 1.0, {{"data/big.bin", bigBytes}}))
        return 1;
    if (cases.contains("small") && !downloadCase(2, "5,000 files of 4 KiB", 1.5, smallFiles(5000, 50)))
        return 1;
    // A typical release: one large file among many small ones.
    if (cases.contains("mixed")
        && !downloadCase(5, QString("one file of %1 MiB + 2,000 files of 4 KiB").arg(bigMiB / 4), 1.0,
                         QList<QPair<QString, qint64>>{{"data/large.bin", bigBytes / 4}} + smallFiles(2000, 40)))
        return 1;
    if (cases.contains("uptodate")) {
        Release release;
        release.version = 3;
        Row row{"up to date, 2,000 files", "md5sum -c"};
        row.goal = 0.8;
        // Sizes spread from 0.5 to 1.5 times the mean: 500 MB in all.
        QList<QPair<QString, qint64>> files;
        QRandomGenerator rng(3);
        const qint64 mean = 500LL * 1000 * 1000 / 2000;
        for (int i = 0; i < 2000; ++i)
            files.append({QString("lib/d%1/f%2.bin").arg(i % 40).arg(i), mean / 2 + qint64(rng.bounded(int(mean)))});
        if (!makeRelease(work.path(), mirrorRoot, files, release))
            return 1;
        row.name = QString("up to date, 2,000 files / %1 MB").arg(release.bytes / 1000000);
        if (!benchUpToDate(work.path(), mirrors, mirrorRoot, release, rounds, row))
            return 1;
        rows.append(row);
    }

    std::printf("\nBest round of each side. \"update\": from the updater's start to its exit, less the unattended\n"
                "flow's fixed delays (2000 ms before the start, 1000 ms before the client start; Qt's coarse timers\n"
                "may fire up to 5%% early or late, so this is exact to about 0.15 s). \"session\": the run alone, from\n"
                "the creation to the removal of its session directory (seen by inotify), exact. Load after: %s\n\n",
                qPrintable(loadAverage()));
    std::printf("| case | baseline | baseline s | update s | ratio | goal | session s | ratio | peak RSS MiB |\n");
    std::printf("|---|---|---:|---:|---:|---|---:|---:|---:|\n");
    for (const Row& row : rows) {
        const double ratio = double(row.updaterNs) / row.baselineNs;
        const QString goal = row.goal <= 0 ? QString("-")
                                           : QString("<= %1%2").arg(row.goal, 0, 'f', 1).arg(ratio <= row.goal ? "" : " (missed)");
        const char* memoryGoal = row.maxRssKiB < 64 * 1024 ? " (goal < 64)" : " (goal < 64, missed)";
        std::printf("| %s | %s | %.2f | %.2f | %s | %s | %.2f | %s | %.1f%s |\n", qPrintable(row.name),
                    qPrintable(row.baseline), row.baselineNs / 1e9, row.updaterNs / 1e9,
                    row.goal <= 0 ? "-" : qPrintable(QString::number(ratio, 'f', 2)), qPrintable(goal),
                    row.sessionNs / 1e9,
                    row.goal <= 0 ? "-" : qPrintable(QString::number(double(row.sessionNs) / row.baselineNs, 'f', 2)),
                    row.maxRssKiB / 1024.0, memoryGoal);
    }
    return 0;
}
