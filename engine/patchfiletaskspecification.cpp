// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/patchfiletaskspecification.h"

#include "download/optionalfetch.h"
#include "fileops/zstdpatch.h"
#include "release/filehash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Runs on a pool thread. It rebuilds the release's file from the installed base and the fetched
// patch, expecting m_size bytes, then checks the result's MD5. A result with the wrong sum is
// deleted, so nothing mismatched stays at the result path.
class PatchApplyFunc : public ASyncFunc
{
public:
    PatchApplyFunc(const QString& base, const QString& patch, const QString& result, const QString& path,
                   qint64 size, const QString& md5)
        : m_base(base), m_patch(patch), m_result(result), m_path(path), m_size(size), m_md5(md5)
    {
    }

    bool run() override
    {
        QString problem;
        if (!ZstdPatch::apply(m_base, m_patch, m_result, m_size, &problem)) {
            // The patch library's reason becomes the log line; runDone then falls back to the
            // whole file.
            emit message(problem);
            return false;
        }
        if (!FileHash::checkMd5(m_result, m_md5)) {
            QFile::remove(m_result);
            emit message(QStringLiteral("The patched %1 has the wrong MD5 sum").arg(m_path));
            return false;
        }
        return true;
    }

private:
    QString m_base;
    QString m_patch;
    QString m_result;
    QString m_path;
    qint64 m_size;
    QString m_md5;
};

} // namespace

PatchFileTaskSpecification::PatchFileTaskSpecification(const FilePatchSpecification& patchEntry, FileSpecifications* specs,
                                                       QNetworkAccessManager* manager, Mirrors* mirrors,
                                                       const QString& tempDir, const QString& appRoot,
                                                       const QString& type, QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_patchEntry(patchEntry)
    , m_specs(specs)
    , m_fetch(new OptionalFetch(manager, mirrors, this))
    , m_tempDir(tempDir)
    , m_appRoot(appRoot)
    , m_type(type)
{
    // Every end of the fetch, success or failure, goes through onFetched, which decides between
    // patching and the whole-file fallback.
    connect(m_fetch, &OptionalFetch::done, this, &PatchFileTaskSpecification::onFetched);
}

QString PatchFileTaskSpecification::patchPath() const
{
    // The patch lies under its mirror path for this client type. The result lies under the release
    // path it replaces, so the two never share a name.
    return m_tempDir + QLatin1Char('/') + m_patchEntry.patch.mirrorPath(m_type);
}

QString PatchFileTaskSpecification::resultPath() const
{
    return m_tempDir + QLatin1Char('/') + m_patchEntry.patch.path;
}

void PatchFileTaskSpecification::run()
{
    // Counting restarts for each execution. Without this, a rerun's first tick would compare
    // against the previous run's total. For example, with a last value of 5000 and 1200 bytes
    // fetched now, the delta would come out as 0 instead of 1200.
    m_bytesAtLastTick = 0;
    emit message(QStringLiteral("Downloading the patch for %1").arg(m_patchEntry.patch.path));
    // Both parent directories must exist before the fetch writes the patch and the pool thread
    // writes the result. Failing to create them means downloading the whole file instead.
    if (!QDir().mkpath(QFileInfo(patchPath()).path()) || !QDir().mkpath(QFileInfo(resultPath()).path())) {
        fallBack(QStringLiteral("cannot create its directory in %1").arg(m_tempDir));
        return;
    }
    m_fetch->start(m_patchEntry.patch.mirrorPath(m_type), patchPath(), m_patchEntry.patch.patchSize);
}

void PatchFileTaskSpecification::onFetched(bool ok, const QString& reason)
{
    // A done signal that arrives after the task has left Running, for example after an abort, is
    // ignored.
    if (state() != TaskState::Running)
        return;
    if (!ok) {
        fallBack(reason);
        return;
    }
    // The fetch finished although a cancel was asked for. The patch is removed and the task ends
    // cancelled instead of starting the long apply.
    if (userCancelRequested()) {
        QFile::remove(patchPath());
        userCancel();
        return;
    }
    // On to the pool thread: applying and checking a large file takes a while.
    ASyncTaskSpecification::run();
}

ASyncFunc* PatchFileTaskSpecification::createFunction()
{
    return new PatchApplyFunc(m_appRoot + QLatin1Char('/') + m_patchEntry.patch.path, patchPath(), resultPath(),
                              m_patchEntry.patch.path, m_patchEntry.patch.resultSize, m_patchEntry.patch.resultMd5);
}

void PatchFileTaskSpecification::runDone(bool ok)
{
    // A pool result that arrives after the task has stopped running changes nothing.
    if (state() != TaskState::Running)
        return;
    // The patch is no longer needed either way. On success the result stays for the replace step.
    QFile::remove(patchPath());
    if (!ok) {
        fallBack(QStringLiteral("it did not apply"));
        return;
    }
    emit message(QStringLiteral("Patched %1").arg(m_patchEntry.patch.path));
    finish();
}

void PatchFileTaskSpecification::fallBack(const QString& reason)
{
    QFile::remove(patchPath());
    emit message(QStringLiteral("The patch for %1 is not used (%2); downloading the whole file")
                     .arg(m_patchEntry.patch.path, reason));
    // Only a compressed entry carries a replace index, set when the patch took over its replace
    // entry. The bounds check skips the restore for any other entry.
    m_specs->downloadList.append(m_patchEntry.whole);
    if (m_patchEntry.replaceIndex >= 0 && m_patchEntry.replaceIndex < m_specs->replaceList.size())
        m_specs->replaceList[m_patchEntry.replaceIndex] = m_patchEntry.wholeReplace;
    // A fallback still finishes successfully. The download step fetches the file whole.
    finish();
}

void PatchFileTaskSpecification::userCanceled()
{
    // Only a running transfer is aborted. An apply already on the pool thread runs to its end.
    TaskSpecification::userCanceled();
    // The patch is applied to its end; a transfer stops at once.
    if (state() == TaskState::Running && m_fetch->isActive()) {
        m_fetch->abort();
        userCancel();
    }
}

void PatchFileTaskSpecification::handleOtherTaskCancelled(TaskSpecification*)
{
    // An apply in progress is left to finish; only an active fetch is stopped, and it ends as an
    // error cancel.
    if (m_fetch->isActive()) {
        m_fetch->abort();
        errorCancel();
    }
}

void PatchFileTaskSpecification::timeTick(quint64& done, quint64& total, quint64& delta, bool& active)
{
    const quint64 bytes = quint64(m_fetch->bytesReceived());
    done = bytes;
    total = quint64(m_patchEntry.patch.patchSize);
    // If the received count drops below the last tick's, the delta is 0 rather than wrapping
    // around. For example, last 3000 and now 1000 gives 0.
    delta = bytes >= m_bytesAtLastTick ? bytes - m_bytesAtLastTick : 0;
    m_bytesAtLastTick = bytes;
    active = state() == TaskState::Running && m_fetch->isActive();
}
