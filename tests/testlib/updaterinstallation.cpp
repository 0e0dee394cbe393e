// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/updaterinstallation.h"

#include "testlib/testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include <sys/stat.h>


namespace {

bool isUpdatersOwn(const QString& relative)
{
    return relative == "update" || relative == "update.ini" || relative == "mirrors.ini"
        || relative == "update.lock" || relative == "client-started.txt" || relative.startsWith("translations/")
        || relative == "update.log" || relative.startsWith("update.log.");
}

} // namespace

UpdaterInstallation::UpdaterInstallation()
    : m_valid(false)
{
    if (!m_top.isValid())
        return;
    QDir top(m_top.path());
    if (!top.mkpath("install") || !top.mkpath("tmp") || !top.mkpath("home"))
        return;
    if (!QFile::copy(UPDATE_EXE, exe()))
        return;
    QFile::setPermissions(exe(), QFile::permissions(exe()) | QFile::ExeOwner | QFile::ExeUser);
    // The translations the build puts beside the updater, so a run looks like an installed one.
    const QString translations = QFileInfo(UPDATE_EXE).absolutePath() + "/translations";
    if (QFileInfo(translations).isDir()) {
        QDir().mkpath(root() + "/translations");
        const QStringList files = QDir(translations).entryList(QDir::Files);
        for (const QString& name : files)
            QFile::copy(translations + "/" + name, root() + "/translations/" + name);
    }
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&m_process, &QProcess::readyReadStandardError, [this]() { readLog(); });
    m_valid = true;
}

UpdaterInstallation::~UpdaterInstallation()
{
    kill();
}

QString UpdaterInstallation::root() const
{
    return m_top.path() + "/install";
}

QString UpdaterInstallation::tempRoot() const
{
    return m_top.path() + "/tmp";
}

QString UpdaterInstallation::exe() const
{
    return root() + "/update";
}

bool UpdaterInstallation::writeTree(const QMap<QString, QByteArray>& files, const QStringList& executables)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = root() + "/" + it.key();
        if (!writeFile(path, it.value()))
            return false;
        QFileDevice::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser
            | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther;
        if (executables.contains(it.key()))
            mode |= QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther;
        if (!QFile::setPermissions(path, mode))
            return false;
    }
    return true;
}

bool UpdaterInstallation::writeUpdateIni(const QByteArray& content)
{
    return writeFile(root() + "/update.ini", withQuietUpdateServer(content));
}

bool UpdaterInstallation::writeMirrorsIni(const QList<QPair<QString, QString>>& mirrors)
{
    return writeFile(root() + "/mirrors.ini", mirrorsIni(mirrors));
}

UpdaterInstallation::Snapshot UpdaterInstallation::clientFiles() const
{
    Snapshot snapshot;
    const QDir base(root());
    QDirIterator it(root(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        if (isUpdatersOwn(relative))
            continue;
        QFile file(path);
        FileState state;
        if (file.open(QIODevice::ReadOnly))
            state.content = file.readAll();
        state.permissions = QFile::permissions(path);
        snapshot.insert(relative, state);
    }
    return snapshot;
}

QStringList UpdaterInstallation::filesOutside() const
{
    QStringList outside;
    const QDir top(m_top.path());
    const QRegularExpression session("^tmp/corvane_temp_[A-Za-z0-9]+/");
    QDirIterator it(m_top.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = top.relativeFilePath(path);
        if (relative.startsWith("install/") || session.match(relative).hasMatch())
            continue;
        // The single-instance guard listens on a local socket in $TMPDIR.
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode))
            continue;
        outside << relative;
    }
    outside.sort();
    return outside;
}

QStringList UpdaterInstallation::sessionDirs() const
{
    return QDir(tempRoot()).entryList({ "corvane_temp_*" }, QDir::Dirs | QDir::NoDotAndDotDot);
}

QStringList UpdaterInstallation::sessionRecordKeys() const
{
    QSettings settings(root() + "/update.ini", QSettings::IniFormat);
    settings.beginGroup("current");
    return settings.childKeys();
}

QProcessEnvironment UpdaterInstallation::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_LOGGING_RULES", "corvane.update.log.info=true");
    env.insert("QT_MESSAGE_PATTERN", "%{message}");
    env.insert("TMPDIR", tempRoot());
    env.insert("HOME", m_top.path() + "/home");
    return env;
}

bool UpdaterInstallation::start(const QStringList& args, const QProcessEnvironment& extra)
{
    m_log.clear();
    m_pending.clear();
    QProcessEnvironment env = environment();
    const QStringList names = extra.keys();
    for (const QString& name : names)
        env.insert(name, extra.value(name));
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(m_top.path() + "/home");
    m_process.setProgram(exe());
    m_process.setArguments(args);
    m_process.start();
    return m_process.waitForStarted(10000);
}

void UpdaterInstallation::readLog()
{
    m_pending += m_process.readAllStandardError();
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        m_log << QString::fromUtf8(m_pending.left(end));
        m_pending.remove(0, end + 1);
    }
}

bool UpdaterInstallation::waitForLog(const QString& text, int timeoutMs)
{
    const auto found = [&]() {
        readLog();
        for (const QString& line : std::as_const(m_log))
            if (line.contains(text))
                return true;
        return false;
    };
    if (found())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
        if (found() || m_process.state() == QProcess::NotRunning)
            loop.quit();
    });
    deadline.start(timeoutMs);
    poll.start(20);
    loop.exec();
    return found();
}

bool UpdaterInstallation::waitForExit(int timeoutMs)
{
    if (m_process.state() != QProcess::NotRunning) {
        QEventLoop loop;
        QObject::connect(&m_process, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    readLog();
    return m_process.state() == QProcess::NotRunning;
}

bool UpdaterInstallation::terminate(int timeoutMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    m_process.terminate();
    return waitForExit(timeoutMs);
}

void UpdaterInstallation::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(10000);
}

bool UpdaterInstallation::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

qint64 UpdaterInstallation::pid() const
{
    return m_process.processId();
}

int UpdaterInstallation::exitCode() const
{
    if (m_process.state() != QProcess::NotRunning)
        return -1;
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -2;
}

QStringList UpdaterInstallation::log()
{
    readLog();
    return m_log;
}

QString UpdaterInstallation::logText()
{
    return log().join('\n');
}

QByteArray UpdaterInstallation::startScript(const QByteArray& versionTag)
{
    return "#!/bin/sh\n"
           "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
           "echo 'started " + versionTag + "' >>\"$here/client-started.txt\"\n";
}

QStringList UpdaterInstallation::clientStarts() const
{
    QFile file(root() + "/client-started.txt");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

QString describeDifference(const UpdaterInstallation::Snapshot& actual,
                           const UpdaterInstallation::Snapshot& expected)
{
    QStringList lines;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            lines << "missing " + it.key();
        else if (actual[it.key()].content != it.value().content)
            lines << "content differs " + it.key();
        else if (actual[it.key()].permissions != it.value().permissions)
            lines << QString("mode differs %1 (%2, expected %3)")
                         .arg(it.key())
                         .arg(int(actual[it.key()].permissions), 0, 16)
                         .arg(int(it.value().permissions), 0, 16);
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it)
        if (!expected.contains(it.key()))
            lines << "unexpected " + it.key();
    return lines.join("; ");
}
