// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "engine/makedownloadreplacelisttaskspecification.h"

#include "config/configuration.h"
#include "config/settingstext.h"
#include "download/checksignaturetaskspecification.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <limits>

namespace {

const char* const kDeleteSection = "delete";
const char* const kFieldSeparator = "::";

// Quiet: a missing or unreadable file is simply not up to date. An empty sum
// means the signature check, as for every other file check.
bool md5Matches(const QString& path, const QString& expected)
{
    if (expected.isEmpty())
        return CheckSigFunc(path, QString()).run();
    QFile file(path);
    QByteArray md5;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !CheckSigFunc::md5OfFile(file, md5))
        return false;
    return QString::fromLatin1(md5.toHex()).compare(expected, Qt::CaseInsensitive) == 0;
}

// Sizes are unsigned decimal numbers; text that is not a number reads as 0.
// A number that does not fit a signed 64-bit size is no size at all: it would
// turn negative ("unknown") and overflow the sums.
bool readSize(const QString& text, qint64& size)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    if (ok) {
        if (value > qulonglong(std::numeric_limits<qint64>::max()))
            return false;
        size = qint64(value);
        return true;
    }
    QString digits = text.trimmed();
    if (digits.startsWith(QLatin1Char('+')))
        digits.remove(0, 1);
    bool allDigits = !digits.isEmpty();
    for (const QChar c : digits)
        allDigits = allDigits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (allDigits)
        return false;
    size = 0;
    return true;
}

bool existsInInstallation(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* configuration,
                                                         const QSharedPointer<FileSpecifications>& specifications)
    : m_tempDir(configuration->m_tempDir)
    , m_clientType(configuration->m_clientType)
    , m_appRootPath(Configuration::getAppRootPath())
    , m_specifications(specifications)
{
}

int MakeDownloadReplaceListFunc::getFileCount(QSettings& settings)
{
    int count = 0;
    const QStringList sections = settings.childGroups();
    for (const QString& section : sections) {
        settings.beginGroup(section);
        count += settings.allKeys().size();
        settings.endGroup();
    }
    return count;
}

bool MakeDownloadReplaceListFunc::run()
{
    FileSpecifications& specs = *m_specifications;
    specs.clear();
    const QString iniPath = m_tempDir + QLatin1Char('/') + m_clientType + QStringLiteral(".ini");
    emit message(QStringLiteral("Compiling download and replace list"));

    QSettings settings(iniPath, QSettings::IniFormat);
    const int n = getFileCount(settings);
    if (n == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }

    int k = 0;
    const QStringList sections = settings.childGroups();
    for (const QString& section : sections) {
        settings.beginGroup(section);
        const QStringList keys = settings.allKeys();
        if (section == QLatin1String(kDeleteSection)) {
            for (const QString& key : keys) {
                ++k;
                emit progress(qreal(k) / n);
                // Keys are paths below the installation; the settings reader
                // has already decoded escapes such as %2E%2E.
                if (!FileSpecifications::staysInside(key)) {
                    emit message(QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section));
                    return false;
                }
                if (existsInInstallation(m_appRootPath + QLatin1Char('/') + key))
                    specs.deleteList.append(key);
            }
        } else {
            for (const QString& key : keys) {
                ++k;
                emit progress(qreal(k) / n);
                const QStringList fields = settingText(settings, key).split(QLatin1String(kFieldSeparator));
                FileDownloadSpecification download;
                download.dir = section;
                download.fileName = key;
                FileReplaceSpecification replace;
                replace.dir = section;
                replace.fileName = key;
                bool valid = (fields.size() == 2 || fields.size() == 5) && FileSpecifications::staysInside(key);
                if (valid) {
                    download.md5 = fields.at(0);
                    valid = readSize(fields.at(1), download.size);
                }
                if (valid && fields.size() == 5) {
                    replace.md5 = fields.at(2);
                    replace.unzipFileName = fields.at(4);
                    valid = readSize(fields.at(3), replace.size)
                        && (replace.unzipFileName.isEmpty() || FileSpecifications::staysInside(replace.unzipFileName));
                }
                // Keys and unpacked names are paths below the installation and
                // the temporary directory: one that leaves them stops the run.
                if (!valid) {
                    emit message(QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section));
                    return false;
                }

                const QString installed = m_appRootPath + QLatin1Char('/') + replace.destFileName(QString());
                const QString& installedMd5 = replace.hasUnzip() ? replace.md5 : download.md5;
                if (md5Matches(installed, installedMd5))
                    continue;
                specs.replaceList.append(replace);
                if (!md5Matches(m_tempDir + QLatin1Char('/') + key, download.md5))
                    specs.downloadList.append(download);
            }
        }
        settings.endGroup();
    }
    return true;
}

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration* configuration, FileSpecifications& specifications, QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_configuration(configuration)
    , m_destSpecifications(specifications)
    , m_specifications(new FileSpecifications)
{
}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunction()
{
    m_specifications.reset(new FileSpecifications);
    return new MakeDownloadReplaceListFunc(m_configuration, m_specifications);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    if (ok)
        m_destSpecifications = *m_specifications;
    ASyncTaskSpecification::runDone(ok);
}
