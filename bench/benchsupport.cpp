// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "benchsupport.h"

#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTextStream>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Starts one spinning shell per ideal thread count, each under nice 19, so every core stays busy
// at the lowest priority. Only the pids of spinners that did start are recorded.
AwakeCpus::AwakeCpus()
{
    // Each ends with this process, also when it crashes.
    const QString spin = QString("while kill -0 %1 2>/dev/null; do :; done").arg(::getpid());
    for (int i = 0; i < QThread::idealThreadCount(); ++i) {
        qint64 pid = 0;
        if (QProcess::startDetached("nice", {"-n", "19", "sh", "-c", spin}, QString(), &pid))
            m_pids.push_back(pid);
    }
}

// Sends SIGKILL to each recorded spinner at once, without waiting for this process to end.
AwakeCpus::~AwakeCpus()
{
    for (qint64 pid : m_pids)
        ::kill(pid_t(pid), SIGKILL);
}

// Adds user and system time as whole seconds and microseconds separately, widened to qint64 before
// the multiply. For example, utime 1 s 250000 µs and stime 0 s 500000 µs give 1000000000 + 750000
// × 1000 = 1750000000 ns.
qint64 cpuTimeNs(const struct rusage& usage)
{
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000LL
        + (qint64(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000LL;
}

// Returns the first three space-separated fields of /proc/loadavg, the 1, 5 and 15 minute
// averages, or "?" when the file can't be opened.
QString loadAverage()
{
    QFile file("/proc/loadavg");
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    return QString::fromLatin1(file.readAll()).section(' ', 0, 2);
}

// Seeds start at version << 20 and are incremented before each file, so version 1 uses 1048577,
// 1048578 and so on, one per file. Paths gain a "linux/" prefix in release.files, and bytes are
// added to whatever release.bytes already held. On the first failed write it returns false,
// keeping the entries appended so far.
bool generate(const QString& source, const QList<QPair<QString, qint64>>& files, Release& release)
{
    quint32 seed = quint32(release.version) << 20;
    for (const auto& entry : files) {
        QByteArray md5;
        if (!writeNoise(source + "/" + entry.first, entry.second, ++seed, &md5))
            return false;
        release.files.append({"linux/" + entry.first, md5});
        release.bytes += entry.second;
    }
    return true;
}

// Starts from an empty source tree, signs with the demo key and removes the source again whether
// or not the builder succeeds, so only mirrorRoot keeps the release.
bool makeRelease(const QString& work, const QString& mirrorRoot, const QList<QPair<QString, qint64>>& files,
                 Release& release)
{
    const QString source = work + "/source";
    QDir(source).removeRecursively();
    if (!generate(source, files, release)) {
        std::fprintf(stderr, "could not generate release %d\n", release.version);
        return false;
    }
    QByteArray out, err;
    const int code = ReleaseBuilder::run({"--from", source, "--out", mirrorRoot, "--version",
                                          QString::number(release.version), "--key", ReleaseBuilder::demoPrivateKey()},
                                         &out, &err, 600000);
    QDir(source).removeRecursively();
    if (code != 0) {
        std::fprintf(stderr, "makerelease failed: %s\n", err.constData());
        return false;
    }
    return true;
}

// The timer starts before the launch, so the result includes process start-up. Stdout is discarded
// and stderr kept only for the failure message. Returns -1 when the program doesn't finish,
// crashes or exits with a nonzero code.
qint64 timeProcess(const QString& program, const QStringList& args, const QString& workDir)
{
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, args);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        return -1;
    }
    return timer.nsecsElapsed();
}

// Writes lines in md5sum's check format: hash, two spaces, then the path with "linux/" stripped.
// For example, "linux/share/d0/f0.dat" becomes "share/d0/f0.dat", so the check must run from the
// directory that holds the release's linux tree.
bool writeSums(const QString& path, const Release& release)
{
    QFile sums(path);
    if (!sums.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QTextStream out(&sums);
    for (const auto& file : release.files)
        out << file.second << "  " << file.first.mid(int(strlen("linux/"))) << "\n";
    return true;
}

// Writes one curl config with a url/output pair for the product ini, its signature and every file,
// so a single curl process fetches them all. It then times md5sum inside the fetched linux
// directory and a recursive copy. Each step runs even if an earlier one failed, and the result is
// true only when all three times are non-negative.
bool runDownloadBaseline(const QString& work, const QString& baseUrl, const Release& release, Baseline& out,
                         const QStringList& curlArgs)
{
    const QString fetched = work + "/curl";
    const QString copied = work + "/cp";
    QDir(fetched).removeRecursively();
    QDir(copied).removeRecursively();
    QFile config(work + "/curl.conf");
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate) || !writeSums(work + "/md5sums", release))
        return false;
    QTextStream conf(&config);
    const QString ini = "client_linux_x86.ini";
    QStringList names{ini, ini + ".sig"};
    for (const auto& file : release.files)
        names.append(file.first);
    for (const QString& name : names)
        conf << "url = \"" << baseUrl << "/" << release.version << "/" << name << "\"\noutput = \"" << fetched
             << "/" << name << "\"\n";
    conf.flush();
    config.close();

    out.curl = timeProcess("curl", curlArgs + QStringList{"--silent", "--fail", "--create-dirs", "--config",
                                                          config.fileName()});
    out.md5sum = timeProcess("md5sum", {"--check", "--quiet", work + "/md5sums"}, fetched + "/linux");
    out.cp = timeProcess("cp", {"-r", fetched + "/linux", copied});
    QDir(fetched).removeRecursively();
    QDir(copied).removeRecursively();
    return out.curl >= 0 && out.md5sum >= 0 && out.cp >= 0;
}

// Mirrors are named m1, m2, … in list order, each with the same settings text. The run script
// touches client-started beside itself, which verifyInstallation waits for. The && chain stops at
// the first failed step.
bool prepareInstallation(const QString& install, const QStringList& mirrors, const char* serverAddress,
                         const QString& mirrorSettings)
{
    QDir(install).removeRecursively();
    // Another build's updater under the same harness: a before/after pair.
    const QString exe = qEnvironmentVariableIsSet("BENCH_UPDATE") ? qEnvironmentVariable("BENCH_UPDATE")
                                                                  : QStringLiteral(UPDATE_EXE);
    if (!QDir().mkpath(install) || !QFile::copy(exe, install + "/update"))
        return false;
    QList<MirrorEntry> entries;
    for (int i = 0; i < mirrors.size(); ++i)
        entries.append({ QString("m%1").arg(i + 1), mirrors.at(i), mirrorSettings.toUtf8() });
    const QString script = install + "/cvxclient_runscript.sh";
    return QFile::setPermissions(install + "/update", QFile::permissions(install + "/update") | QFile::ExeOwner)
           && writeFile(install + "/update.ini", updateIni({ { "update/server", serverAddress } }))
           && writeFile(install + "/mirrors.ini", mirrorsIniEntries(entries))
           && writeFile(script, "#!/bin/sh\ntouch \"$(dirname \"$0\")/client-started\"\n")
           && QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
}

// Everything the child needs (env and argv as char* arrays) is built before fork, so the child
// only opens, dup2s, chdirs and execs. envStore and argStore own the bytes that envp and argv
// point into and must outlive execve.
bool runUpdater(const QString& install, const QString& work, int version, UpdaterRun& run)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TMPDIR", work + "/tmp");
    env.insert("HOME", work + "/home");
    // BENCH_VERBOSE=1 prints the run's log with the time since its start in seconds: where the time goes.
    const bool verbose = qEnvironmentVariableIsSet("BENCH_VERBOSE");
    if (verbose) {
        env.insert("QT_LOGGING_RULES", "corvane.update.log.info=true");
        env.insert("QT_MESSAGE_PATTERN", "%{time process} %{message}");
    }
    QDir().mkpath(work + "/tmp");
    QDir().mkpath(work + "/home");
    std::vector<QByteArray> envStore;
    for (const QString& entry : env.toStringList())
        envStore.push_back(entry.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& entry : envStore)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // BENCH_PERF=FILE records the updater's run with perf (times and memory then include perf's share).
    const QByteArray perfFile = qgetenv("BENCH_PERF");
    std::vector<QByteArray> argStore;
    if (!perfFile.isEmpty())
        argStore = {"/usr/bin/perf", "record", "--quiet", "-g", "-o", perfFile, "--"};
    // BENCH_WRAP="PROGRAM ARGS..." runs the updater under another tool, e.g.
    // "/usr/bin/heaptrack -o /tmp/update" (its figures then include the tool's share).
    for (const QByteArray& word : qgetenv("BENCH_WRAP").split(' '))
        if (!word.isEmpty())
            argStore.push_back(word);
    // Final argv order: perf's words if set, then BENCH_WRAP's words, then the updater and its
    // arguments, so argv[0] is whichever program comes first.
    for (const QByteArray& arg : {(install + "/update").toLocal8Bit(), QByteArray("--nouser"),
                                  QByteArray("client_linux_x86"), QByteArray::number(version), QByteArray("#")})
        argStore.push_back(arg);
    std::vector<char*> argv;
    for (QByteArray& arg : argStore)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const QByteArray log = (work + "/update.stderr").toLocal8Bit();

    QElapsedTimer timer;
    timer.start();
    // Started before fork, so wallNs covers fork and exec as well as the run.
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    // The child sends stdout and stderr to the log and runs from "/". Exit codes 126 and 127 mark
    // a failed chdir or execve.
    if (pid == 0) {
        const int fd = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (chdir("/") != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The exit and the session directory's creation and removal are taken
    // as they happen: poll on a pidfd and an inotify watch of TMPDIR.
    const int pidFd = int(syscall(SYS_pidfd_open, pid, 0));
    const int watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const QByteArray tmp = (work + "/tmp").toLocal8Bit();
    if (watchFd >= 0)
        inotify_add_watch(watchFd, tmp.constData(), IN_CREATE | IN_DELETE | IN_ONLYDIR);
    qint64 sessionStart = -1;
    // A run that waits for someone (an error box nobody sees offscreen) is ended.
    const qint64 limitNs = 600LL * 1000 * 1000 * 1000;
    // The 1000 ms poll timeout makes the limit check run at least once a second even when nothing
    // happens.
    for (bool exited = false; !exited && pidFd >= 0;) {
        struct pollfd fds[2] = {{pidFd, POLLIN, 0}, {watchFd, POLLIN, 0}};
        if (poll(fds, watchFd >= 0 ? 2 : 1, 1000) < 0 && errno != EINTR)
            break;
        const qint64 now = timer.nsecsElapsed();
        // After the kill the loop keeps going until the pidfd reports the exit, repeating the kill
        // on every pass.
        if (now > limitNs) {
            std::fprintf(stderr, "update did not end within 600 s, killed\n");
            kill(pid, SIGKILL);
        }
        // The inotify events are still drained in the same pass that sees the exit, so a deletion
        // reported together with the exit is counted.
        exited = fds[0].revents != 0;
        if (watchFd < 0 || !(fds[1].revents & POLLIN))
            continue;
        // Each event is a header followed by len bytes of name. The buffer is aligned for the
        // header, and the cursor advances by both parts.
        alignas(struct inotify_event) char events[4096];
        const ssize_t n = read(watchFd, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
            // Only directories whose names start with the 13-character prefix count. A later
            // creation replaces the start, a deletion seen before any creation is ignored, and
            // each deletion after a creation overwrites sessionNs.
            if (event->len > 0 && (event->mask & IN_ISDIR) && strncmp(event->name, "corvane_temp_", 13) == 0) {
                if (event->mask & IN_CREATE)
                    sessionStart = now;
                else if ((event->mask & IN_DELETE) && sessionStart >= 0)
                    run.sessionNs = now - sessionStart;
            }
            at += qint64(sizeof(struct inotify_event)) + event->len;
        }
    }
    int status = 0;
    struct rusage usage = {};
    // Reaps the child and collects its resource usage in one call.
    const pid_t waited = wait4(pid, &status, 0, &usage);
    run.wallNs = timer.nsecsElapsed();
    if (pidFd >= 0)
        close(pidFd);
    if (watchFd >= 0)
        close(watchFd);
    if (waited != pid)
        return false;
    run.maxRssKiB = usage.ru_maxrss;
    run.cpuNs = cpuTimeNs(usage);
    // -1 when the child ended by a signal, for example after the 600 s kill.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (verbose) {
        QFile err(work + "/update.stderr");
        if (err.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "%s", err.readAll().constData());
    }
    // The run's other fields are already filled when this returns false.
    if (run.exitCode != 0) {
        QFile err(work + "/update.stderr");
        err.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "update ended with %d: %s\n", run.exitCode, err.readAll().constData());
        return false;
    }
    return true;
}

// Waits up to 50 × 100 ms = 5 s for the client start script's marker. It then checks every release
// file with md5sum from the install directory, so files must sit at paths such as
// install/share/d0/f0.dat.
bool verifyInstallation(const QString& install, const QString& work, const Release& release)
{
    for (int i = 0; i < 50 && !QFileInfo::exists(install + "/client-started"); ++i)
        QThread::msleep(100);
    if (!QFileInfo::exists(install + "/client-started")) {
        std::fprintf(stderr, "the client start script did not run\n");
        return false;
    }
    if (!writeSums(work + "/md5sums", release))
        return false;
    QProcess check;
    check.setWorkingDirectory(install);
    check.start("md5sum", {"--check", "--quiet", work + "/md5sums"});
    if (!check.waitForFinished(-1) || check.exitCode() != 0) {
        std::fprintf(stderr, "installation differs from the release: %s\n", check.readAllStandardOutput().constData());
        return false;
    }
    return true;
}
