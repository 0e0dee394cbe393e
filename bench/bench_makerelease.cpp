// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// makerelease against the plain tools doing the same work, in the same run,
// as ratios (best of the rounds for each side, the sides alternating):
//   1. a release of many files, uncompressed, against md5sum + cp -r over them;
//   2. one large file, compressed, against gzip -6 + md5sum (of the file and of
//      its compressed form, the two sums the product ini carries), with the
//      tool's peak resident memory.
//
// Usage: bench_makerelease [files [total-MB [big-MiB [rounds [directory]]]]]
//        (defaults 2000 500 1024 2, the system temp dir)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

// The process environment, handed unchanged to each spawned child so that it finds tools on PATH.
extern char** environ;

namespace {

// Outcome of one command or a sequence of them: ok only on success, wall seconds, and peak
// resident memory in KiB.
struct RunResult
{
    bool ok = false;
    double seconds = 0;
    qint64 peakKiB = 0;
};

// One child process, its wall time and peak resident memory.
RunResult runChild(const QStringList& args)
{
    // The byte arrays own the argument strings and must outlive the spawn, since argv only points
    // into them.
    std::vector<QByteArray> bytes;
    for (const QString& arg : args)
        bytes.push_back(arg.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    RunResult result;
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to /dev/null so that printing cannot slow the timing;
    // standard error is inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawnp looks argv[0] up on PATH; on failure the result stays not ok with zero time.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    int status = 0;
    struct rusage usage {};
    // wait4 returns the resource usage of this child alone, so ru_maxrss is its own peak resident
    // size, which Linux reports in KiB.
    if (wait4(pid, &status, 0, &usage) != pid)
        return result;
    result.seconds = timer.nsecsElapsed() / 1e9;
    result.peakKiB = usage.ru_maxrss;
    // Success needs a normal exit with status 0; a child killed by a signal is not ok.
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// Runs the commands one after another, and a failed command does not stop the later ones: the
// seconds add up, the peak is the largest of any command, and ok holds only if every command
// succeeded. An empty list gives ok with zero time.
RunResult runAll(const QList<QStringList>& commands)
{
    RunResult total;
    total.ok = true;
    for (const QStringList& command : commands) {
        const RunResult one = runChild(command);
        total.ok = total.ok && one.ok;
        total.seconds += one.seconds;
        total.peakKiB = std::max(total.peakKiB, one.peakKiB);
    }
    return total;
}

// Text-like data of about 3:1 compressibility, like binaries and resources.
void fillCompressible(QByteArray& block, QRandomGenerator& rng)
{
    static const char* const words[] = { "mirror", "release", "update", "client", "signed", "product",
                                         "symbol", "section", "\n", " " };
    // The cursor runs over the whole block; a word at the end is cut off where the block ends.
    int i = 0;
    while (i < block.size()) {
        const quint32 x = rng.generate();
        // x % 10 picks one of the ten entries.
        const char* w = words[x % 10];
        for (; *w && i < block.size(); ++w)
            block[i++] = *w;
        // After about one word in four, chosen by the bits of x above the lowest eight, four
        // random bytes follow, but only when they fit entirely in the block.
        if ((x >> 8) % 4 == 0 && i + 4 <= block.size()) {
            const quint32 y = rng.generate();
            memcpy(block.data() + i, &y, 4);
            i += 4;
        }
    }
}

// Writes size bytes in 1 MiB blocks refilled each time, the last one partial: 2.5 MiB gives writes
// of 1, 1 and 0.5 MiB. Fails if the file cannot be opened or a write is short.
bool writeRandom(const QString& path, qint64 size, QRandomGenerator& rng, bool compressible)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        const int n = int(std::min<qint64>(left, block.size()));
        if (compressible)
            fillCompressible(block, rng);
        else
            rng.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        if (file.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int files = args.value(1, "2000").toInt();
    const qint64 totalMB = args.value(2, "500").toLongLong();
    const qint64 bigMiB = args.value(3, "1024").toLongLong();
    // At least one round is run, so the best results below are always set.
    const int rounds = std::max(1, args.value(4, "2").toInt());
    QTemporaryDir dir(args.size() > 5 ? args.at(5) + "/makerelease-bench-XXXXXX" : QString());
    QTextStream out(stdout);
    if (files <= 0 || totalMB <= 0 || bigMiB <= 0 || !dir.isValid()) {
        out << "usage: bench_makerelease [files [total-MB [big-MiB [rounds [directory]]]]]\n";
        return 2;
    }
    // The tool's path and the source directory come from preprocessor definitions given at build
    // time.
    const QString tool = QStringLiteral(MAKERELEASE_EXE);
    const QString key = QStringLiteral(UPDATER_SOURCE_DIR "/demo/keys/release-private.pem");
    // A fixed seed makes the generated content the same from one run to the next.
    QRandomGenerator rng(7);

    // 1. Many files: sizes spread around the mean, incompressible content.
    const QString tree = dir.filePath("tree");
    QStringList paths;
    {
        // This part counts in decimal megabytes, while the large file of part 2 is sized in MiB.
        const qint64 total = totalMB * 1000 * 1000;
        std::vector<qint64> sizes(files);
        double weightSum = 0;
        std::vector<double> weights(files);
        for (int i = 0; i < files; ++i)
            weightSum += weights[i] = 0.05 + rng.generateDouble() * rng.generateDouble() * 4;
        for (int i = 0; i < files; ++i) {
            sizes[i] = qint64(total * weights[i] / weightSum);
            const QString path = tree + QStringLiteral("/d%1/s%2/file%3.bin").arg(i % 20).arg(i % 7).arg(i);
            QDir().mkpath(QFileInfo(path).path());
            if (!writeRandom(path, sizes[i], rng, false)) {
                out << "cannot write " << path << "\n";
                return 1;
            }
            paths << path;
        }
    }
    RunResult bestBase, bestTool;
    for (int round = 0; round < rounds; ++round) {
        const QString copy = dir.filePath(QStringLiteral("copy%1").arg(round));
        // The baseline hashes every file with md5sum and then copies the tree, with the two times
        // added; each round copies to a fresh directory that is removed right after, so disk use
        // does not grow.
        const RunResult base = runAll({ QStringList{ "md5sum" } + paths, { "cp", "-r", tree, copy } });
        QDir(copy).removeRecursively();
        const QString mirror = dir.filePath(QStringLiteral("mirror%1").arg(round));
        // makerelease does both jobs in one run, hashing and writing a mirror, uncompressed here.
        const RunResult mine = runAll({ { tool, "--from", tree, "--out", mirror, "--version", "1", "--key", key } });
        QDir(mirror).removeRecursively();
        if (!base.ok || !mine.ok) {
            out << "a run failed\n";
            return 1;
        }
        // The fastest round keeps its whole result, so the peak reported for part 1 is that of the
        // fastest tool run, not the maximum.
        if (round == 0 || base.seconds < bestBase.seconds)
            bestBase = base;
        if (round == 0 || mine.seconds < bestTool.seconds)
            bestTool = mine;
    }
    // The tree is deleted before part 2 so that the large file does not add to its disk use.
    QDir(tree).removeRecursively();
    out << "cores: " << QThread::idealThreadCount() << ", rounds: " << rounds << " (best of each)\n";
    out << files << " files, " << totalMB << " MB, uncompressed:\n";
    out << "  md5sum + cp -r:      " << QString::number(bestBase.seconds, 'f', 2) << " s\n";
    out << "  makerelease:         " << QString::number(bestTool.seconds, 'f', 2) << " s, peak "
        << bestTool.peakKiB / 1024 << " MiB\n";
    out << "  ratio:               " << QString::number(bestTool.seconds / bestBase.seconds, 'f', 2)
        << " (goal <= 1.2)\n";
    out.flush();

    // 2. One large compressible file.
    const QString bigTree = dir.filePath("big");
    const QString big = bigTree + "/client.bin";
    QDir().mkpath(bigTree);
    if (!writeRandom(big, bigMiB << 20, rng, true)) {
        out << "cannot write " << big << "\n";
        return 1;
    }
    const QString gz = dir.filePath("client.bin.gz");
    for (int round = 0; round < rounds; ++round) {
        // The shell runs gzip so that its output can be redirected; the extra "sh" fills $0, so $1
        // is the file and $2 the .gz. md5sum then hashes both, matching the two sums the tool
        // produces.
        const RunResult base = runAll({ { "sh", "-c", "gzip -6 -c \"$1\" > \"$2\"", "sh", big, gz },
                                        { "md5sum", big, gz } });
        QFile::remove(gz);
        const QString mirror = dir.filePath(QStringLiteral("bigmirror%1").arg(round));
        const RunResult mine = runAll({ { tool, "--from", bigTree, "--out", mirror, "--version", "1", "--key", key,
                                          "--compress", "*" } });
        QDir(mirror).removeRecursively();
        if (!base.ok || !mine.ok) {
            out << "a run failed\n";
            return 1;
        }
        // Part 1's best values are replaced in round 0, so they never mix into part 2.
        if (round == 0 || base.seconds < bestBase.seconds)
            bestBase = base;
        if (round == 0 || mine.seconds < bestTool.seconds)
            bestTool = mine;
        // Unlike part 1, the peak reported here is the largest over all rounds, not only the
        // fastest round's.
        bestTool.peakKiB = std::max(bestTool.peakKiB, mine.peakKiB);
    }
    out << "one " << bigMiB << " MiB file, compressed:\n";
    out << "  gzip -6 + md5sum:    " << QString::number(bestBase.seconds, 'f', 2) << " s\n";
    out << "  makerelease:         " << QString::number(bestTool.seconds, 'f', 2) << " s, peak "
        << bestTool.peakKiB / 1024 << " MiB (goal < 64)\n";
    // A ratio above 1 means makerelease took longer than the plain tools.
    out << "  ratio:               " << QString::number(bestTool.seconds / bestBase.seconds, 'f', 2)
        << " (goal <= 1.1)\n";
    return 0;
}
