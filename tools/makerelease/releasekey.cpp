// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "tools/makerelease/releasekey.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

namespace {

const int kMaxKeyFileSize = 1 << 20;

QString libraryError(int err)
{
    return QString::fromLatin1(error_to_string(err));
}

// The base64 body between the BEGIN and END lines of the first PEM block, and
// its label; the header lines of an old-style encrypted block go to headers.
bool parsePem(const QByteArray& text, QByteArray* label, QByteArray* der, QByteArray* headers)
{
    const QByteArray begin("-----BEGIN ");
    const int start = text.indexOf(begin);
    if (start < 0)
        return false;
    const int labelEnd = text.indexOf("-----", start + begin.size());
    if (labelEnd < 0)
        return false;
    *label = text.mid(start + begin.size(), labelEnd - start - begin.size());
    const QByteArray end = "-----END " + *label + "-----";
    const int bodyStart = labelEnd + 5;
    const int bodyEnd = text.indexOf(end, bodyStart);
    if (bodyEnd < 0)
        return false;
    QByteArray body;
    const QList<QByteArray> lines = text.mid(bodyStart, bodyEnd - bodyStart).split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.contains(':'))
            *headers += line + '\n';
        else
            body += line;
    }
    const auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return false;
    *der = decoded.decoded;
    return true;
}

} // namespace

ReleaseKey::ReleaseKey()
    : m_key()
    , m_loaded(false)
{
}

ReleaseKey::~ReleaseKey()
{
    clear();
}

void ReleaseKey::clear()
{
    if (m_loaded)
        rsa_free(&m_key);
    m_loaded = false;
}

bool ReleaseKey::load(const QString& pemPath, QString* error)
{
    clear();
    const QFileInfo info(pemPath);
    if (!info.exists()) {
        *error = QStringLiteral("key file %1 does not exist").arg(pemPath);
        return false;
    }
    QFile file(pemPath);
    if (!info.isFile() || info.size() > kMaxKeyFileSize || !file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("key file %1 cannot be read as a key file").arg(pemPath);
        return false;
    }
    QByteArray label, der, headers;
    if (!parsePem(file.readAll(), &label, &der, &headers)) {
        *error = QStringLiteral("key file %1 is not a PEM key").arg(pemPath);
        return false;
    }
    if (label == "ENCRYPTED PRIVATE KEY" || headers.contains("ENCRYPTED")) {
        *error = QStringLiteral("key file %1 is encrypted; give an unencrypted private key "
                                "(openssl pkey -in KEY -out PLAIN.pem)").arg(pemPath);
        return false;
    }
    if (label.contains("PUBLIC KEY") || label == "CERTIFICATE") {
        *error = QStringLiteral("key file %1 holds a public key or certificate, not a private key").arg(pemPath);
        return false;
    }
    int err = CRYPT_OK;
    if (label == "RSA PRIVATE KEY") {
        err = rsa_import(reinterpret_cast<const unsigned char*>(der.constData()), (unsigned long)der.size(), &m_key);
    } else if (label == "PRIVATE KEY") {
        // PKCS#8 names its algorithm; only rsaEncryption (1.2.840.113549.1.1.1) is an RSA key.
        static const char kRsaOid[] = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";
        if (!der.left(32).contains(QByteArray(kRsaOid, sizeof kRsaOid - 1))) {
            *error = QStringLiteral("key file %1 is not an RSA key").arg(pemPath);
            return false;
        }
        err = rsa_import_pkcs8(reinterpret_cast<const unsigned char*>(der.constData()), (unsigned long)der.size(),
                               nullptr, 0, &m_key);
    } else {
        *error = QStringLiteral("key file %1 is not an RSA key (%2)").arg(pemPath, QString::fromLatin1(label));
        return false;
    }
    if (err != CRYPT_OK) {
        *error = QStringLiteral("key file %1 cannot be read: %2").arg(pemPath, libraryError(err));
        return false;
    }
    m_loaded = true;
    if (m_key.type != PK_PRIVATE) {
        clear();
        *error = QStringLiteral("key file %1 holds no private key").arg(pemPath);
        return false;
    }
    return true;
}

bool ReleaseKey::generate(int bits, QString* error)
{
    clear();
    const int err = rsa_make_key(nullptr, prng_idx, bits / 8, 65537, &m_key);
    if (err != CRYPT_OK) {
        *error = QStringLiteral("cannot make a key: %1").arg(libraryError(err));
        return false;
    }
    m_loaded = true;
    return true;
}

int ReleaseKey::bits() const
{
    return m_loaded ? rsa_get_size(&m_key) * 8 : 0;
}

QByteArray ReleaseKey::publicDer() const
{
    QByteArray der(4096, Qt::Uninitialized);
    unsigned long len = (unsigned long)der.size();
    if (!m_loaded || rsa_export(reinterpret_cast<unsigned char*>(der.data()), &len, PK_PUBLIC, &m_key) != CRYPT_OK)
        return QByteArray();
    der.truncate(int(len));
    return der;
}

QByteArray ReleaseKey::privatePem() const
{
    QByteArray der(8192, Qt::Uninitialized);
    unsigned long len = (unsigned long)der.size();
    if (!m_loaded || rsa_export(reinterpret_cast<unsigned char*>(der.data()), &len, PK_PRIVATE, &m_key) != CRYPT_OK)
        return QByteArray();
    der.truncate(int(len));
    const QByteArray base64 = der.toBase64();
    QByteArray pem("-----BEGIN RSA PRIVATE KEY-----\n");
    for (int i = 0; i < base64.size(); i += 64)
        pem += base64.mid(i, 64) + '\n';
    pem += "-----END RSA PRIVATE KEY-----\n";
    return pem;
}

QByteArray ReleaseKey::sign(const QByteArray& message, QString* error) const
{
    if (!m_loaded) {
        *error = QStringLiteral("no key");
        return QByteArray();
    }
    unsigned char digest[20];
    try {
        hash_msg(reinterpret_cast<const unsigned char*>(message.constData()), (unsigned long)message.size(), digest);
    } catch (const crypt_exception& e) {
        *error = QString::fromLatin1(e.what());
        return QByteArray();
    }
    QByteArray signature(1024, Qt::Uninitialized);
    unsigned long len = (unsigned long)signature.size();
    const int err = rsa_sign_hash_ex(digest, sizeof digest, reinterpret_cast<unsigned char*>(signature.data()), &len,
                                     LTC_PKCS_1_PSS, nullptr, prng_idx, hash_idx, 8, &m_key);
    if (err != CRYPT_OK) {
        *error = QStringLiteral("cannot sign: %1").arg(libraryError(err));
        return QByteArray();
    }
    signature.truncate(int(len));
    return signature;
}
