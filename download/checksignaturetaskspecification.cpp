// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/checksignaturetaskspecification.h"

#include "download/tomcryptutil.h"
#include "release/filehash.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <vector>

CheckSigFunc::CheckSigFunc(const QString& filePath, const QString& md5Sum)
    : filePath(filePath)
    , md5Sum(md5Sum)
{
}

bool CheckSigFunc::run()
{
    // An empty MD5 means the file is checked against its ".sig" with the trusted keys; otherwise
    // only its MD5 is compared.
    return md5Sum.isEmpty() ? checkRSA() : checkMD5();
}

bool CheckSigFunc::checkMD5()
{
    QString problem;
    const bool matches = FileHash::checkMd5(filePath, md5Sum, &problem);
    // A problem text is passed on only when the check set one.
    if (!problem.isEmpty())
        emit message(problem);
    return matches;
}

bool CheckSigFunc::checkRSA()
{
    QString problem;
    const bool valid = checkFileSignature(filePath, TRUSTED_KEYS, TRUSTED_KEY_COUNT, &problem);
    if (!problem.isEmpty())
        emit message(problem);
    return valid;
}

bool CheckSigFunc::checkFileSignature(const QString& filePath, const unsigned char* keyDer,
                                      unsigned long keyLen, QString* problem)
{
    // Wraps the single key as a one-element array for the general overload.
    const TrustedKey key = { keyDer, keyLen };
    return checkFileSignature(filePath, &key, 1, problem);
}

namespace {

// The imported keys of one check, freed whatever way it ends.
class ImportedKeys
{
public:
    ImportedKeys(const TrustedKey* keys, int count)
    {
        for (int i = 0; i < count; ++i) {
            Rsa_key key;
            try {
                // A key that fails to load is skipped, and the others still count.
                load_key(&key, keys[i].der, keys[i].size);
            } catch (const crypt_exception&) {
                continue;
            }
            try {
                // signature_size is taken before either push, so a key it rejects is freed and
                // leaves both vectors unchanged; m_keys and m_sizes stay parallel, index by index.
                m_sizes.push_back(qint64(signature_size(&key)));
                m_keys.push_back(key);
            } catch (const crypt_exception&) {
                rsa_free(&key);
            }
        }
    }
    ~ImportedKeys()
    {
        // Frees exactly the keys that were kept; those rejected during import were freed there.
        for (Rsa_key& key : m_keys)
            rsa_free(&key);
    }
    ImportedKeys(const ImportedKeys&) = delete;
    ImportedKeys& operator=(const ImportedKeys&) = delete;

    size_t count() const { return m_keys.size(); }
    Rsa_key* key(size_t i) { return &m_keys[i]; }
    qint64 signatureSize(size_t i) const { return m_sizes[i]; }
    bool acceptsSize(qint64 size) const { return std::find(m_sizes.begin(), m_sizes.end(), size) != m_sizes.end(); }
    // "128" or "256 or 384".
    QString sizesText() const
    {
        std::vector<qint64> sizes = m_sizes;
        std::sort(sizes.begin(), sizes.end());
        // Example: sizes 384, 256 and 256 give "256 or 384".
        sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
        QStringList texts;
        for (qint64 size : sizes)
            texts << QString::number(size);
        return texts.join(QStringLiteral(" or "));
    }

private:
    std::vector<Rsa_key> m_keys;
    std::vector<qint64> m_sizes;
};

} // namespace

bool CheckSigFunc::checkFileSignature(const QString& filePath, const TrustedKey* keys, int keyCount,
                                      QString* problem)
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
    ImportedKeys imported(keys, keyCount);
    // Every key failed to import, so nothing could verify a signature.
    if (imported.count() == 0) {
        report(QStringLiteral("No usable release verification key"));
        return false;
    }
    // Anyone on the path can answer for a mirror: a ".sig" of any other size
    // than a trusted key's signature is not a signature, and is not read.
    const qint64 size = sigFile.size();
    if (!imported.acceptsSize(size)) {
        report(QStringLiteral("Signature file %1 has %2 bytes, not the %3 of a signature")
                   .arg(sigPath)
                   .arg(size)
                   .arg(imported.sizesText()));
        return false;
    }
    // The size matched some key's, so this read is bounded by the largest accepted signature.
    QByteArray signature = sigFile.read(size);
    if (signature.size() != size) {
        report(QStringLiteral("could not read file %1 correctly").arg(sigPath));
        return false;
    }
    QByteArray digest;
    // A SHA-1 digest is 20 bytes; any other length means hashing failed.
    if (!FileHash::ofFile(content, QCryptographicHash::Sha1, digest) || digest.size() != 20) {
        report(QStringLiteral("could not read file %1 correctly").arg(filePath));
        return false;
    }
    for (size_t i = 0; i < imported.count(); ++i) {
        // Only keys whose signature length equals the file's size are tried: with keys of 256 and
        // 384 bytes and a 256-byte file, only the first is tried.
        if (imported.signatureSize(i) != size)
            continue;
        try {
            if (verify_digest(imported.key(i), reinterpret_cast<const unsigned char*>(digest.constData()),
                              reinterpret_cast<unsigned char*>(signature.data()), (unsigned long)signature.size()))
                return true;
        } catch (const crypt_exception&) {
            // Not a signature of this key; another may still match.
        }
    }
    // No key verified the file: false with no problem text, so checkRSA emits nothing and runDone
    // reports the failure.
    return false;
}

bool CheckSigFunc::hasSignatureSize(const QString& sigPath)
{
    const QFileInfo info(sigPath);
    // Imports the trusted keys anew on each call; a missing path or a directory gives false.
    return info.isFile() && ImportedKeys(TRUSTED_KEYS, TRUSTED_KEY_COUNT).acceptsSize(info.size());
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
    // A result that arrives after the task has left Running is dropped.
    if (state() != TaskState::Running)
        return;
    if (ok) {
        // checkDone is emitted before the task finishes or cancels, on both paths.
        emit checkDone(true, this);
        finish();
        return;
    }
    emit message(QStringLiteral("Signature check failed for %1").arg(filePath));
    emit checkDone(false, this);
    // cancelOnFailure chooses between errorCancel and a plain finish when the check fails.
    if (cancelOnFailure)
        errorCancel();
    else
        finish();
}
