// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/signalrecorder.h"

#include "download/mirrors.h"
#include "tasks/taskspecification.h"

SignalRecorder::SignalRecorder(QObject* parent)
    : QObject(parent)
{
}

// The lambdas capture task, so every line names the watched emitter, and this is the connection
// context, so the connections end with the recorder. Watching the same task twice connects twice
// and records each signal twice.
void SignalRecorder::watch(TaskSpecification* task, const QString& name)
{
    m_names.insert(task, name);
    connect(task, &TaskSpecification::finished, this,
            [this, task](TaskSpecification* t) { recordTask(task, QStringLiteral("finished"), t); });
    connect(task, &TaskSpecification::canceled, this,
            [this, task](TaskSpecification* t) { recordTask(task, QStringLiteral("canceled"), t); });
    connect(task, &TaskSpecification::error, this,
            [this, task](const QString& text) { record(task, QStringLiteral("error"), text); });
    // Six significant digits: 0.3333333 prints as "0.333333" and 1.0 as "1".
    connect(task, &TaskSpecification::updateProgress, this, [this, task](qreal doneFrac) {
        record(task, QStringLiteral("updateProgress"), QString::number(doneFrac, 'g', 6));
    });
    connect(task, &TaskSpecification::message, this,
            [this, task](const QString& text) { record(task, QStringLiteral("message"), text); });
    // The cancelled task is given as a plain argument, not in parentheses.
    connect(task, &TaskSpecification::otherTaskCancelled, this, [this, task](TaskSpecification* t) {
        record(task, QStringLiteral("otherTaskCancelled"), nameOf(t));
    });
}

void SignalRecorder::watch(Mirrors* pool, const QString& name)
{
    m_names.insert(pool, name);
    connect(pool, &Mirrors::message, this,
            [this, pool](const QString& text) { record(pool, QStringLiteral("message"), text); });
}

// The signal name is the second space-separated field with any "(…)" removed, so "a finished(b)"
// matches "finished".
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

// section(' ', 2) keeps everything after the second space, so message texts containing spaces stay
// whole.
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

// Lookup order: the name given to watch(), then a non-empty objectName(), then "?". A null object
// gives "?".
QString SignalRecorder::nameOf(const QObject* object) const
{
    const auto it = m_names.constFind(object);
    if (it != m_names.constEnd())
        return it.value();
    if (object && !object->objectName().isEmpty())
        return object->objectName();
    return QStringLiteral("?");
}

// Only a null argument omits the tail; an empty, non-null text still adds a space ("a message ").
// onRecord runs after the append, so the line is already in log when the callback acts.
void SignalRecorder::record(const QObject* source, const QString& signalName, const QString& argument)
{
    QString line = nameOf(source) + QLatin1Char(' ') + signalName;
    if (!argument.isNull())
        line += QLatin1Char(' ') + argument;
    log.append(line);
    if (onRecord)
        onRecord(line);
}

void SignalRecorder::recordTask(const QObject* source, const QString& signalName, TaskSpecification* task)
{
    if (task == source)
        record(source, signalName, QString());
    else
        record(source, signalName + QLatin1Char('(') + nameOf(task) + QLatin1Char(')'), QString());
}
