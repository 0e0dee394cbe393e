// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

// What the whole-run benchmarks share: releases made by makerelease from
// generated files, the baseline of standard tools doing the same work, timing,
// and the real `update` binary in a temporary installation (a timed unattended
// run, fork to exit and the session directory's life through inotify, and the
// check of the result).

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <vector>

struct rusage;

// The unattended flow waits 2000 ms before the start and 1000 ms before it
// starts the client.
const qint64 kFixedDelaysNs = 3000LL * 1000 * 1000;

QString loadAverage();
// User and system time of a getrusage() or wait4() result, in nanoseconds.
qint64 cpuTimeNs(const struct rusage& usage);

// While alive, a spinning process of the lowest priority per CPU, so that no
// CPU of the machine halts. On a virtual machine, waking a halted CPU takes
// far longer than on real hardware: a program that hands each small request
// to another process and waits for the answer (curl to nginx) waits for that
// on every request, here up to 0.4 ms. The spinners yield to other work, but
// may still slow it where two CPUs share a core; both sides of a comparison
// run with them.
class AwakeCpus
{
public:
    AwakeCpus();
    ~AwakeCpus();
    AwakeCpus(const AwakeCpus&) = delete;
    AwakeCpus& operator=(const AwakeCpus&) = delete;

private:
    std::vector<qint64> m_pids;
};

// The smaller of best and value; a negative best means none yet.
template<typename T>
void keepBest(qint64& best, T value)
{
    best = best < 0 ? qint64(value) : std::min(best, qint64(value));
}

struct Release
{
    int version = 0;
    // Path relative to the version directory on the mirror, and its MD5.
    QList<QPair<QString, QByteArray>> files;
    qint64 bytes = 0;
};

// Files of the given sizes below source, noise seeded from the version; written in
// pieces, so no big buffer lives in this process.
bool generate(const QString& source, const QList<QPair<QString, qint64>>& files, Release& release);
bool makeRelease(const QString& work, const QString& mirrorRoot, const QList<QPair<QString, qint64>>& files,
                 Release& release);
// Nanoseconds the program took, -1 when it failed.
qint64 timeProcess(const QString& program, const QStringList& args, const QString& workDir = QString());
// md5sum -c's input for the release's files, relative to the "linux" level.
bool writeSums(const QString& path, const Release& release);

// The same work done by standard tools: curl fetches the product ini, its
// signature and every file from one mirror, md5sum -c checks them, cp -r
// copies them into place.
struct Baseline
{
    qint64 curl = 0;
    qint64 md5sum = 0;
    qint64 cp = 0;
    qint64 total() const { return curl + md5sum + cp; }
};
// curlArgs go to curl besides the benchmark's own, e.g. {"--cacert", FILE}.
bool runDownloadBaseline(const QString& work, const QString& baseUrl, const Release& release, Baseline& out,
                         const QStringList& curlArgs = QStringList());
// A temporary installation with a copy of the updater, its settings naming
// the mirrors (each section gets mirrorSettings, lines ending in "\n"), and a
// client start script that leaves a mark.
bool prepareInstallation(const QString& install, const QStringList& mirrors, const char* serverAddress,
                         const QString& mirrorSettings = QString());

struct UpdaterRun
{
    qint64 wallNs = 0;  // fork to exit
    // The session directory's life: from the run's start (after the 2000 ms
    // delay) to its successful end, exact whatever the timers' slack.
    qint64 sessionNs = -1;
    qint64 maxRssKiB = 0;
    // User and system time of the updater: its own share of the run.
    qint64 cpuNs = 0;
    int exitCode = -1;
    qint64 netNs() const { return wallNs - kFixedDelaysNs; }
};

// fork/exec and wait4: the end is the process's exit, and ru_maxrss its peak.
// BENCH_VERBOSE=1 prints the run's log, BENCH_PERF=FILE records it with perf,
// BENCH_WRAP="/ABSOLUTE/PROGRAM ARGS..." runs it under that program, and
// BENCH_UPDATE=FILE copies that build of the updater instead of the one built here.
bool runUpdater(const QString& install, const QString& work, int version, UpdaterRun& run);
// After the run (untimed): every file of the release in place and correct,
// the client started.
bool verifyInstallation(const QString& install, const QString& work, const Release& release);
