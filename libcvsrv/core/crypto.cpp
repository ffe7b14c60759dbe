// Module part of the crypto layer: start, random bytes, one-shot digests, key
// derivation and the OpenSSL error lines.
#include "crypto.h"

#include "cryptoTrace.h"
#include "debugLog.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace cvsrv::crypto {

namespace {

std::once_flag g_once;
std::atomic<bool> g_ready{false};
std::recursive_mutex* g_randomLock = nullptr;

void StartOnce() {
    // Never destroyed: random bytes may be drawn from static destructors.
    g_randomLock = new std::recursive_mutex;
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1 ||
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) != 1) {
        DebugPrintCryptoErrorMsg("crypto::Initialize");
        return;
    }
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "crypto::Initialize: Using %s version\n",
                OpenSSL_version(OPENSSL_VERSION));
    g_ready = true;
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "crypto::Initialize: Cryptography module ready\n");
}

} // namespace

void WipeWithFF(void* bytes, size_t count) {
    if (bytes == nullptr)
        return;
    volatile uint8_t* p = static_cast<volatile uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i)
        p[i] = 0xFF;
}

CVSRV_RC Initialize() {
    Trace trace("crypto::Initialize");
    std::call_once(g_once, StartOnce);
    if (!g_ready) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "crypto::Initialize: Cryptography module initialization failed\n");
        return CVSRV_RC_GeneralFailure;
    }
    return CVSRV_RC_Success;
}

CVSRV_RC GenerateRandomBytes(void* buffer, size_t count) {
    if (!g_ready)
        return CVSRV_RC_GeneralFailure;
    if (count == 0)
        return CVSRV_RC_Success;
    if (buffer == nullptr || count > static_cast<size_t>(INT32_MAX))
        return CVSRV_RC_GeneralFailure;
    std::lock_guard<std::recursive_mutex> lock(*g_randomLock);
    if (RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(count)) != 1) {
        DebugPrintCryptoErrorMsg("crypto::GenerateRandomBytes");
        return CVSRV_RC_GeneralFailure;
    }
    return CVSRV_RC_Success;
}

CVSRV_RC _CreateMsgDigest(AlgorithmId algorithm, const void* data, size_t length, uint8_t* output,
                          size_t outputSize, const void* key, size_t keyLength) {
    if (!g_ready)
        return CVSRV_RC_GeneralFailure;
    MsgDigest digest(algorithm, key, keyLength);
    CVSRV_RC rc = digest->Update(data, length);
    if (rc != CVSRV_RC_Success)
        return rc;
    return digest->Finish(output, outputSize);
}

CVSRV_RC DeriveKey_DRAX(const uint8_t* secret, size_t secretLength, uint8_t* output,
                        size_t outputLength) {
    Trace trace("crypto::DeriveKey_DRAX");
    if (outputLength != kSymmetricKeyBytes)
        return CVSRV_RC_InvalidSize;

    static constexpr char kLabel[] = "KLIX_KDF";
    static constexpr size_t kMessageBytes = 4 + 8 + 1 + 14 + 4;
    static_assert(kMessageBytes == 31);

    uint8_t key[64] = {};
    uint8_t message[kMessageBytes] = {};
    uint8_t mac[64] = {};

    message[0] = 1; // counter 1, little-endian
    memcpy(message + 4, kLabel, 8);
    message[12] = 0;
    memcpy(message + 13, kDraxKdfContext, 14);
    message[27] = 0x00; // 512 bits, little-endian
    message[28] = 0x02;

    CVSRV_RC rc = _CreateMsgDigest(kAlgSha384, secret, secretLength, key, 48);
    if (rc == CVSRV_RC_Success)
        rc =
            _CreateMsgDigest(kAlgSha512, message, sizeof message, mac, sizeof mac, key, sizeof key);
    if (rc == CVSRV_RC_Success)
        memcpy(output, mac, kSymmetricKeyBytes);

    WipeWithFF(mac, sizeof mac);
    WipeWithFF(message, sizeof message);
    WipeWithFF(key, sizeof key);
    return rc;
}

CVSRV_RC DeriveKey(uint32_t method, const uint8_t* secret, size_t secretLength, SymmetricKey& key) {
    Trace trace("crypto::DeriveKey");
    const uint32_t keyLength = key->GetKeyLength();
    if (keyLength != kSymmetricKeyBytes)
        return CVSRV_RC_InvalidAlgorithm;
    if (secret == nullptr && secretLength != 0)
        return CVSRV_RC_InvalidParameter;

    uint8_t work[kSymmetricKeyBytes];
    memset(work, 0, sizeof work);
    CVSRV_RC rc;
    if (method == kDeriveRawSecret) {
        memcpy(work, secret, std::min<size_t>(keyLength, secretLength));
        rc = CVSRV_RC_Success;
    } else if (method == kDeriveDrax) {
        rc = DeriveKey_DRAX(secret, secretLength, work, keyLength);
    } else {
        rc = CVSRV_RC_InvalidAlgorithm;
    }
    if (rc == CVSRV_RC_Success)
        rc = key->SetKeyBytes(work, keyLength);
    WipeWithFF(work, sizeof work);
    return rc;
}

void DebugPrintCryptoErrorMsg(const char* tag) {
    unsigned long error;
    while ((error = ERR_get_error()) != 0) {
        char text[511];
        ERR_error_string_n(error, text, sizeof text);
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "%s: %s\n", tag, text);
    }
}

void DebugPrintX509StoreErrorMsg(X509_STORE_CTX* context, const char* tag) {
    if (context == nullptr)
        return;
    const int error = X509_STORE_CTX_get_error(context);
    CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "%s: %s (depth %d)\n", tag, X509_verify_cert_error_string(error),
                X509_STORE_CTX_get_error_depth(context));
}

bool IsOpenSSLVersion3OrLater() {
    const char* text = OpenSSL_version(OPENSSL_VERSION);
    const char* blank = text ? strchr(text, ' ') : nullptr;
    int major = 0, minor = 0, patch = 0;
    if (blank == nullptr || sscanf(blank + 1, "%d.%d.%d", &major, &minor, &patch) < 1)
        return false;
    return major > 2;
}

const char* GetCryptoBackendName() {
    return "openssl";
}

} // namespace cvsrv::crypto
