// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// One release to make with the makerelease tool.
struct ReleaseSpec
{
    int version = 100;
    // Relative path -> content; directories are made as needed.
    QMap<QString, QByteArray> files;
    // --compress globs (fnmatch on the relative path, "*" crosses "/").
    QStringList compress;
    // --delete paths.
    QStringList deletes;
    QString type = QStringLiteral("client_linux_x86");
    QString section = QStringLiteral("linux");
    // Published as changelog_client.txt unless empty.
    QByteArray changelog;
    // Private key PEM file; empty: the demo key, which the test build compiles in.
    QString keyPath;
    // Earlier versions, made before into the same workDir, whose files get
    // patches to this one (through --previous, given only the files this
    // version still ships, so that no deletion is added).
    QList<int> patchesFrom;
};

// Makes signed releases for tests through the makerelease executable, so
// tests use exactly the trees a publisher would serve.
//
//   QTemporaryDir work;
//   ReleaseSpec spec;
//   spec.version = 102;
//   spec.files = { { "bin/app", "new" }, { "lib/libx.so", bigData } };
//   spec.compress = { "lib/*" };
//   const QString mirror = ReleaseBuilder::make(work.path(), spec);
//   // mirror/102/client_linux_x86.ini(.sig), mirror/102/linux/bin/app, ...
//   // serve `mirror` as a mirror's base URL.
class ReleaseBuilder
{
public:
    // Lays spec.files out in workDir/source-<version> and runs makerelease
    // into workDir/mirror (replacing an existing release of that version).
    // Returns workDir/mirror, or an empty string with makerelease's
    // message in *error.
    static QString make(const QString& workDir, const ReleaseSpec& spec, QString* error = nullptr);

    // Writes files (relative path -> content) below dir. False on any failure.
    static bool writeTree(const QString& dir, const QMap<QString, QByteArray>& files);

    // Runs makerelease with args; the exit code, or -1 when it did not run to
    // its end in time. Its standard output and error go to out and err.
    static int run(const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr,
                   int timeoutMs = 120000);

    // The demo key pair: private PEM (PKCS#8) and public PKCS#1 DER.
    static QString demoPrivateKey();
    static QString demoPublicKeyDer();
};
