// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/updateengine.h"

#include "config/configuration.h"
#include "config/randomgenerator.h"
#include "config/taskcontext.h"
#include "config/updateinidata.h"
#include "download/keepalivemanager.h"
#include "download/mirrors.h"
#include "download/tomcryptutil.h"
#include "engine/maintaskspecification.h"
#include "engine/sessionrecovery.h"
#include "network/proxysetting.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <unistd.h>

// Wires the configuration's and the recovery's messages and the recovery's fatal errors through to
// this engine's signals, then makes the one-second progress timer and the keep-alive access
// manager before the proxy is applied to that manager.
UpdateEngine::UpdateEngine(Configuration& configuration, QObject* parent)
    : QObject(parent)
    , m_state(EngineIdle)
    , m_lastRunFailed(false)
    , m_configuration(&configuration)
    , m_recovery(new SessionRecovery(this))
    , m_mirrors(nullptr)
    , m_mainTask(nullptr)
    , m_timer(nullptr)
    , m_manager(nullptr)
    , m_proxyUsable(false)
{
    connect(m_configuration, &Configuration::message, this, &UpdateEngine::message);
    connect(m_recovery, &SessionRecovery::message, this, &UpdateEngine::message);
    connect(m_recovery, &SessionRecovery::fatalError, this, &UpdateEngine::fatalError);
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    m_manager = new KeepAliveAccessManager(this);
    m_configuration->getProxyAndDownloadConcurrency();
    applyProxy();
}

// On success the manager carries the parsed proxy and networkManager() hands it out. On failure
// only m_proxyUsable drops, so networkManager() returns null while m_manager keeps whatever proxy
// it had before.
bool UpdateEngine::applyProxy()
{
    const QString& text = m_configuration->m_proxy;
    QNetworkProxy proxy;
    if (!proxyFromSetting(text, &proxy)) {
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

// Each step stops at its first failure and returns false with m_state left as it was; only the
// last step sets EngineReady. The order matters: the session is settled before anything new is
// recorded, and mirrors come last.
bool UpdateEngine::initialize()
{
    try {
        // The crypto library reports failure by throwing, so its text is turned into fatalError
        // here.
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

    // Required for every channel, even alpha, which does not read it.
    const QString root = Configuration::getAppRootPath();
    if (!QFile::exists(root + "/mirrors.ini")) {
        emit fatalError(QString("%1 is missing, cannot proceed.").arg("mirrors.ini"));
        return false;
    }
    // Before anything is set up: a mistyped entry would otherwise show as a
    // network failure of that mirror. The alpha channel does not use the list.
    if (m_configuration->m_updateChannel != AlphaChannel) {
        // The first mirror with a non-empty problem text stops initialization; later entries are
        // not looked at.
        for (const Mirrors::ConfiguredMirror& mirror : Mirrors::readConfigured(root + "/mirrors.ini")) {
            const QString problem = Mirrors::urlProblem(mirror);
            if (!problem.isEmpty()) {
                emit fatalError(problem);
                return false;
            }
        }
    }

    // Seeded with whole seconds, so two starts within the same second get the same seed.
    RandomGenerator::seed(uint(QDateTime::currentSecsSinceEpoch()));

    QString dir;
    // dir comes back empty unless a session of this client version is recorded. It is handed on
    // only after the journals are settled, so the start never builds on a killed run's half-done
    // changes.
    if (!m_recovery->settle(m_configuration->m_clientVersion, Configuration::getStateDirectory(), dir))
        return false;
    if (!m_configuration->initalizeStart(dir))
        return false;

    // Records version, temporary directory and type: the same fields settle() reads back at the
    // next start to resume or drop this session.
    UpdateIniData::modify(m_configuration->m_clientVersion, m_configuration->m_tempDir,
                          m_configuration->m_clientType);
    // The settings reader keeps what it could not write in memory, so the
    // file's own access decides.
    const QString record = UpdateIniData::filename();
    const bool exists = QFileInfo::exists(record);
    // An existing record needs write access to itself; a missing one needs write and search access
    // to its directory to be created there. Example: no record yet, so its directory is probed
    // with W_OK|X_OK. Failure only warns, and the run goes on.
    const QString probe = exists ? record : QFileInfo(record).absolutePath();
    if (::access(QFile::encodeName(probe).constData(), exists ? W_OK : (W_OK | X_OK)) != 0)
        emit message(QString("Warning: the session cannot be recorded in %1 (%2): "
                             "if this run is interrupted, the next one cannot resume it and starts over")
                         .arg(record, QString::fromLocal8Bit(std::strerror(errno))));

    m_mirrors = new Mirrors(this);
    connect(m_mirrors, &Mirrors::fatalError, this, &UpdateEngine::fatalError);
    connect(m_mirrors, &Mirrors::message, this, &UpdateEngine::message);
    bool filled = false;
    // The alpha channel fills the pool from the session record's file that modify() just wrote,
    // rather than from mirrors.ini.
    if (m_configuration->m_updateChannel == AlphaChannel)
        filled = m_mirrors->initAlpha(UpdateIniData::filename(), m_configuration->m_clientVersion);
    else
        filled = m_mirrors->initDefault(root + "/mirrors.ini", m_configuration->m_clientVersion);
    if (!filled)
        return false;

    m_state = EngineReady;
    return true;
}

// Call only after initialize() returned true: m_mirrors is made there, and nothing here checks
// m_state.
bool UpdateEngine::startUpdate()
{
    // The task gets the context as the configuration holds it at this moment; later configuration
    // changes do not reach it.
    m_mainTask = new MainTaskSpecification(m_manager, m_mirrors, taskContext(), this, 1.0);
    connect(m_mainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_mainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_mainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_mainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_mainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    m_state = EngineRunning;
    // Started before execute(): should the run end inside execute(), the finish or cancel slot
    // stops the timer, which starting it afterwards would leave running.
    m_timer->start(1000);
    m_mainTask->execute();
    return true;
}

TaskContext UpdateEngine::taskContext() const
{
    TaskContext context;
    context.installDir = Configuration::getAppRootPath();
    context.tempDir = m_configuration->m_tempDir;
    context.clientType = m_configuration->m_clientType;
    context.clientVersion = m_configuration->m_clientVersion;
    // The same state directory that settle(), rollBack() and cleanup() are given, so the run's
    // journal is the one they read.
    context.journalDir = Configuration::getStateDirectory();
    context.downloadStreams = m_configuration->m_downloadStreams;
    return context;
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
    // The task tree fills bytes done, total, the change since the last tick and whether a transfer
    // is active.
    m_mainTask->timeTick(done, total, delta, active);
    emit downloadProgress(done, total, delta, active);
}

void UpdateEngine::cancelUpdate()
{
    if (m_state != EngineRunning || !m_mainTask)
        return;
    // Only a request: the run ends later through onTaskCanceled().
    m_mainTask->userCanceled();
}

void UpdateEngine::onTaskFinished()
{
    m_timer->stop();
    // Only a version the release signed is recorded: an unsigned claim could
    // raise the record and lock out every real release.
    if (m_mainTask && m_mainTask->fileSpecifications().signedVersion > 0)
        UpdateIniData::setInstalled(m_mainTask->fileSpecifications().signedVersion, UpdateIniData::channelSetting());
    m_recovery->cleanup(Configuration::getStateDirectory());
    m_state = EngineFinished;
    emit message("Update successfully finished");
    if (m_mainTask) {
        // deleteLater rather than delete: this slot runs inside the task's own finished signal.
        m_mainTask->deleteLater();
        m_mainTask = nullptr;
    }
    // All zeros and false tell the view that no transfer is going on any more.
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_timer->stop();
    m_state = EngineCanceled;
    // Only a task in the UserCanceled state counts as cancelled; any other state, or no task at
    // all, counts as a failure.
    m_lastRunFailed = !(m_mainTask && m_mainTask->state() == TaskState::UserCanceled);
    if (!m_lastRunFailed)
        emit message("User aborted update");
    // The run's own replacements are undone already; a killed run's, adopted
    // by this one, are undone here, whatever step this run failed at.
    m_recovery->rollBack(Configuration::getStateDirectory());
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
        // Disconnected first, so a signal the task still sends before its deletion cannot reach
        // the finish or cancel slots of an idle engine.
        disconnect(m_mainTask, nullptr, this, nullptr);
        m_mainTask->deleteLater();
        m_mainTask = nullptr;
    }
}

UpdateEngine::~UpdateEngine()
{
    // Children go in creation order, the manager first: the replies it owns
    // would be gone under the transfers that still hold them.
    delete m_mainTask;
    m_mainTask = nullptr;
}

