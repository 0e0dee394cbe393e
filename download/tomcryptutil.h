// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <exception>
#include <string>

#include <tomcrypt.h>

// One release verification key: PKCS#1 RSAPublicKey DER.
struct TrustedKey
{
    const unsigned char* der;
    unsigned long size;
};

// The keys compiled in (UPDATER_PUBLIC_KEY_DER): a release signed with any of
// them is accepted, so that a publisher can move to a new key.
extern const TrustedKey TRUSTED_KEYS[];
extern const int TRUSTED_KEY_COUNT;
// True when the build chose the demo key (UPDATER_DEMO_KEY), whose private
// half is public.
extern const bool PUBLIC_KEY_IS_DEMO;

// True when this binary verifies releases with the demo key: updates are not
// protected, and the update engine says so once per run.
bool builtWithDemoKey();

typedef rsa_key Rsa_key;

// The only exception type of the updater; it never leaves the callers of
// these functions.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(const std::string& text);
    const char* what() const noexcept override;

private:
    std::string text;
};

// Table indexes of SHA-1 and of the sprng generator, set by crypt_init().
extern int hash_idx;
extern int prng_idx;

// Registers sprng, the big-number provider and SHA-1. Call once on the
// event-loop thread before any check; throws crypt_exception. Idempotent.
void crypt_init();
// SHA-1 of in; writes 20 bytes to out.
void hash_msg(const unsigned char* in, unsigned long len, unsigned char* out);
// Imports a DER RSA key; the caller frees it with rsa_free on success.
void load_key(Rsa_key* key, const unsigned char* in, unsigned long len);
// True when sig is a valid RSA-PSS (SHA-1, salt length 8) signature of msg.
bool verify_msg(Rsa_key* key, const unsigned char* msg, unsigned long msgLen,
                unsigned char* sig, unsigned long sigLen);
// The same for a message whose 20-byte SHA-1 digest was computed elsewhere
// (streamed, for files of any size).
bool verify_digest(Rsa_key* key, const unsigned char* digest, unsigned char* sig, unsigned long sigLen);
// Length in bytes of every signature made with key (its modulus length).
unsigned long signature_size(Rsa_key* key);
// Throws crypt_exception("name: <library error text>") unless err is CRYPT_OK.
void check_err(const char* name, int err);
