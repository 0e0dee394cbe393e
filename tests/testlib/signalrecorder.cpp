// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/signalrecorder.h"

#include "tasks/taskspecification.h"

SignalRecorder::SignalRecorder(QObject* parent)
    : QObject(parent)
{
}

void SignalRecorder::watch(QObject* source, const QString& name)
{
    m_names.insert(source, name);
    const QMetaObject* meta = source->metaObject();
    auto connectIfPresent = [&](const char* signal, const char* slot) {
        // SIGNAL() and SLOT() prefix a code digit to the signature.
        if (meta->indexOfSignal(signal + 1) >= 0)
            connect(source, signal, this, slot);
    };
    connectIfPresent(SIGNAL(finished(TaskSpecification*)), SLOT(onFinished(TaskSpecification*)));
    connectIfPresent(SIGNAL(canceled(TaskSpecification*)), SLOT(onCanceled(TaskSpecification*)));
    connectIfPresent(SIGNAL(error(QString)), SLOT(onError(QString)));
    connectIfPresent(SIGNAL(updateProgress(qreal)), SLOT(onUpdateProgress(qreal)));
    connectIfPresent(SIGNAL(message(QString)), SLOT(onMessage(QString)));
    connectIfPresent(SIGNAL(otherTaskCancelled(TaskSpecification*)), SLOT(onOtherTaskCancelled(TaskSpecification*)));
}

QStringList SignalRecorder::lines(const QStringList& signalNames) const
{
    QStringList result;
    for (const QString& line : log) {
        const QString signalName = line.section(QLatin1Char(' '), 1, 1).section(QLatin1Char('('), 0, 0);
        if (signalNames.contains(signalName))
            result.append(line);
    }
    return result;
}

QStringList SignalRecorder::withoutProgress() const
{
    QStringList result;
    for (const QString& line : log) {
        if (line.section(QLatin1Char(' '), 1, 1) != QLatin1String("updateProgress"))
            result.append(line);
    }
    return result;
}

QStringList SignalRecorder::messages() const
{
    QStringList result;
    for (const QString& line : log) {
        if (line.section(QLatin1Char(' '), 1, 1) == QLatin1String("message"))
            result.append(line.section(QLatin1Char(' '), 2));
    }
    return result;
}

QStringList SignalRecorder::take()
{
    QStringList result = log;
    log.clear();
    return result;
}

void SignalRecorder::clear()
{
    log.clear();
}

QString SignalRecorder::nameOf(const QObject* object) const
{
    const auto it = m_names.constFind(object);
    if (it != m_names.constEnd())
        return it.value();
    if (object && !object->objectName().isEmpty())
        return object->objectName();
    return QStringLiteral("?");
}

void SignalRecorder::record(const QString& signalName, const QString& argument)
{
    QString line = nameOf(sender()) + QLatin1Char(' ') + signalName;
    if (!argument.isNull())
        line += QLatin1Char(' ') + argument;
    log.append(line);
    if (onRecord)
        onRecord(line);
}

void SignalRecorder::recordTask(const QString& signalName, TaskSpecification* task)
{
    if (task == sender())
        record(signalName, QString());
    else
        record(signalName + QLatin1Char('(') + nameOf(task) + QLatin1Char(')'), QString());
}

void SignalRecorder::onFinished(TaskSpecification* task)
{
    recordTask(QStringLiteral("finished"), task);
}

void SignalRecorder::onCanceled(TaskSpecification* task)
{
    recordTask(QStringLiteral("canceled"), task);
}

void SignalRecorder::onError(QString errorMessage)
{
    record(QStringLiteral("error"), errorMessage);
}

void SignalRecorder::onUpdateProgress(qreal doneFrac)
{
    record(QStringLiteral("updateProgress"), QString::number(doneFrac, 'g', 6));
}

void SignalRecorder::onMessage(QString message)
{
    record(QStringLiteral("message"), message);
}

void SignalRecorder::onOtherTaskCancelled(TaskSpecification* task)
{
    record(QStringLiteral("otherTaskCancelled"), nameOf(task));
}
