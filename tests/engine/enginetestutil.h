// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

// Helpers of the pipeline tests: files, signing with the openssl command line,
// releases made with the publisher tool, and a snapshot of a directory tree.

#include "testlib/releasebuilder.h"
#include "testlib/testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QtGlobal>

namespace enginetest {

inline QString demoPrivateKey()
{
    return ReleaseBuilder::demoPrivateKey();
}

using ::readFile;
using ::writeFile;

inline bool runProcess(const QString& program, const QStringList& args, QString* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    const bool ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    const QString text = QString::fromLocal8Bit(process.readAll());
    if (output)
        *output = text;
    if (!ok)
        qWarning("%s %s: %s", qPrintable(program), qPrintable(args.join(' ')), qPrintable(text));
    return ok;
}

// Signs file into file + ".sig" with the openssl command line (RSA-PSS,
// SHA-1, salt length 8): an implementation independent of ours.
inline bool signWithOpenssl(const QString& file, const QString& key = demoPrivateKey())
{
    return runProcess("openssl", {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                  "rsa_pss_saltlen:8", "-sign", key, "-out", file + ".sig", file});
}

// A release of the files below from, made by the publisher tool with the demo
// key into mirrorRoot/version.
inline bool makeRelease(const QString& from, const QString& mirrorRoot, int version,
                        const QStringList& extraArgs = {})
{
    QByteArray out, err;
    const int code = ReleaseBuilder::run(QStringList{"--from", from, "--out", mirrorRoot, "--version",
                                                     QString::number(version), "--key", demoPrivateKey()}
                                             + extraArgs,
                                         &out, &err);
    if (code != 0)
        qWarning("makerelease: %s%s", out.constData(), err.constData());
    return code == 0;
}

struct FileState
{
    QByteArray content;
    QFileDevice::Permissions permissions;
    bool operator==(const FileState& other) const
    {
        return content == other.content && permissions == other.permissions;
    }
};

// Every file and directory below root by relative path; directories have an
// empty content and a "/" at the end of their path.
inline QMap<QString, FileState> snapshot(const QString& root)
{
    QMap<QString, FileState> result;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString rel = QDir(root).relativeFilePath(path);
        if (info.isDir())
            rel += '/';
        result.insert(rel, FileState{info.isDir() ? QByteArray() : readFile(path), info.permissions()});
    }
    return result;
}

// The relative paths of the differing entries, for a readable failure.
inline QStringList differences(const QMap<QString, FileState>& a, const QMap<QString, FileState>& b)
{
    QStringList out;
    for (auto it = a.begin(); it != a.end(); ++it) {
        if (!b.contains(it.key()))
            out << "missing " + it.key();
        else if (!(b.value(it.key()) == it.value()))
            out << "differs " + it.key();
    }
    for (auto it = b.begin(); it != b.end(); ++it) {
        if (!a.contains(it.key()))
            out << "extra " + it.key();
    }
    return out;
}

inline bool hasSessionRecord(const QString& updateIni)
{
    QSettings settings(updateIni, QSettings::IniFormat);
    return settings.childGroups().contains("current");
}

} // namespace enginetest
