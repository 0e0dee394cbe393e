// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
// Bytes fetched, wall time and memory of an update by patches against the same
// update by whole files, between two real builds that differ a little: a C++
// program rebuilt with one function changed, a data file with 1 % of its
// 4 KiB blocks changed and a 64 MiB file with one 4 KiB edit. Both updates run
// the engine against nginx on loopback from the same release (made once with
// patches, once with --patch-share 0). Applying the large patch runs in a
// child under a 64 MiB limit of its private memory (RLIMIT_DATA; the mapped
// files do not count).
//
//   bench_patches [RUNS]        (default 3; figures are the median)

#include "config/configuration.h"
#include "config/taskcontext.h"
#include "download/mirrors.h"
#include "download/tomcryptutil.h"
#include "engine/maintaskspecification.h"
#include "fileops/zstdpatch.h"
#include "testlib/nginxmirror.h"
#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

// Release number given to makerelease and to the mirror list, and also used as the installed
// client version in the context.
const int Version = 2;
const qint64 MiB = 1024 * 1024;

// Returns the first three fields of /proc/loadavg, the 1, 5 and 15 minute load averages, or "?" if
// the file cannot be read; they are printed before and after the runs to show how busy the machine
// was.
QString loadAverage()
{
    QFile file("/proc/loadavg");
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(' ', 0, 2) : "?";
}

// Runs a program with its two output channels merged and waits up to ten minutes. Success needs a
// normal exit with code 0; otherwise the collected output is printed to stderr. An empty dir
// leaves the working directory at QProcess's default.
bool run(const QString& program, const QStringList& args, const QString& dir = QString())
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok = p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAll().constData());
    return ok;
}

// A program of many functions; `variant` changes one in the middle.
bool buildProgram(const QString& dir, int variant, const QString& out)
{
    QByteArray source = "#include <cstdio>\n#include <string>\n#include <vector>\n";
    for (int i = 0; i < 300; ++i) {
        // Only function 150 differs between variants: variant 1 gives k = 1001, a loop bound of x
        // + 1001, multiplier 1 and modulus 1004, while variant 2 gives 1002, 2 and 1005, so the
        // two binaries differ a little.
        const int k = i == 150 ? 1000 + variant : i;
        source += "std::string f" + QByteArray::number(i) + "(int x) { std::vector<int> v; for (int i = 0; i < x + "
            + QByteArray::number(k) + "; ++i) v.push_back(i * " + QByteArray::number(k % 7 + 1)
            + "); std::string s; for (int y : v) s += std::to_string(y % " + QByteArray::number(k + 3)
            + "); return s; }\n";
    }
    source += "int main(int argc, char**) { std::size_t n = 0;\n";
    for (int i = 0; i < 300; ++i)
        source += "n += f" + QByteArray::number(i) + "(argc).size();\n";
    source += "std::printf(\"%zu\\n\", n); }\n";
    const QString file = dir + "/prog" + QString::number(variant) + ".cpp";
    // The source is written into dir and compiled with g++ -O2 into out.
    return writeFile(file, source) && run("g++", { "-O2", "-o", out, file });
}

// Replaces every stride-th 4 KiB block, starting at block 0, with noise seeded by the block index,
// and leaves a partial last block alone. For 8 MiB and stride 100 that is blocks 0, 100, ...,
// 2000, which is 21 of 2048 blocks, about 1 %. The data is taken by value, so the caller's copy is
// unchanged.
QByteArray changedBlocks(QByteArray data, int stride, quint32 seed)
{
    for (qsizetype at = 0; at + 4096 <= data.size(); at += qsizetype(4096) * stride)
        data.replace(at, 4096, noise(4096, seed + quint32(at / 4096)));
    return data;
}

bool copyTree(const QString& from, const QString& to)
{
    // The trailing "/." copies the contents, hidden files included, into the existing directory,
    // and -a keeps modes and times.
    return run("cp", { "-a", from + "/.", to });
}

// Sums the fourth space-separated field of every access log line and counts the lines as requests.
qint64 bodyBytes(const NginxMirror& mirror, int* requests)
{
    qint64 sum = 0;
    *requests = 0;
    for (const QString& line : mirror.accessLog()) {
        sum += line.section(' ', 3, 3).toLongLong();
        ++*requests;
    }
    return sum;
}

// One update: wall milliseconds, bytes summed from the access log, and the number of requests.
struct Result
{
    qint64 ms = 0;
    qint64 bytes = 0;
    int requests = 0;
};

// Copies release 1 into a fresh installation, serves mirrorRoot with nginx on address, and runs
// the whole update engine against it until it leaves Running or ten minutes pass. Succeeds only if
// the task finished and the installation then matches release 2, and fills result with the time,
// bytes and requests. The temporary directory is removed on return.
bool updateOnce(const QString& work, const QString& mirrorRoot, const QString& v1, const QString& v2,
                const QString& address, Result* result)
{
    QTemporaryDir dir(work + "/run-XXXXXX");
    const QString install = dir.filePath("install");
    const QString session = dir.filePath("session");
    if (!QDir().mkpath(install) || !QDir().mkpath(session) || !copyTree(v1, install))
        return false;
    NginxMirror mirror(address);
    if (!mirror.start(mirrorRoot)) {
        std::fprintf(stderr, "nginx: %s\n", qPrintable(mirror.errorString()));
        return false;
    }
    // The application root points at the installation only while the task runs and is reset right
    // after it ends, before any early return.
    Configuration::overrideAppRootPathForTesting(install);
    TaskContext context;
    context.installDir = install;
    context.clientType = "client_linux_x86";
    context.clientVersion = Version;
    context.tempDir = session;
    // The journal lives in the state directory inside the installation.
    context.journalDir = install + "/" + Configuration::getStateDirectoryName();
    const QString mirrorsIniPath = dir.filePath("mirrors.ini");
    writeFile(mirrorsIniPath, mirrorsIni({ { "m", mirror.baseUrl() } }));
    Mirrors mirrors(nullptr);
    mirrors.initDefault(mirrorsIniPath, Version);
    QNetworkAccessManager manager;
    MainTaskSpecification task(&manager, &mirrors, context, nullptr, 1.0);
    QElapsedTimer timer;
    timer.start();
    task.execute();
    const bool ended = QTest::qWaitFor([&task]() { return task.state() != TaskState::Running; }, 600000);
    result->ms = timer.elapsed();
    Configuration::overrideAppRootPathForTesting(QString());
    if (!ended || task.state() != TaskState::Finished) {
        std::fprintf(stderr, "the update did not finish\n");
        return false;
    }
    // The installation must be exactly release 2.
    if (!run("diff", { "-r", "-q", "-x", ".corvane_update", v2, install })) {
        return false;
    }
    mirror.stop();
    result->bytes = bodyBytes(mirror, &result->requests);
    return true;
}

// After sorting by time, the middle run is returned whole, so its bytes and requests come from
// that same run; for an even count the upper middle is taken, index 2 of 4.
Result median(QList<Result> results)
{
    std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) { return a.ms < b.ms; });
    return results.at(results.size() / 2);
}

// The child's mode: apply one patch and report the peak resident size.
int applyMode(const QStringList& args)
{
    // Runs in the child: applies the patch args.at(1) to args.at(0), writing args.at(2) with
    // args.at(3) as the size main passes, then prints the VmHWM and RssAnon lines of
    // /proc/self/status, the peak resident size and the anonymous resident memory.
    QString problem;
    if (!ZstdPatch::apply(args.at(0), args.at(1), args.at(2), args.at(3).toLongLong(), &problem)) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM") || line.startsWith("RssAnon"))
            std::printf("%s\n", line.simplified().constData());
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // The child mode is checked before any Qt application is created: argc 6 means the program,
    // --apply and its four arguments.
    if (argc == 6 && QByteArray(argv[1]) == "--apply")
        return applyMode({ argv[2], argv[3], argv[4], argv[5] });
    QCoreApplication app(argc, argv);
    crypt_init();
    // A run count below 1, or one that is not a number, becomes 1.
    const int runs = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 3;
    const QString loadBefore = loadAverage();

    QTemporaryDir work;
    const QString v1 = work.filePath("v1"), v2 = work.filePath("v2");
    QDir().mkpath(v1 + "/bin");
    QDir().mkpath(v2 + "/bin");
    if (!buildProgram(work.path(), 1, v1 + "/bin/client") || !buildProgram(work.path(), 2, v2 + "/bin/client"))
        return 1;
    // Pseudo-random file contents: 8 MiB for the 1 % case and 64 MiB for the single 4 KiB edit at
    // 40 MiB.
    const QByteArray data = noise(int(8 * MiB), 1);
    const QByteArray big = noise(int(64 * MiB), 2);
    QByteArray bigEdited = big;
    bigEdited.replace(40 * MiB, 4096, noise(4096, 3));
    if (!writeFile(v1 + "/data/tables.dat", data) || !writeFile(v2 + "/data/tables.dat", changedBlocks(data, 100, 4))
        || !writeFile(v1 + "/maps/world.map", big) || !writeFile(v2 + "/maps/world.map", bigEdited))
        return 1;

    const QString withPatches = work.filePath("mirror-patches"), wholeOnly = work.filePath("mirror-whole");
    QElapsedTimer makeTimer;
    makeTimer.start();
    QByteArray out, err;
    // --previous v1 lets makerelease build patches from release 1; both mirrors are made from the
    // same release 2.
    const QStringList common = { "--from", v2, "--version", QString::number(Version), "--key",
                                 ReleaseBuilder::demoPrivateKey(), "--previous", v1 };
    // Only this release build is timed, and its output is kept for the report.
    if (ReleaseBuilder::run(common + QStringList{ "--out", withPatches }, &out, &err, 600000) != 0) {
        std::fprintf(stderr, "%s%s", out.constData(), err.constData());
        return 1;
    }
    const qint64 makeMs = makeTimer.elapsed();
    // With --patch-share 0, the release holds whole files only.
    if (ReleaseBuilder::run(common + QStringList{ "--out", wholeOnly, "--patch-share", "0" }, nullptr, &err, 600000) != 0)
        return 1;

    QList<Result> patched, whole;
    // Each run does the whole-file update first and the patch update second, on separate loopback
    // addresses.
    for (int i = 0; i < runs; ++i) {
        Result r;
        if (!updateOnce(work.path(), wholeOnly, v1, v2, "127.0.40.20", &r))
            return 1;
        whole << r;
        if (!updateOnce(work.path(), withPatches, v1, v2, "127.0.40.21", &r))
            return 1;
        patched << r;
    }
    const Result p = median(patched), w = median(whole);

    // Each file's patch against its whole file.
    std::printf("bench_patches, %d runs, load %s before\n", runs, qPrintable(loadBefore));
    std::printf("makerelease with patches: %lld ms\n%s\n", (long long)makeMs, out.constData());
    // Each patch sits below one extra directory under the .patches directory; dropping that
    // component and the last four characters gives the file's path in the release, whose whole
    // form lies under 2/linux.
    QDirIterator it(withPatches + "/2/client_linux_x86.patches", QDir::Files, QDirIterator::Subdirectories);
    QString bigPatch;
    while (it.hasNext()) {
        const QString patch = it.next();
        const QString path = patch.section("/client_linux_x86.patches/", 1).section('/', 1);
        const QString plain = path.chopped(4);
        const qint64 wholeSize = QFileInfo(withPatches + "/2/linux/" + plain).size();
        std::printf("  %-16s patch %10lld of %10lld bytes: %6.2f %%\n", qPrintable(plain),
                    (long long)QFileInfo(patch).size(), (long long)wholeSize,
                    100.0 * double(QFileInfo(patch).size()) / double(wholeSize));
        // The large file's patch is kept for the memory test below.
        if (plain == "maps/world.map")
            bigPatch = patch;
    }
    std::printf("update by whole files: %lld ms, %lld bytes in %d requests\n", (long long)w.ms, (long long)w.bytes,
                w.requests);
    std::printf("update by patches:     %lld ms, %lld bytes in %d requests (%.2f %% of the bytes, %.2f x the time)\n",
                (long long)p.ms, (long long)p.bytes, p.requests, 100.0 * double(p.bytes) / double(w.bytes),
                double(p.ms) / double(w.ms));

    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // prlimit caps the child's data segment at 64 MiB and runs this same program in --apply mode
    // on the 64 MiB file.
    child.start("prlimit", { "--data=" + QString::number(64 * MiB), "--", QCoreApplication::applicationFilePath(),
                             "--apply", v1 + "/maps/world.map", bigPatch, work.filePath("applied"),
                             QString::number(bigEdited.size()) });
    child.waitForFinished(600000);
    // The patch fits only if the child exits with 0 and its output equals the edited file byte for
    // byte.
    const bool fits = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
        && readFile(work.filePath("applied")) == bigEdited;
    std::printf("applying the 64 MiB patch under a 64 MiB data limit: %s\n%s", fits ? "fits" : "FAILED",
                child.readAll().constData());
    std::printf("load %s after\n", qPrintable(loadAverage()));
    return fits ? 0 : 1;
}
