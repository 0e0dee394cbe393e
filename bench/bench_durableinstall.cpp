// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// What it costs to make the replacement survive a power cut: the replace list
// installs 5,000 files of 4 KiB over an installation of the same files, once
// with the batched syncs (one syncfs for the staged files and one fdatasync of
// the journal before the renames, one fsync per directory and of the
// journal's end mark after) and once with syncing switched off. The runs
// alternate and the median of each is compared; the goal is at most 1.3.
//
//   bench_durableinstall [files [rounds [dir]]]
//
// dir must be on a real disk (the default is the current directory); on a
// tmpfs the syncs cost nothing.
#include "config/configuration.h"
#include "config/taskcontext.h"
#include "fileops/filereplacelisttaskspecification.h"
#include "release/filespecifications.h"
#include "tasks/disksync.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>

#include <unistd.h>

namespace {

int g_files = 5000;
int g_rounds = 3;
QString g_dir = QDir::currentPath();

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Milliseconds the replace list takes for one fresh installation.
qint64 installOnce(bool durable)
{
    QTemporaryDir work(g_dir + "/bench_durableinstall-XXXXXX");
    const QString install = work.path() + "/install";
    const QString session = work.path() + "/session";
    QList<FileReplaceSpecification> entries;
    for (int i = 0; i < g_files; ++i) {
        // 50 files per directory, like a client's plug-in and data folders.
        const QString name = QString("d%1/file%2.dat").arg(i / 50).arg(i);
        QDir().mkpath(QFileInfo(install + "/" + name).path());
        QDir().mkpath(QFileInfo(session + "/" + name).path());
        QByteArray content(4096, char('a' + i % 26));
        writeFile(install + "/" + name, content);
        content[0] = 'N';
        writeFile(session + "/" + name, content);
        FileReplaceSpecification e;
        e.dir = "client";
        e.fileName = name;
        entries << e;
    }
    // What the preparation wrote must not be billed to the run's syncs.
    ::sync();

    Configuration::overrideAppRootPathForTesting(install);
    TaskContext context;
    context.installDir = install;
    context.tempDir = session;
    context.journalDir = Configuration::getStateDirectory();
    DiskSync::setEnabled(durable);
    QList<QString> deleteList;
    FileReplaceListTaskSpecification list(&entries, &deleteList, context, nullptr, 1.0);
    QElapsedTimer timer;
    timer.start();
    list.execute();
    while (list.state() == TaskState::Running || list.state() == TaskState::Idle)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const qint64 elapsed = timer.elapsed();
    DiskSync::setEnabled(true);
    Configuration::overrideAppRootPathForTesting(QString());
    if (list.state() != TaskState::Finished)
        qFatal("the replace list did not finish");
    return elapsed;
}

qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() > 1)
        g_files = args.at(1).toInt();
    if (args.size() > 2)
        g_rounds = args.at(2).toInt();
    if (args.size() > 3)
        g_dir = args.at(3);

    QList<qint64> durable;
    QList<qint64> plain;
    for (int round = 0; round < g_rounds; ++round) {
        plain << installOnce(false);
        durable << installOnce(true);
        qInfo("round %d: %lld ms without syncs, %lld ms with batched syncs", round + 1, plain.last(),
              durable.last());
    }
    const double ratio = double(median(durable)) / double(qMax<qint64>(1, median(plain)));
    qInfo("%d files of 4 KiB in %s: median %lld ms with batched syncs, %lld ms without: ratio %.2f (goal <= 1.30)",
          g_files, qPrintable(g_dir), median(durable), median(plain), ratio);
    return 0;
}
