// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/asynctaskspecification.h"

#include <QString>

// Worker-thread MD5 check of one file against md5Sum (compared ignoring
// case). Reports a file it cannot read through message().
class Md5CheckFunc : public ASyncFunc
{
    Q_OBJECT
public:
    Md5CheckFunc(const QString& filePath, const QString& md5Sum);

    bool run() override;

private:
    QString m_filePath;
    QString m_md5Sum;
};

// Checks that a file written by the run is the one the release describes; a
// wrong sum cancels with error.
class Md5CheckTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    Md5CheckTaskSpecification(const QString& filePath, const QString& md5Sum, QObject* parent, double weight);

protected:
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

private:
    QString m_filePath;
    QString m_md5Sum;
};
