// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "download/tomcryptutil.h"

#include <QByteArray>
#include <QString>

// An RSA private release key: reads unencrypted PEM files (PKCS#1 "RSA PRIVATE
// KEY" or PKCS#8 "PRIVATE KEY"), makes new key pairs, signs the product ini
// the way the updater checks it. crypt_init() must have run before any use.
class ReleaseKey
{
public:
    ReleaseKey();
    ~ReleaseKey();
    ReleaseKey(const ReleaseKey&) = delete;
    ReleaseKey& operator=(const ReleaseKey&) = delete;

    // False with a one-line reason (missing, encrypted, not RSA, not private, ...).
    bool load(const QString& pemPath, QString* error);
    // A fresh key of the given size with public exponent 65537.
    bool generate(int bits, QString* error);

    int bits() const;
    // PKCS#1 RSAPublicKey DER, the form the updater compiles in.
    QByteArray publicDer() const;
    // PKCS#1 RSAPrivateKey in PEM ("RSA PRIVATE KEY").
    QByteArray privatePem() const;
    // RSA-PSS over SHA-1, salt length 8; empty with a reason on failure.
    QByteArray sign(const QByteArray& message, QString* error) const;

private:
    void clear();

    mutable Rsa_key m_key;
    bool m_loaded;
};
