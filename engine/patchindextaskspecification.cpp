// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/patchindextaskspecification.h"

#include "download/checksignaturetaskspecification.h"
#include "download/optionalfetch.h"
#include "release/patchindex.h"

#include <QFile>
#include <QHash>
#include <QSet>

namespace {
const qint64 MaxIndexSize = qint64(16) * 1024 * 1024;
// Larger than any signature of a key the updater takes.
const qint64 MaxSignatureSize = 4096;
}

PatchIndexTaskSpecification::PatchIndexTaskSpecification(FileSpecifications* specs, QNetworkAccessManager* manager,
                                                         Mirrors* mirrors, const TaskContext& context,
                                                         QObject* parent, double weight)
    : TaskSpecification(parent, weight)
    , m_specs(specs)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_context(context)
    , m_fetch(new OptionalFetch(manager, mirrors, this))
    , m_sigFetch(new OptionalFetch(manager, mirrors, this))
{
    connect(m_fetch, &OptionalFetch::done, this, [this](bool ok, const QString& reason) {
        if (state() == TaskState::Running)
            onFetched(ok, reason, QString());
    });
    connect(m_sigFetch, &OptionalFetch::done, this, [this](bool ok, const QString& reason) {
        if (state() == TaskState::Running)
            onFetched(ok, QString(), reason);
    });
}

bool PatchIndexTaskSpecification::usable(const QString& path, int version, const QString& type, QString* problem)
{
    if (!QFile::exists(path) || !QFile::exists(path + QStringLiteral(".sig"))) {
        *problem = QStringLiteral("missing");
        return false;
    }
    if (!CheckSigFunc(path, QString()).run()) {
        *problem = QStringLiteral("it failed the signature check");
        return false;
    }
    PatchIndex index;
    return index.read(path, version, type, problem);
}

int PatchIndexTaskSpecification::usePatches(FileSpecifications& specs, const PatchIndex& index)
{
    QHash<QString, int> replaceOf;
    QSet<QString> storedNames;
    for (int i = 0; i < specs.replaceList.size(); ++i) {
        replaceOf.insert(specs.replaceList.at(i).fileName, i);
        storedNames.insert(specs.replaceList.at(i).fileName);
    }
    int used = 0;
    QList<FileDownloadSpecification> whole;
    for (const FileDownloadSpecification& download : std::as_const(specs.downloadList)) {
        const int r = replaceOf.value(download.fileName, -1);
        const PatchEntry* patch = r < 0 ? nullptr
                                        : index.find(specs.replaceList.at(r).pureDestFilePath(),
                                                     specs.installedMd5.value(download.fileName));
        const FileReplaceSpecification& replace = r < 0 ? FileReplaceSpecification() : specs.replaceList.at(r);
        const QString& md5 = replace.hasUnzip() ? replace.md5 : download.md5;
        const qint64 size = replace.hasUnzip() ? replace.size : download.size;
        // A compressed file's result lies under its installed name, which
        // must not be another entry's file in the temporary directory.
        if (!patch || patch->resultMd5.compare(md5, Qt::CaseInsensitive) != 0 || patch->resultSize != size
            || (replace.hasUnzip() && storedNames.contains(replace.unzipFileName))) {
            whole.append(download);
            continue;
        }
        FilePatchSpecification patchEntry;
        patchEntry.patch = *patch;
        patchEntry.whole = download;
        patchEntry.wholeReplace = replace;
        if (replace.hasUnzip()) {
            patchEntry.replaceIndex = r;
            specs.replaceList[r] = FileSpecifications::installedAsStored(replace);
        }
        specs.patchList.append(patchEntry);
        ++used;
    }
    specs.downloadList = whole;
    return used;
}

void PatchIndexTaskSpecification::run()
{
    // An installation that is up to date asks for nothing more.
    if (m_specs->downloadList.isEmpty()) {
        finish();
        return;
    }
    const QString type = m_context.clientType;
    m_local = m_context.tempDir + QLatin1Char('/') + PatchIndex::fileName(type);
    // A patch starts from the installed file: with none of the files to
    // download installed (a new installation, only added files) no index
    // could give one, and its round trip would only delay the downloads.
    if (m_specs->installedMd5.isEmpty()) {
        withoutPatches(QStringLiteral("none of the files to download is installed yet"));
        return;
    }
    QString problem;
    if (usable(m_local, m_context.clientVersion, type, &problem)) {
        withPatches();
        return;
    }
    QFile::remove(m_local);
    QFile::remove(m_local + QStringLiteral(".sig"));
    // Both at once: the index's round trip is then the only one before the
    // downloads start.
    m_indexProblem.clear();
    m_sigProblem.clear();
    m_fetch->start(PatchIndex::fileName(type), m_local, MaxIndexSize);
    // A pool without mirrors ends the step at once.
    if (state() != TaskState::Running)
        return;
    m_sigFetch->start(PatchIndex::fileName(type) + QStringLiteral(".sig"), m_local + QStringLiteral(".sig"),
                      MaxSignatureSize);
}

void PatchIndexTaskSpecification::onFetched(bool ok, const QString& indexProblem, const QString& sigProblem)
{
    if (!ok) {
        if (m_indexProblem.isEmpty())
            m_indexProblem = indexProblem;
        if (m_sigProblem.isEmpty())
            m_sigProblem = sigProblem;
    }
    // Both end before the step does, so that neither writes or holds a
    // mirror connection afterwards; a missing index is the reason given,
    // whatever became of its signature.
    if (m_fetch->isActive() || m_sigFetch->isActive())
        return;
    if (!m_indexProblem.isEmpty()) {
        withoutPatches(m_indexProblem);
        return;
    }
    if (!m_sigProblem.isEmpty()) {
        withoutPatches(m_sigProblem);
        return;
    }
    QString problem;
    if (!usable(m_local, m_context.clientVersion, m_context.clientType, &problem)) {
        withoutPatches(QStringLiteral("the patch index was refused: %1").arg(problem));
        return;
    }
    withPatches();
}

void PatchIndexTaskSpecification::withPatches()
{
    PatchIndex index;
    QString problem;
    if (!index.read(m_local, m_context.clientVersion, m_context.clientType, &problem)) {
        withoutPatches(QStringLiteral("the patch index was refused: %1").arg(problem));
        return;
    }
    const int used = usePatches(*m_specs, index);
    emit message(QStringLiteral("%1 of %2 files to download come as patches")
                     .arg(used)
                     .arg(used + m_specs->downloadList.size()));
    finish();
}

void PatchIndexTaskSpecification::withoutPatches(const QString& reason)
{
    QFile::remove(m_local);
    QFile::remove(m_local + QStringLiteral(".sig"));
    emit message(QStringLiteral("No patches used, whole files are downloaded (%1)").arg(reason));
    finish();
}

void PatchIndexTaskSpecification::stop()
{
    m_fetch->abort();
    m_sigFetch->abort();
    QFile::remove(m_local);
    QFile::remove(m_local + QStringLiteral(".sig"));
}

void PatchIndexTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    if (state() == TaskState::Running) {
        stop();
        userCancel();
    }
}

void PatchIndexTaskSpecification::handleOtherTaskCancelled(TaskSpecification*)
{
    stop();
    errorCancel();
}
