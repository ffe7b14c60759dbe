// The key derivation of the application-token logins.
#include "debugLog.h"
#include "redfishClient.h"

#include <cctype>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace redfish {

// Derives outLength bytes with OpenSSL's KBKDF. The key is required; salt, info and seed are
// optional and left out when null or empty. Mode and MAC names are checked here first, so an
// unsupported one gets its own log message instead of a general derivation failure.
CVSRV_RC Client::KeyBasedKeyDeriveGeneric(const uint8_t* key, size_t keyLength,
                                          const uint8_t* salt, size_t saltLength,
                                          const uint8_t* info, size_t infoLength,
                                          const uint8_t* seed, size_t seedLength, uint8_t* out,
                                          size_t outLength, const char* digest, const char* mode,
                                          const char* mac) {
    if (key == nullptr || out == nullptr || outLength == 0 || digest == nullptr ||
        mode == nullptr || mac == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "Invalid input parameters - key, out, alg, mode, or mac is NULL.\n");
        return CVSRV_RC_InvalidParameter;
    }
    // The comparison is exact, so "Counter" is refused.
    if (strcmp(mode, "counter") != 0 && strcmp(mode, "feedback") != 0 &&
        strcmp(mode, "double-pipeline") != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Unsupported KBKDF mode: %s. Supported modes: %s, %s, %s.\n",
                    mode, "counter", "feedback", "double-pipeline");
        return CVSRV_RC_GeneralFailure;
    }
    if (strcmp(mac, "HMAC") != 0 && strcmp(mac, "CMAC") != 0 && strcmp(mac, "KMAC128") != 0 &&
        strcmp(mac, "KMAC256") != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "Unsupported MAC algorithm: %s. Supported MACs: %s, %s, %s, %s.\n", mac,
                    "HMAC", "CMAC", "KMAC128", "KMAC256");
        return CVSRV_RC_GeneralFailure;
    }
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
    if (kdf == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Failed to fetch KBKDF EVP_KDF_fetch.\n");
        return CVSRV_RC_GeneralFailure;
    }
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can go at once, which also
    // covers the case where no context was made.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Failed to create KDF context.\n");
        return CVSRV_RC_GeneralFailure;
    }
    // Room for exactly four fixed parameters, three optional ones and the end marker; a further
    // parameter needs a larger array.
    OSSL_PARAM params[8];
    size_t n = 0;
    // Length 0 makes OpenSSL measure the string itself. The casts are needed because the
    // constructors take non-const pointers.
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char*>(mac), 0);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key), keyLength);
    // In this KDF the salt parameter carries the label, info the context and seed the initial
    // value of the feedback mode.
    if (salt != nullptr && saltLength != 0)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt), saltLength);
    if (info != nullptr && infoLength != 0)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info), infoLength);
    if (seed != nullptr && seedLength != 0)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed), seedLength);
    // OpenSSL reads the array up to this marker, so it has to follow the last parameter in use.
    params[n] = OSSL_PARAM_construct_end();
    int ok = EVP_KDF_derive(ctx, out, outLength, params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "EVP_KDF_derive failed with mode=%s, mac=%s, digest=%s\n",
                    mode, mac, digest);
        return CVSRV_RC_GeneralFailure;
    }
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "KBKDF derivation successful with mode  \n");
    return CVSRV_RC_Success;
}

// Turns a token of 32 hexadecimal characters into a derived key of the same form. The token is
// decoded to a 16-byte key, whose SHA-384 hash becomes the seed; KBKDF in feedback mode with HMAC
// then yields 16 bytes from key, label, context and seed. output is written only on success.
CVSRV_RC Client::KeyBasedKeyDeriveAppToken(const char* token, size_t tokenLength,
                                           const char* label, size_t labelLength,
                                           const char* context, size_t contextLength,
                                           cvsrv::String& output) {
    auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
    bool valid = token != nullptr && tokenLength == 32 && label != nullptr && labelLength != 0 &&
                 context != nullptr && contextLength != 0;
    // valid is part of the loop condition, so a null token or one of another length is not read at
    // all.
    for (size_t i = 0; valid && i < 32; ++i)
        valid = hex(token[i]);
    // A token that is not 32 hexadecimal characters is refused, showing nothing of it.
    if (!valid) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KeyBasedKeyDeriveAppToken: invalid input parameters\n");
        return CVSRV_RC_InvalidParameter;
    }
    // 48 bytes is the size of a SHA-384 digest; the 16 derived bytes become 32 characters.
    uint8_t key[16], seed[48], derived[16];
    for (size_t i = 0; i < 16; ++i) {
        // Two characters make one byte: "4f" gives 0x4f, or 79. The added zero ends the string for
        // strtoul.
        char pair[3] = {token[2 * i], token[2 * i + 1], 0};
        key[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    // From here on errors are recorded in rc instead of returned, so that every path reaches the
    // cleanup at the end.
    CVSRV_RC rc = CVSRV_RC_Success;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_MD* sha384 = md ? EVP_MD_fetch(nullptr, "SHA384", nullptr) : nullptr;
    unsigned int seedLength = 0;
    if (md == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Failed to create EVP_MD_CTX.\n");
        rc = CVSRV_RC_GeneralFailure;
    } else if (sha384 == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "Failed to fetch SHA384 digest.\n");
        rc = CVSRV_RC_GeneralFailure;
    } else if (EVP_DigestInit_ex(md, sha384, nullptr) != 1 ||
               EVP_DigestUpdate(md, key, sizeof key) != 1 ||
               EVP_DigestFinal_ex(md, seed, &seedLength) != 1 || seedLength != sizeof seed) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "DigestInit,DigestUpdate,DigestFinal failed.\n");
        rc = CVSRV_RC_GeneralFailure;
    }
    // Both functions accept null, so this also serves the paths where creating or fetching failed.
    EVP_MD_free(sha384);
    EVP_MD_CTX_free(md);
    if (rc == CVSRV_RC_Success) {
        // The label is passed in the salt position and the context in the info position. Swapping
        // them would give a different key.
        rc = KeyBasedKeyDeriveGeneric(key, sizeof key, reinterpret_cast<const uint8_t*>(label),
                                      labelLength, reinterpret_cast<const uint8_t*>(context),
                                      contextLength, seed, sizeof seed, derived, sizeof derived,
                                      "SHA384", "feedback", "HMAC");
        if (rc != CVSRV_RC_Success)
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KeyBasedKeyDeriveGeneric failed.\n");
    }
    if (rc == CVSRV_RC_Success) {
        // 32 digits and a terminator. Each snprintf writes two digits and a zero that the next one
        // overwrites; a byte of 0x0a becomes "0a", so the length is fixed.
        char text[33];
        for (size_t i = 0; i < 16; ++i)
            snprintf(text + 2 * i, 3, "%02x", derived[i]);
        output = cvsrv::String::Copy(text);
        // The text is the derived key in readable form, so the stack copy is cleared as soon as
        // output has been set.
        OPENSSL_cleanse(text, sizeof text);
    }
    // Key, seed and derived bytes are cleared on success and failure alike; OPENSSL_cleanse is not
    // optimized away as a plain memset could be.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(seed, sizeof seed);
    OPENSSL_cleanse(derived, sizeof derived);
    return rc;
}

} // namespace redfish
