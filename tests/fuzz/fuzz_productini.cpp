// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// The product ini as the list builder reads it, against a fixed installation
// (the target's own directory) and a fixed session directory. The lists must
// hold together, every path they list must stay inside the installation and
// the session directory, and building them must change no file.

#include "fuzzsupport.h"

#include "config/configuration.h"
#include "config/taskcontext.h"
#include "download/downloadtaskspecification.h"
#include "download/tomcryptutil.h"
#include "engine/makedownloadreplacelisttaskspecification.h"
#include "release/productini.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

namespace {

const char ClientType[] = "client_linux_x86";
// The release the run asks for; the corpus names it in its version keys.
const int ClientVersion = 3;

// Relative path -> content of every fixture file, installation and session.
QMap<QString, QByteArray> g_fixture;

QString sessionDir()
{
    return Configuration::getAppRootPath() + "/session";
}

// The path joined below base with "/", as the tasks do, names something
// strictly inside base.
bool inside(const QString& base, const QString& relativePath)
{
    const QString cleanBase = QDir::cleanPath(base);
    return !relativePath.contains(QChar(0))
        && QDir::cleanPath(base + "/" + relativePath).startsWith(cleanBase + "/");
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void createFixture()
{
    // Sums: readme.txt 9a0364b9e99bb480dd25e1f0284c8555 ("content"),
    // plugins/libx.so 5d41402abc4b2a76b9719d911017c592 ("hello").
    g_fixture.insert("readme.txt", "content");
    g_fixture.insert("plugins/libx.so", "hello");
    g_fixture.insert("old/obsolete.dat", "obsolete");
    g_fixture.insert("session/readme.txt", "content");
    g_fixture.insert("session/plugins/libx.so.gz", "not really gzip");
    const QString root = Configuration::getAppRootPath() + "/";
    for (auto it = g_fixture.cbegin(); it != g_fixture.cend(); ++it) {
        QDir().mkpath(QFileInfo(root + it.key()).path());
        fuzzWriteFile(root + it.key(), it.value());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzInitApplication(argc, argv);
    // As the engine does before any run: an entry with an empty sum is checked
    // by signature.
    crypt_init();
    createFixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TaskContext context;
    context.installDir = Configuration::getAppRootPath();
    context.clientType = QString::fromLatin1(ClientType);
    context.tempDir = sessionDir();
    context.clientVersion = ClientVersion;
    fuzzWriteFile(ProductIni::path(sessionDir(), ClientType), fuzzBytes(data, size));

    QSharedPointer<FileSpecifications> lists(new FileSpecifications);
    lists->deleteList << "stale";
    MakeDownloadReplaceListFunc func(context, lists);
    const bool ok = func.run();

    if (ok) {
        const QString root = Configuration::getAppRootPath();
        for (const FileDownloadSpecification& download : lists->downloadList) {
            fuzzCheck(inside(sessionDir(), download.fileName), "downloads stay inside the session directory");
            bool replaced = false;
            for (const FileReplaceSpecification& replace : lists->replaceList)
                replaced = replaced || (replace.dir == download.dir && replace.fileName == download.fileName);
            fuzzCheck(replaced, "every downloaded file is also installed");
            fuzzCheck(download.size >= 0, "sizes are not negative");
            // Any name is asked for as itself: "#" or "?" must not cut it.
            const QString remote = download.dir + QLatin1Char('/') + download.fileName;
            const QUrl url = DownloadTaskSpecification::fileUrl(QStringLiteral("http://mirror.example/5"), remote);
            fuzzCheck(url.isValid() && !url.hasQuery() && !url.hasFragment(), "the file's URL has a path only");
            if (QString::fromUtf8(remote.toUtf8()) == remote)
                fuzzCheck(url.path() == QLatin1String("/5/") + remote, "the file's URL names the file");
        }
        for (const FileReplaceSpecification& replace : lists->replaceList) {
            fuzzCheck(replace.hasUnzip() == !replace.unzipFileName.isEmpty(), "unzip flag");
            fuzzCheck(replace.size >= 0, "sizes are not negative");
            fuzzCheck(inside(sessionDir(), replace.fileName), "installed files come from the session directory");
            fuzzCheck(inside(root, replace.pureDestFilePath()) && inside(root, replace.oldDestFileName()),
                      "installed files and their backups stay inside the installation");
            const QString old = replace.oldDestFileName();
            fuzzCheck(QFileInfo(old).fileName().startsWith(QLatin1String("_old_")), "backup name");
        }
        fuzzCheck(lists->signedVersion == 0 || lists->signedVersion == ClientVersion,
                  "only the requested version is accepted");
        for (const QString& path : lists->deleteList) {
            fuzzCheck(inside(root, path), "deletions stay inside the installation");
            fuzzCheck(!path.endsWith(QLatin1Char('/')), "deletions name files");
            for (const FileReplaceSpecification& replace : lists->replaceList)
                fuzzCheck(QDir::cleanPath(path) != QDir::cleanPath(replace.pureDestFilePath()),
                          "nothing is installed and deleted by the same release");
            fuzzCheck(path != QLatin1String("stale")
                          && QFileInfo::exists(Configuration::getAppRootPath() + "/" + path),
                      "only installed files are deleted, and the lists start empty");
        }
    }

    const QString root = Configuration::getAppRootPath() + "/";
    for (auto it = g_fixture.cbegin(); it != g_fixture.cend(); ++it)
        fuzzCheck(readAll(root + it.key()) == it.value(), "building the lists changes no file");
    return 0;
}
