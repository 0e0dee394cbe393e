// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

// An installation directory and a download directory for replacement tests,
// and replace entries whose downloads are written into the latter.

#include "testlib/testfiles.h"

#include "config/configuration.h"
#include "config/taskcontext.h"
#include "engine/makedownloadreplacelisttaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

class ReplaceFixture
{
public:
    // installRoot: where the installation lives (a fresh directory if empty).
    explicit ReplaceFixture(const QString& installRoot = QString())
        : m_install(installRoot.isEmpty() ? m_installDir.path() : installRoot)
    {
        Configuration::overrideAppRootPathForTesting(m_install);
        context.installDir = m_install;
        context.tempDir = m_downloadDir.path();
        // Out of the installation, whose contents the tests compare.
        context.journalDir = m_downloadDir.path();
    }
    ~ReplaceFixture() { Configuration::overrideAppRootPathForTesting(QString()); }

    QString install() const { return m_install; }
    QString downloads() const { return m_downloadDir.path(); }

    // An entry installed as name from content; compressed entries are stored
    // gzipped as name + ".gz". md5 is the installed file's sum unless given.
    FileReplaceSpecification entry(const QString& name, const QByteArray& content, bool compressed,
                                   const QString& md5 = QString())
    {
        FileReplaceSpecification e;
        e.dir = "client";
        if (compressed) {
            e.fileName = name + ".gz";
            e.unzipFileName = name;
            e.md5 = md5.isEmpty() ? md5Of(content) : md5;
            e.size = content.size();
            writeFile(downloads() + "/" + e.fileName, gzipped(content));
        } else {
            e.fileName = name;
            writeFile(downloads() + "/" + e.fileName, content);
        }
        return e;
    }

    bool installed(const QString& name, const QByteArray& content)
    {
        return writeFile(m_install + "/" + name, content);
    }

    // What a replacement of e finds besides its download: the installed file
    // ("old") when installed, a backup of an earlier run when stale ("stale";
    // a non-empty directory for the failure "stale", a link to nothing for
    // "dangling"), the part of a killed run's "_new_" file ("killed"), or no
    // download at all ("download").
    bool prepare(const FileReplaceSpecification& e, bool installed, bool stale, const QString& failure)
    {
        const QString name = e.pureDestFilePath();
        if (failure == "download" && !QFile::remove(downloads() + "/" + e.fileName))
            return false;
        if (!QDir().mkpath(QFileInfo(m_install + "/" + name).path()))
            return false;
        if (installed && !this->installed(name, "old"))
            return false;
        if (failure == "killed" && !this->installed(e.destFileName("_new_"), "ne"))
            return false;
        if (stale && failure == "stale")
            return this->installed(e.oldDestFileName() + "/x", "stale");
        if (stale && failure == "dangling")
            return QFile::link(m_install + "/gone", m_install + "/" + e.oldDestFileName());
        return !stale || this->installed(e.oldDestFileName(), "stale");
    }

    // name=content for files, name/ for directories, below the installation.
    QStringList contents() const { return ::contents(m_install); }

    static int mode(const QString& path)
    {
        struct stat st;
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return -1;
        return int(st.st_mode & 07777);
    }

    TaskContext context;

private:
    QTemporaryDir m_installDir;
    QTemporaryDir m_downloadDir;
    QString m_install;
};
