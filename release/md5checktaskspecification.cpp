// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "release/md5checktaskspecification.h"

#include "release/filehash.h"

Md5CheckFunc::Md5CheckFunc(const QString& filePath, const QString& md5Sum)
    : m_filePath(filePath)
    , m_md5Sum(md5Sum)
{
}

// A file that cannot be read emits its problem line. A wrong sum only returns false, and runDone
// logs it.
bool Md5CheckFunc::run()
{
    QString problem;
    const bool matches = FileHash::checkMd5(m_filePath, m_md5Sum, &problem);
    if (!problem.isEmpty())
        emit message(problem);
    return matches;
}

Md5CheckTaskSpecification::Md5CheckTaskSpecification(const QString& filePath, const QString& md5Sum,
                                                     QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_filePath(filePath)
    , m_md5Sum(md5Sum)
{
}

ASyncFunc* Md5CheckTaskSpecification::createFunction()
{
    return new Md5CheckFunc(m_filePath, m_md5Sum);
}

// The line is logged only while the task still runs, so a task that has already left the running
// state writes nothing.
void Md5CheckTaskSpecification::runDone(bool ok)
{
    // The log line every failed file check of a run writes.
    if (!ok && state() == TaskState::Running)
        emit message(QStringLiteral("Signature check failed for %1").arg(m_filePath));
    ASyncTaskSpecification::runDone(ok);
}
