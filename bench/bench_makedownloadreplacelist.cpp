// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// Time of the list builder on an up-to-date installation against md5sum over
// the same files, in the same run, as a ratio. The tree (2,000 files, about
// 500 MB) is generated below the benchmark's own directory, which the builder
// takes as the installation, and removed afterwards.
//
// Usage: bench_makedownloadreplacelist [files [total-megabytes [rounds]]]
#include "config/configuration.h"
#include "config/taskcontext.h"
#include "engine/makedownloadreplacelisttaskspecification.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <sys/resource.h>
#include <cstdio>

namespace {

// Every generated file's path, in creation order, and the sum of their sizes, which main prints as
// the tree's size.
struct Tree
{
    QStringList paths;
    qint64 bytes = 0;
};

// Writes pseudo-random files under root/prefix and, into iniPath, one line per file below a [bin]
// section giving its key, hex MD5 and size. The fixed seed 42 makes the tree identical in every
// run. Returns false at the first file that cannot be opened or fully written, leaving what was
// written so far.
bool generate(const QString& root, const QString& prefix, const QString& iniPath, int files, qint64 totalBytes,
              Tree& tree)
{
    QRandomGenerator rng(42);
    QFile ini(iniPath);
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QTextStream out(&ini);
    out << "[bin]\n";
    const qint64 mean = totalBytes / files;
    QByteArray data;
    for (int i = 0; i < files; ++i) {
        // Sizes are spread evenly from 1024 up to 2*mean-1025 bytes and average about mean: with
        // 2,000 files and 500 MiB, mean is 262,144 and sizes range from 1,024 to 523,263 bytes.
        const qint64 size = 1024 + qint64(rng.bounded(quint32(2 * mean - 2048)));
        data.resize(size);
        // Only whole 32-bit words are filled, so the last size % 4 bytes keep whatever the buffer
        // held; the MD5 below hashes the same buffer, so the ini still matches the file on disk.
        rng.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
        // The prefix is the name of the temporary installation directory, so keys are relative to
        // the root and the files land inside that directory; i % 16 and i % 7 spread them over
        // subdirectories, e.g. i = 23 gives prefix/d7/s2/file23.bin.
        const QString key = QString("%1/d%2/s%3/file%4.bin").arg(prefix).arg(i % 16).arg(i % 7).arg(i);
        const QString path = root + "/" + key;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != size)
            return false;
        const QByteArray md5 = QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
        out << key << "=" << md5 << "::" << size << "\n";
        tree.paths.append(path);
        tree.bytes += size;
    }
    return true;
}

// Runs one md5sum over all paths at once, with its output discarded, and returns the wall time in
// nanoseconds including process start, or -1 if it cannot finish or exits non-zero.
qint64 timeMd5sum(const QStringList& paths)
{
    QElapsedTimer timer;
    timer.start();
    QProcess md5sum;
    md5sum.setStandardOutputFile(QProcess::nullDevice());
    md5sum.start("md5sum", paths);
    if (!md5sum.waitForFinished(-1) || md5sum.exitCode() != 0)
        return -1;
    return timer.nsecsElapsed();
}

// User and system time of this process so far, in nanoseconds.
qint64 cpuTime()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds of user and system time are summed separately, then scaled to
    // nanoseconds; RUSAGE_SELF counts every thread of the process, so work on worker threads is
    // included.
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000LL
        + (qint64(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000LL;
}

// Runs the list builder once to completion in a local event loop that is left on finished or
// canceled. Returns the wall time, sets cpu to the process CPU time spent meanwhile, and sets
// upToDate only if the task finished with both the replace and download lists empty.
qint64 timeBuilder(const TaskContext& context, bool& upToDate, qint64& cpu)
{
    const qint64 cpuBefore = cpuTime();
    FileSpecifications specs;
    MakeDownloadReplaceListTaskSpecification task(context, specs, nullptr, 1.0);
    QEventLoop loop;
    QObject::connect(&task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(&task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    task.execute();
    loop.exec();
    const qint64 elapsed = timer.nsecsElapsed();
    cpu = cpuTime() - cpuBefore;
    upToDate = task.state() == TaskState::Finished && specs.replaceList.isEmpty() && specs.downloadList.isEmpty();
    return elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int files = args.size() > 1 ? args.at(1).toInt() : 2000;
    const qint64 megabytes = args.size() > 2 ? args.at(2).toLongLong() : 500;
    const int rounds = args.size() > 3 ? args.at(3).toInt() : 3;

    // The tree must lie below the application root because that root is the installation the
    // builder scans; the QTemporaryDir removes it on exit.
    QTemporaryDir install(Configuration::getAppRootPath() + "/bench-tree-XXXXXX");
    QTemporaryDir temp;
    if (!install.isValid() || !temp.isValid())
        return 1;
    TaskContext context;
    context.installDir = Configuration::getAppRootPath();
    context.tempDir = temp.path();
    context.clientType = "client_bench";

    Tree tree;
    if (!generate(Configuration::getAppRootPath(), QFileInfo(install.path()).fileName(),
                  temp.path() + "/client_bench.ini", files, megabytes * 1024 * 1024, tree)) {
        std::fprintf(stderr, "could not generate the tree\n");
        return 1;
    }
    std::printf("tree: %d files, %.1f MB\n", int(tree.paths.size()), tree.bytes / 1048576.0);

    // Both read from the page cache: warm it once before timing either.
    timeMd5sum(tree.paths);

    // -1 marks that no round has been measured yet.
    qint64 bestMd5sum = -1;
    qint64 bestBuilder = -1;
    for (int round = 0; round < rounds; ++round) {
        const qint64 m = timeMd5sum(tree.paths);
        bool upToDate = false;
        qint64 cpu = 0;
        const qint64 b = timeBuilder(context, upToDate, cpu);
        // A round counts only if md5sum succeeded and the builder found nothing to fetch or
        // replace; otherwise the two timings would not cover the same work.
        if (m < 0 || !upToDate) {
            std::fprintf(stderr, "round %d failed (md5sum %lld, up to date %d)\n", round, qlonglong(m), upToDate);
            return 1;
        }
        // CPU time above the wall time shows the hashing ran on several cores.
        std::printf("round %d: md5sum %.3f s, list builder %.3f s (cpu %.3f s), ratio %.3f\n", round, m / 1e9,
                    b / 1e9, cpu / 1e9, double(b) / double(m));
        bestMd5sum = bestMd5sum < 0 ? m : std::min(bestMd5sum, m);
        bestBuilder = bestBuilder < 0 ? b : std::min(bestBuilder, b);
    }
    // The ratio of the best rounds is builder time over md5sum time, so a value below 1 means the
    // builder was faster.
    std::printf("best: md5sum %.3f s, list builder %.3f s, ratio %.3f (goal <= 0.75)\n", bestMd5sum / 1e9,
                bestBuilder / 1e9, double(bestBuilder) / double(bestMd5sum));
    return 0;
}
