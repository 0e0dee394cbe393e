// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include "tasks/asynctaskspecification.h"

#include <QString>

struct TrustedKey;

// Worker-thread check of one file: the MD5 sum when md5Sum is given (compared
// ignoring case), otherwise the RSA signature in filePath + ".sig" against the
// compiled-in keys. crypt_init() must have run before. Reports problems through
// message().
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT
public:
    CheckSigFunc(const QString& filePath, const QString& md5Sum);

    // Usable directly (without a task) on any thread; the result is the verdict.
    bool run() override;
    // The signature check itself, with the trusted verification keys given
    // as PKCS#1 RSAPublicKey DER: true when filePath + ".sig" is a valid
    // signature of filePath made with any of them. Only a ".sig" of exactly
    // the signature length of one of the keys is read, and the checked file is
    // hashed streamed: neither can exhaust memory. When a file cannot be used,
    // problem receives the log line for it. Any thread.
    static bool checkFileSignature(const QString& filePath, const TrustedKey* keys, int keyCount,
                                   QString* problem = nullptr);
    // The same with one key (keyDer may be longer than the key; trailing bytes are ignored).
    static bool checkFileSignature(const QString& filePath, const unsigned char* keyDer,
                                   unsigned long keyLen, QString* problem = nullptr);

    // True when the file at sigPath has exactly the length of a signature by
    // the compiled-in key: a failed check is then the signature's verdict, not
    // a damaged transfer.
    static bool hasSignatureSize(const QString& sigPath);

private:
    bool checkMD5();
    bool checkRSA();

    QString filePath;
    QString md5Sum;
};

// Decides whether a file is the one the release describes. Emits checkDone
// once per run with the verdict, before the task's own finished or canceled.
// A failed check cancels with error when cancelOnFailure, else finishes.
class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // md5Sum empty selects the signature check.
    CheckSignatureTaskSpecification(const QString& filePath, const QString& md5Sum,
                                    bool cancelOnFailure, QObject* parent, double weight);

    QString checkedFile() const { return filePath; }

protected:
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

signals:
    void checkDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    QString filePath;
    QString md5Sum;
    bool cancelOnFailure;
};
