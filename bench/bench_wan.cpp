// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// The real `update` binary over a slow, distant link: nginx behind a
// userspace forwarder that delays each direction by half the round trip and
// caps the rate (one cap shared by every connection, as a user's access
// link), at 50 ms / 100 Mbit/s and 150 ms / 20 Mbit/s. A release of 1,000
// files of 4 KiB and one 8 MiB file into an empty installation, side by side
// in each round: one archive of the same files fetched in one request by curl,
// `update --nouser` with one mirror and with three (three ports of the
// forwarder, so three connection pools, all on the one link).
//
// Usage: bench_wan [dir]
// Environment: BENCH_ROUNDS (default 5; the table shows medians),
// BENCH_LINKS (default "50:100,150:20", round trip ms : Mbit/s),
// BENCH_MIRROR_SETTINGS (lines added to every mirror's section, e.g.
// "connections=1" to compare), BENCH_HTTP2=1 (nginx speaks plain HTTP/2 only,
// curl and every mirror use it with prior knowledge; the mirror settings
// should then raise "connections"), BENCH_VERBOSE=1 (each run's log, and
// where its time went: before the first file's request, the downloads, after
// the last byte; medians at the end). Each
// round also shows the updater's CPU time: on a loaded machine the run waits
// for a core, which the times include.
#include "benchsupport.h"
#include "testlib/delayforwarder.h"
#include "testlib/nginxmirror.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const char* const kNginxAddress = "127.0.37.10";
const char* const kLinkAddress = "127.0.37.11";
// Nothing listens there: the window's banner lookup stays on loopback.
const char* const kServerAddress = "127.0.37.14";

double median(std::vector<qint64> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2) / 1e9;
}

// Where a run's time went, from its log's times (BENCH_VERBOSE), in ns:
// from its start to the first file's request, the downloads to the last
// byte, and from there to its end. False when the log lacks a mark.
struct Phases
{
    qint64 beforeFirstFile = 0, downloads = 0, afterLastByte = 0;
};

bool readPhases(const QString& logPath, Phases& phases)
{
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    double start = -1, firstFile = -1, lastByte = -1, end = -1;
    bool listing = false;
    while (!log.atEnd()) {
        const QString line = QString::fromUtf8(log.readLine()).trimmed();
        bool ok = false;
        const double at = line.section(' ', 0, 0).toDouble(&ok);
        const QString message = line.section(' ', 1);
        if (!ok)
            continue;
        if (message == "Starting update process")
            start = at;
        else if (message == "Downloading files")
            listing = true;
        else if (listing && message.startsWith("Downloading ") && message.endsWith(" finished"))
            lastByte = at;
        else if (listing && message.startsWith("Downloading ") && firstFile < 0)
            firstFile = at;
        else if (message == "Starting file updates")
            listing = false;
        else if (message == "Update successfully finished")
            end = at;
    }
    if (start < 0 || firstFile < start || lastByte < firstFile || end < lastByte)
        return false;
    phases.beforeFirstFile = qint64((firstFile - start) * 1e9);
    phases.downloads = qint64((lastByte - firstFile) * 1e9);
    phases.afterLastByte = qint64((end - lastByte) * 1e9);
    return true;
}

struct Result
{
    int roundTripMs = 0;
    int mbits = 0;
    std::vector<qint64> archive, one, three, oneSession, threeSession, oneCpu, threeCpu;
    // BENCH_VERBOSE only: one and three mirrors together.
    std::vector<qint64> beforeFirstFile, afterLastByte;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int rounds = qEnvironmentVariableIsSet("BENCH_ROUNDS") ? qEnvironmentVariableIntValue("BENCH_ROUNDS") : 5;
    const QString links = qEnvironmentVariableIsSet("BENCH_LINKS") ? qEnvironmentVariable("BENCH_LINKS")
                                                                    : QString("50:100,150:20");
    QString mirrorSettings = qEnvironmentVariable("BENCH_MIRROR_SETTINGS");
    mirrorSettings.replace("\\n", "\n");
    if (!mirrorSettings.isEmpty() && !mirrorSettings.endsWith('\n'))
        mirrorSettings += '\n';
    QTemporaryDir work(args.size() > 1 ? args.at(1) + "/wan-bench-XXXXXX" : QString());
    if (rounds <= 0 || !work.isValid()) {
        std::fprintf(stderr, "usage: bench_wan [dir] (BENCH_ROUNDS, BENCH_LINKS, BENCH_MIRROR_SETTINGS)\n");
        return 1;
    }
    const QString mirrorRoot = work.filePath("mirror");
    QDir().mkpath(mirrorRoot);
    Release release;
    release.version = 1;
    QList<QPair<QString, qint64>> files;
    for (int i = 0; i < 1000; ++i)
        files.append({QString("share/d%1/f%2.dat").arg(i % 20).arg(i), 4096});
    files.append({"data/big.bin", 8 << 20});
    if (!makeRelease(work.path(), mirrorRoot, files, release))
        return 1;
    // The archive holds the whole release directory (product ini, signature,
    // change log and files); random content, so it is not compressed.
    if (timeProcess("tar", {"-cf", mirrorRoot + "/release.tar", "-C", mirrorRoot, "1"}) < 0)
        return 1;
    const qint64 archiveBytes = QFileInfo(mirrorRoot + "/release.tar").size();
    const bool http2 = qEnvironmentVariableIsSet("BENCH_HTTP2");
    const bool verbose = qEnvironmentVariableIsSet("BENCH_VERBOSE");
    if (http2)
        mirrorSettings += "http2=true\n";
    NginxMirror nginx(kNginxAddress);
    if (http2)
        nginx.enableHttp2();
    if (!nginx.start(mirrorRoot)) {
        std::fprintf(stderr, "%s\n", qPrintable(nginx.errorString()));
        return 1;
    }
    std::printf("release: %lld files, %.1f MiB; archive %.1f MiB; %d rounds; mirror settings \"%s\"; load %s\n",
                qint64(release.files.size()), release.bytes / 1048576.0, archiveBytes / 1048576.0, rounds,
                qPrintable(QString(mirrorSettings).replace('\n', ' ').trimmed()), qPrintable(loadAverage()));
    std::fflush(stdout);

    std::vector<Result> results;
    for (const QString& link : links.split(',', Qt::SkipEmptyParts)) {
        Result result;
        result.roundTripMs = link.section(':', 0, 0).toInt();
        result.mbits = link.section(':', 1, 1).toInt();
        DelayForwarder forwarder(kLinkAddress, result.roundTripMs / 2, qint64(result.mbits) * 1000 * 1000 / 8);
        QStringList mirrors;
        for (int i = 0; i < 3; ++i) {
            const quint16 port = forwarder.addRoute(kNginxAddress, nginx.port());
            mirrors.append(QString("http://%1:%2").arg(kLinkAddress).arg(port));
        }
        if (!forwarder.start() || mirrors.size() != 3) {
            std::fprintf(stderr, "%s\n", qPrintable(forwarder.errorString()));
            return 1;
        }
        const QString install = work.filePath("install");
        for (int round = 0; round < rounds; ++round) {
            QStringList curl{"--silent", "--fail", "--output", work.filePath("release.tar"), mirrors.first() + "/release.tar"};
            if (http2)
                curl.prepend("--http2-prior-knowledge");
            const qint64 archive = timeProcess("curl", curl);
            if (archive < 0)
                return 1;
            QFile::remove(work.filePath("release.tar"));
            result.archive.push_back(archive);
            for (int count : {1, 3}) {
                UpdaterRun run;
                if (!prepareInstallation(install, mirrors.mid(0, count), kServerAddress, mirrorSettings)
                    || !runUpdater(install, work.path(), release.version, run)
                    || !verifyInstallation(install, work.path(), release)) {
                    std::fprintf(stderr, "%d ms, %d Mbit/s, %d mirror(s), round %d failed\n", result.roundTripMs,
                                 result.mbits, count, round);
                    return 1;
                }
                QDir(install).removeRecursively();
                Phases phases;
                if (verbose && readPhases(work.filePath("update.stderr"), phases)) {
                    std::printf("  %d mirror(s): %.3f s before the first file, %.3f s of downloads, %.3f s after "
                                "the last byte\n",
                                count, phases.beforeFirstFile / 1e9, phases.downloads / 1e9,
                                phases.afterLastByte / 1e9);
                    result.beforeFirstFile.push_back(phases.beforeFirstFile);
                    result.afterLastByte.push_back(phases.afterLastByte);
                }
                (count == 1 ? result.one : result.three).push_back(run.netNs());
                (count == 1 ? result.oneSession : result.threeSession).push_back(run.sessionNs);
                (count == 1 ? result.oneCpu : result.threeCpu).push_back(run.cpuNs);
            }
            std::printf("  %d ms / %d Mbit/s, round %d: archive %.2f s; update, one mirror %.2f s (session %.2f s, "
                        "CPU %.2f s), three mirrors %.2f s (session %.2f s, CPU %.2f s); load %s\n",
                        result.roundTripMs, result.mbits, round, archive / 1e9, result.one.back() / 1e9,
                        result.oneSession.back() / 1e9, result.oneCpu.back() / 1e9, result.three.back() / 1e9,
                        result.threeSession.back() / 1e9, result.threeCpu.back() / 1e9, qPrintable(loadAverage()));
            std::fflush(stdout);
        }
        results.push_back(result);
    }

    std::printf("\nMedians of %d rounds. \"update\": from the updater's start to its exit less the unattended flow's\n"
                "fixed 3 s of delays (exact to about 0.15 s); \"session\": the run alone, from the creation to the\n"
                "removal of its session directory. Load after: %s\n\n",
                rounds, qPrintable(loadAverage()));
    std::printf("| link | link's limit s | archive (curl, one request) s | update, one mirror s | ratio | goal | "
                "session s | update, three mirrors s | ratio | goal | session s |\n");
    std::printf("|---|---:|---:|---:|---:|---|---:|---:|---:|---|---:|\n");
    for (const Result& r : results) {
        const double limit = archiveBytes * 8.0 / (r.mbits * 1e6) + r.roundTripMs / 1000.0;
        const double archive = median(r.archive);
        const double one = median(r.one) / archive;
        const double three = median(r.three) / archive;
        std::printf("| %d ms / %d Mbit/s | %.2f | %.2f | %.2f | %.2f | <= 1.5%s | %.2f | %.2f | %.2f | <= 1.2%s | %.2f |\n",
                    r.roundTripMs, r.mbits, limit, archive, median(r.one), one, one <= 1.5 ? "" : " (missed)",
                    median(r.oneSession), median(r.three), three, three <= 1.2 ? "" : " (missed)",
                    median(r.threeSession));
    }
    // The updater's own work: on a loaded machine it waits for a core, and
    // the wait shows in the times above, not here.
    std::printf("\nThe updater's CPU time (user and system), medians:");
    for (const Result& r : results)
        std::printf(" %d ms / %d Mbit/s: one mirror %.2f s, three mirrors %.2f s;", r.roundTripMs, r.mbits,
                    median(r.oneCpu), median(r.threeCpu));
    std::printf("\n");
    for (const Result& r : results) {
        if (!r.beforeFirstFile.empty())
            std::printf("%d ms / %d Mbit/s, medians of every run: %.3f s before the first file, %.3f s after the "
                        "last byte\n",
                        r.roundTripMs, r.mbits, median(r.beforeFirstFile), median(r.afterLastByte));
    }
    return 0;
}
