// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/updateengine.h"

#include "config/configuration.h"
#include "config/randomgenerator.h"
#include "config/updateinidata.h"
#include "download/mirrors.h"
#include "download/tomcryptutil.h"
#include "engine/maintaskspecification.h"
#include "engine/makedownloadreplacelisttaskspecification.h"
#include "fileops/filereplacetaskspecification.h"
#include "tasks/disksync.h"
#include "tasks/journalfile.h"
#include "ui/banner.h"

#include <QDateTime>
#include <QDir>
#include <QSet>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

const quint16 defaultProxyPort = 3128;

// Only the fields the engine needs; the proxy URL's scheme, user and password
// are not used.
bool parseProxy(const QString& text, QNetworkProxy& proxy)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const int port = url.port(defaultProxyPort);
    proxy = QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), quint16(port));
    return true;
}

} // namespace

UpdateEngine::UpdateEngine(Configuration& configuration, QObject* parent)
    : QObject(parent)
    , m_state(EngineIdle)
    , m_lastRunFailed(false)
    , m_configuration(&configuration)
    , m_mirrors(nullptr)
    , m_mainTask(nullptr)
    , m_timer(nullptr)
    , m_manager(nullptr)
    , m_proxyUsable(false)
    , m_bannerReply(nullptr)
{
    connect(m_configuration, SIGNAL(message(QString)), this, SIGNAL(message(QString)));
    m_timer = new QTimer(this);
    connect(m_timer, SIGNAL(timeout()), this, SLOT(onTimer()));
    m_manager = new QNetworkAccessManager(this);
    m_configuration->getProxyAndDownloadConcurrency();
    applyProxy();
}

bool UpdateEngine::applyProxy()
{
    const QString& text = m_configuration->m_proxy;
    if (text.isEmpty()) {
        m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        m_proxyUsable = true;
        return true;
    }
    QNetworkProxy proxy;
    if (!parseProxy(text, proxy)) {
        // No proxy at all: the run must not silently go around the one configured.
        m_proxyUsable = false;
        emit fatalError(QString("'%1' is not a valid proxy setting").arg(text));
        return false;
    }
    m_manager->setProxy(proxy);
    m_proxyUsable = true;
    return true;
}

QNetworkAccessManager* UpdateEngine::networkManager() const
{
    return m_proxyUsable ? m_manager : nullptr;
}

bool UpdateEngine::initialize()
{
    try {
        crypt_init();
    } catch (const crypt_exception& e) {
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }
    if (builtWithDemoKey())
        emit message("Built with the demo release key: updates are not protected");

    // The constructor's report reached no listener; this one reaches the window.
    if (!applyProxy())
        return false;

    const QString root = Configuration::getAppRootPath();
    if (!QFile::exists(root + "/mirrors.ini")) {
        emit fatalError(QString("%1 is missing, cannot proceed.").arg("mirrors.ini"));
        return false;
    }
    // Before anything is set up: a mistyped entry would otherwise show as a
    // network failure of that mirror. The alpha channel does not use the list.
    if (m_configuration->m_updateChannel != AlphaChannel) {
        for (const Mirrors::ConfiguredMirror& mirror : Mirrors::readConfigured(root + "/mirrors.ini")) {
            const QString problem = Mirrors::urlProblem(mirror);
            if (!problem.isEmpty()) {
                emit fatalError(problem);
                return false;
            }
        }
    }

    RandomGenerator::seed(uint(QDateTime::currentSecsSinceEpoch()));

    int version = 0;
    QString type;
    QString dir;
    QString rejected;
    const bool haveSession = UpdateIniData::get(&version, &type, &dir, &rejected);
    // Only ever a session directory of ours is emptied or removed.
    if (!haveSession && !rejected.isEmpty())
        emit message(QString("Ignoring the previous session record: %1 is not a session directory").arg(rejected));
    // An updater before this one kept its journal in the session directory:
    // whatever it left open is undone, it is never adopted.
    if (haveSession && QFileInfo::exists(JournalFile::legacyPathIn(dir))) {
        removeLegacyStagedFiles(dir, type);
        if (!settleJournal(JournalFile::legacyPathIn(dir), false))
            return false;
    }
    // The journal in the installation outlives a reboot that emptied the
    // session directory: it is settled even when no session is recorded.
    if (!settleJournal(JournalFile::pathIn(m_configuration->journalDirectory()), true))
        return false;
    if (haveSession) {
        if (version == m_configuration->m_clientVersion) {
            // The downloads stay for this run to check and use.
            emit message(QString("Previous update session for v. %1 found").arg(version));
        } else {
            emit message(QString("Cleanup previous session (v. %1, %2) files...").arg(version).arg(dir));
            cleanupDirectory(dir);
            QDir parent(QFileInfo(dir).absolutePath());
            if (parent.exists()) {
                if (parent.rmdir(QFileInfo(dir).fileName()))
                    emit message("Ok");
                else
                    emit message("Failed to remove directory");
            }
            dir.clear();
            UpdateIniData::cleanup();
        }
    }

    if (!m_configuration->initalizeStart(dir))
        return false;

    UpdateIniData::modify(m_configuration->m_clientVersion, m_configuration->m_tempDir,
                          m_configuration->m_clientType);
    // The settings reader keeps what it could not write in memory, so the
    // file's own access decides.
    const QString record = UpdateIniData::filename();
    const bool exists = QFileInfo::exists(record);
    const QString probe = exists ? record : QFileInfo(record).absolutePath();
    if (::access(QFile::encodeName(probe).constData(), exists ? W_OK : (W_OK | X_OK)) != 0)
        emit message(QString("Warning: the session cannot be recorded in %1 (%2): "
                             "if this run is interrupted, the next one cannot resume it and starts over")
                         .arg(record, QString::fromLocal8Bit(std::strerror(errno))));

    m_mirrors = new Mirrors(this);
    connect(m_mirrors, SIGNAL(fatalError(QString)), this, SIGNAL(fatalError(QString)));
    connect(m_mirrors, SIGNAL(message(QString)), this, SIGNAL(message(QString)));
    bool filled = false;
    if (m_configuration->m_updateChannel == AlphaChannel)
        filled = m_mirrors->initAlpha(UpdateIniData::filename(), m_configuration->m_clientVersion);
    else
        filled = m_mirrors->initDefault(root + "/mirrors.ini", m_configuration->m_clientVersion);
    if (!filled)
        return false;

    m_state = EngineReady;
    return true;
}

bool UpdateEngine::startUpdate()
{
    m_mainTask = new MainTaskSpecification(m_manager, m_mirrors, m_configuration, this, 1.0);
    connect(m_mainTask, SIGNAL(finished(TaskSpecification*)), this, SLOT(onTaskFinished()));
    connect(m_mainTask, SIGNAL(canceled(TaskSpecification*)), this, SLOT(onTaskCanceled()));
    connect(m_mainTask, SIGNAL(error(QString)), this, SIGNAL(error(QString)));
    connect(m_mainTask, SIGNAL(updateProgress(qreal)), this, SIGNAL(updateProgress(qreal)));
    connect(m_mainTask, SIGNAL(message(QString)), this, SIGNAL(message(QString)));
    m_state = EngineRunning;
    m_timer->start(1000);
    m_mainTask->execute();
    return true;
}

bool UpdateEngine::busy() const
{
    return m_state == EngineReady || m_state == EngineRunning;
}

void UpdateEngine::onTimer()
{
    if (m_state != EngineRunning || !m_mainTask)
        return;
    quint64 done = 0, total = 0, delta = 0;
    bool active = false;
    m_mainTask->timeTick(done, total, delta, active);
    emit downloadProgress(done, total, delta, active);
}

void UpdateEngine::cancelUpdate()
{
    if (m_state != EngineRunning || !m_mainTask)
        return;
    m_mainTask->userCanceled();
}

void UpdateEngine::onTaskFinished()
{
    m_timer->stop();
    // Only a version the release signed is recorded: an unsigned claim could
    // raise the record and lock out every real release.
    if (m_mainTask && m_mainTask->fileSpecifications().signedVersion > 0)
        UpdateIniData::setInstalled(m_mainTask->fileSpecifications().signedVersion, UpdateIniData::channelSetting());
    cleanup();
    m_state = EngineFinished;
    emit message("Update successfully finished");
    if (m_mainTask) {
        m_mainTask->deleteLater();
        m_mainTask = nullptr;
    }
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_timer->stop();
    m_state = EngineCanceled;
    m_lastRunFailed = !(m_mainTask && m_mainTask->state() == TaskState::UserCanceled);
    if (!m_lastRunFailed)
        emit message("User aborted update");
    // The run's own replacements are undone already; a killed run's, adopted
    // by this one, are undone here, whatever step this run failed at.
    rollbackJournal(JournalFile::pathIn(m_configuration->journalDirectory()));
    if (m_mainTask) {
        m_mainTask->deleteLater();
        m_mainTask = nullptr;
    }
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::reset()
{
    Q_ASSERT_X(m_state != EngineRunning, "UpdateEngine::reset", "cancel the run and wait for its end first");
    m_state = EngineIdle;
    if (m_mainTask) {
        disconnect(m_mainTask, nullptr, this, nullptr);
        m_mainTask->deleteLater();
        m_mainTask = nullptr;
    }
}

void UpdateEngine::cleanup()
{
    emit message("Remove temporary files...");
    int version = 0;
    QString dir;
    // The deletions are made: only the backups are left of the journal.
    const QString journal = JournalFile::pathIn(m_configuration->journalDirectory());
    removeJournalledBackups(journal);
    removeJournal(journal);
    if (UpdateIniData::get(&version, nullptr, &dir)) {
        // An earlier updater's, of the same version.
        removeJournalledBackups(JournalFile::legacyPathIn(dir));
        cleanupDirectory(dir);
        QDir parent(QFileInfo(dir).absolutePath());
        if (parent.exists())
            parent.rmdir(QFileInfo(dir).fileName());
        UpdateIniData::cleanup();
    }
    emit message("Temporary files removed.");
}

void UpdateEngine::cleanupDirectory(const QString& path)
{
    const QDir dir(path);
    const QDir::Filters common = QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot;
    const QFileInfoList files = dir.entryInfoList(QDir::Files | common);
    for (const QFileInfo& info : files) {
        // Re-checked without following: the listing's filter is not a promise.
        if (!info.isSymLink())
            QFile::remove(info.absoluteFilePath());
    }
    const QFileInfoList dirs = dir.entryInfoList(QDir::Dirs | common);
    for (const QFileInfo& info : dirs) {
        if (info.isSymLink())
            continue;
        cleanupDirectory(info.absoluteFilePath());
        dir.rmdir(info.fileName());
    }
}

void UpdateEngine::removeOldFiles(const QString& directory)
{
    QSet<QString> needed;
    QStringList journals { JournalFile::pathIn(Configuration::getStateDirectory()) };
    int version = 0;
    QString dir;
    if (UpdateIniData::get(&version, nullptr, &dir))
        journals << JournalFile::legacyPathIn(dir);
    for (const QString& path : journals) {
        JournalFile::Contents journal;
        if (!JournalFile::read(path, &journal, nullptr))
            return;
        for (const RollbackData& e : journal.open)
            if (e.operation == RollbackData::Rename)
                needed.insert(QFileInfo(e.path).absoluteFilePath());
    }
    const QString& prefix = Configuration::getSpecialFileRenamePrefix();
    const QStringList names = Configuration::getSpecialFileNames();
    for (const QString& name : names) {
        const QString backup = directory + "/" + prefix + name;
        if (!needed.contains(QFileInfo(backup).absoluteFilePath()))
            QFile::remove(backup);
    }
}

bool UpdateEngine::settleJournal(const QString& path, bool mayAdopt)
{
    JournalFile::Contents journal;
    QString unreadable;
    if (!JournalFile::read(path, &journal, &unreadable)) {
        emit fatalError(unreadable);
        return false;
    }
    if (!journal.exists)
        return true;
    // A committed run killed in its delete step, whatever version runs now.
    if (!journal.deletions.isEmpty())
        emit message("Finishing the deletions of an earlier update");
    for (const QString& file : std::as_const(journal.deletions))
        QFile::remove(file);
    removeBackups(journal.settled);
    if (!journal.open.isEmpty() && mayAdopt && journal.version == m_configuration->m_clientVersion) {
        // This run appends to it, and undoes it all (the killed run's changes
        // too) if it is cancelled or fails. What the killed run was still
        // writing goes now; nothing else of that name is touched.
        const QString prefix = FileReplaceTaskSpecification::stagedFilePrefix();
        for (const RollbackData& e : std::as_const(journal.open)) {
            if (e.operation == RollbackData::CreateFile && QFileInfo(e.path).fileName().startsWith(prefix))
                QFile::remove(e.path);
        }
        return true;
    }
    if (!journal.open.isEmpty()) {
        emit message("rolling back file updates");
        JournalFile::undo(journal.open, this);
    }
    removeJournal(path);
    return true;
}

bool UpdateEngine::rollbackJournal(const QString& path)
{
    JournalFile::Contents journal;
    QString unreadable;
    if (!JournalFile::read(path, &journal, &unreadable)) {
        emit fatalError(unreadable);
        return false;
    }
    if (!journal.open.isEmpty()) {
        emit message("rolling back file updates");
        // Staged files are journalled too, so this also removes them (and
        // only them) before the directories they are in.
        JournalFile::undo(journal.open, this);
    }
    // What was committed cannot be undone: the next start finishes it.
    if (journal.exists && journal.settled.isEmpty())
        removeJournal(path);
    return true;
}

void UpdateEngine::removeJournalledBackups(const QString& path)
{
    JournalFile::Contents journal;
    if (JournalFile::read(path, &journal, nullptr))
        removeBackups(journal.settled + journal.open);
}

void UpdateEngine::removeBackups(const QList<RollbackData>& entries)
{
    for (const RollbackData& e : entries) {
        // Special files' backups go at the next start, as after any run.
        if (e.operation == RollbackData::Rename
            && !m_configuration->isSpecialFileName(QFileInfo(e.oldPath).fileName()))
            QFile::remove(e.path);
    }
}

void UpdateEngine::removeLegacyStagedFiles(const QString& sessionDir, const QString& type)
{
    const QString root = Configuration::getAppRootPath();
    const QString prefix = FileReplaceTaskSpecification::stagedFilePrefix();
    const QList<FileReplaceSpecification> entries
        = MakeDownloadReplaceListFunc::replaceEntries(sessionDir + "/" + type + ".ini");
    for (const FileReplaceSpecification& spec : entries) {
        const QString staged = root + "/" + spec.destFileName(prefix);
        if (!QFileInfo(staged).isSymLink())
            QFile::remove(staged);
    }
}

void UpdateEngine::removeJournal(const QString& path)
{
    const QString dir = QFileInfo(path).path();
    if (!QFileInfo::exists(path))
        return;
    // The renames that undid or finished the run must not be lost to a power
    // cut that keeps the journal's removal.
    DiskSync::syncFileSystem(dir);
    QFile::remove(path);
    if (dir == Configuration::getStateDirectory())
        QDir().rmdir(dir);
}

UpdateEngine::~UpdateEngine()
{
    // Children go in creation order, the manager first: the replies it owns
    // would be gone under the transfers that still hold them.
    delete m_mainTask;
    m_mainTask = nullptr;
}

void UpdateEngine::getBanner()
{
    if (m_bannerReply)
        return;
    Banner* banner = new Banner(this);
    connect(banner, SIGNAL(bannerFound(QString,QString)), this, SLOT(onBannerFound(QString,QString)));
    banner->run();
}

void UpdateEngine::onBannerFound(QString bannerUrl, QString clickUrl)
{
    const QUrl url(bannerUrl);
    // The reply comes over unauthenticated UDP: fetch nothing but web URLs.
    if (!Banner::isWebUrl(url) || !networkManager())
        return;
    m_bannerClickUrl = clickUrl;
    m_bannerImage.clear();
    QNetworkRequest request(url);
    // A redirect's body is no image; following it would fetch from anywhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_bannerReply = networkManager()->get(request);
    m_bannerReply->setReadBufferSize(Banner::MaxImageBytes + 1);
    connect(m_bannerReply, SIGNAL(readyRead()), this, SLOT(onBannerReadyRead()));
    connect(m_bannerReply, SIGNAL(finished()), this, SLOT(onBannerDownloadFinished()));
    connect(m_bannerReply, SIGNAL(metaDataChanged()), this, SLOT(onBannermetaDataChanged()));
}

void UpdateEngine::dropBannerReply()
{
    disconnect(m_bannerReply, nullptr, this, nullptr);
    m_bannerReply->abort();
    m_bannerReply->deleteLater();
    m_bannerReply = nullptr;
    m_bannerImage.clear();
}

void UpdateEngine::onBannermetaDataChanged()
{
    if (!m_bannerReply)
        return;
    const QVariant length = m_bannerReply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > Banner::MaxImageBytes)
        dropBannerReply();
}

void UpdateEngine::onBannerReadyRead()
{
    if (!m_bannerReply)
        return;
    // Counted as it arrives: a chunked body announces no length, and one
    // that never ends would fill the memory.
    m_bannerImage += m_bannerReply->read(Banner::MaxImageBytes + 1 - m_bannerImage.size());
    if (m_bannerImage.size() > Banner::MaxImageBytes)
        dropBannerReply();
}

void UpdateEngine::onBannerDownloadFinished()
{
    if (!m_bannerReply)
        return;
    onBannerReadyRead();
    if (!m_bannerReply)
        return;
    const QByteArray bytes = m_bannerImage;
    m_bannerImage.clear();
    m_bannerReply->deleteLater();
    m_bannerReply = nullptr;
    emit bannerFound(bytes, m_bannerClickUrl);
}
