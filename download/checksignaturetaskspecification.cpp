// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/checksignaturetaskspecification.h"

#include "download/tomcryptutil.h"

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

CheckSigFunc::CheckSigFunc(const QString& filePath, const QString& md5Sum)
    : filePath(filePath)
    , md5Sum(md5Sum)
{
}

bool CheckSigFunc::run()
{
    return md5Sum.isEmpty() ? checkRSA() : checkMD5();
}

bool CheckSigFunc::checkMD5()
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(filePath));
        return false;
    }
    QByteArray md5;
    if (!md5OfFile(file, md5)) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(filePath));
        return false;
    }
    return QString::fromLatin1(md5.toHex()).compare(md5Sum, Qt::CaseInsensitive) == 0;
}

bool CheckSigFunc::md5OfFile(QFile& file, QByteArray& md5)
{
    return hashOfFile(file, QCryptographicHash::Md5, md5);
}

bool CheckSigFunc::hashOfFile(QFile& file, QCryptographicHash::Algorithm algorithm, QByteArray& digest)
{
    QCryptographicHash hash(algorithm);
    static constexpr qint64 kChunk = 1 << 20;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    const qint64 size = file.size();
    qint64 total = 0;
    for (;;) {
        const qint64 n = file.read(buffer.data(), kChunk);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        total += n;
    }
    // A file that shrank while being read is not what was checked.
    if (total != size)
        return false;
    digest = hash.result();
    return true;
}

bool CheckSigFunc::checkRSA()
{
    QString problem;
    const bool valid = checkFileSignature(filePath, PUBLIC_KEY, PUBLIC_KEY_BUFFER_SIZE, &problem);
    if (!problem.isEmpty())
        emit message(problem);
    return valid;
}

bool CheckSigFunc::checkFileSignature(const QString& filePath, const unsigned char* keyDer,
                                      unsigned long keyLen, QString* problem)
{
    const auto report = [problem](const QString& text) {
        if (problem)
            *problem = text;
    };
    QFile content(filePath);
    if (!content.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        report(QStringLiteral("Could not open file %1 for reading").arg(filePath));
        return false;
    }
    const QString sigPath = filePath + QStringLiteral(".sig");
    QFile sigFile(sigPath);
    if (!sigFile.open(QIODevice::ReadOnly)) {
        report(QStringLiteral("Could not open file %1 for reading").arg(sigPath));
        return false;
    }
    Rsa_key key;
    try {
        load_key(&key, keyDer, keyLen);
    } catch (const crypt_exception&) {
        return false;
    }
    bool valid = false;
    try {
        // Anyone on the path can answer for a mirror: a ".sig" of any other
        // size is not a signature, and is not read.
        const qint64 expected = qint64(signature_size(&key));
        QByteArray signature;
        QByteArray digest;
        if (sigFile.size() != expected) {
            report(QStringLiteral("Signature file %1 has %2 bytes, not the %3 of a signature")
                       .arg(sigPath)
                       .arg(sigFile.size())
                       .arg(expected));
        } else if ((signature = sigFile.read(expected)).size() != expected) {
            report(QStringLiteral("could not read file %1 correctly").arg(sigPath));
        } else if (!hashOfFile(content, QCryptographicHash::Sha1, digest) || digest.size() != 20) {
            report(QStringLiteral("could not read file %1 correctly").arg(filePath));
        } else {
            valid = verify_digest(&key, reinterpret_cast<const unsigned char*>(digest.constData()),
                                  reinterpret_cast<unsigned char*>(signature.data()),
                                  (unsigned long)signature.size());
        }
    } catch (const crypt_exception&) {
        valid = false;
    }
    rsa_free(&key);
    return valid;
}

bool CheckSigFunc::hasSignatureSize(const QString& sigPath)
{
    Rsa_key key;
    try {
        load_key(&key, PUBLIC_KEY, PUBLIC_KEY_BUFFER_SIZE);
    } catch (const crypt_exception&) {
        return false;
    }
    const qint64 expected = qint64(signature_size(&key));
    rsa_free(&key);
    const QFileInfo info(sigPath);
    return info.isFile() && info.size() == expected;
}

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString& filePath,
                                                                 const QString& md5Sum,
                                                                 bool cancelOnFailure,
                                                                 QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , filePath(filePath)
    , md5Sum(md5Sum)
    , cancelOnFailure(cancelOnFailure)
{
}

ASyncFunc* CheckSignatureTaskSpecification::createFunction()
{
    return new CheckSigFunc(filePath, md5Sum);
}

void CheckSignatureTaskSpecification::runDone(bool ok)
{
    if (state != Running)
        return;
    if (ok) {
        emit checkDone(true, this);
        finish();
        return;
    }
    emit message(QStringLiteral("Signature check failed for %1").arg(filePath));
    emit checkDone(false, this);
    if (cancelOnFailure)
        errorCancel();
    else
        finish();
}
