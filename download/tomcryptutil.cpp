// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "download/tomcryptutil.h"

// Both stay -1 until crypt_init() fills them; hash_msg and verify_digest pass hash_idx to the
// library.
int hash_idx = -1;
int prng_idx = -1;

crypt_exception::crypt_exception(const std::string& text)
    : text(text)
{
}

const char* crypt_exception::what() const noexcept
{
    return text.c_str();
}

void crypt_init()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sprng");
    // The big-number provider must be set before rsa_import or any RSA call.
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    hash_idx = find_hash("sha1");
    prng_idx = find_prng("sprng");
}

void check_err(const char* name, int err)
{
    if (err == CRYPT_OK)
        return;
    throw crypt_exception(std::string(name) + ": " + error_to_string(err));
}

void hash_msg(const unsigned char* in, unsigned long len, unsigned char* out)
{
    // 20 is the SHA-1 digest length; out must have room for that many bytes.
    unsigned long outLen = 20;
    check_err("hash_memory", hash_memory(hash_idx, in, len, out, &outLen));
}

void load_key(Rsa_key* key, const unsigned char* in, unsigned long len)
{
    check_err("rsa_import", rsa_import(in, len, key));
}

bool verify_msg(Rsa_key* key, const unsigned char* msg, unsigned long msgLen,
                unsigned char* sig, unsigned long sigLen)
{
    unsigned char digest[20];
    hash_msg(msg, msgLen, digest);
    return verify_digest(key, digest, sig, sigLen);
}

bool verify_digest(Rsa_key* key, const unsigned char* digest, unsigned char* sig, unsigned long sigLen)
{
    int valid = 0;
    // The check uses PSS padding, SHA-1 and a salt length of 8. check_err throws only on library
    // errors; a signature that simply does not match returns with valid 0, so the result is false.
    check_err("rsa_verify_hash",
              rsa_verify_hash_ex(sig, sigLen, digest, 20, LTC_PKCS_1_PSS, hash_idx, 8, &valid, key));
    return valid == 1;
}

unsigned long signature_size(Rsa_key* key)
{
    // Any size outside 1..8192 is turned into a crypt_exception through check_err.
    const int size = rsa_get_size(key);
    // The library answers INT_MAX for a missing key.
    if (size <= 0 || size > 8192)
        check_err("rsa_get_size", CRYPT_INVALID_ARG);
    return (unsigned long)size;
}

bool builtWithDemoKey()
{
    return PUBLIC_KEY_IS_DEMO;
}
