// Symmetric keys and AES-256 in GCM and CBC mode of the crypto layer.
#include "crypto.h"

#include "cryptoTrace.h"
#include "debugLog.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace cvsrv::crypto {

// ---- key -----------------------------------------------------------------

SymmetricKey::SymmetricKey(AlgorithmId algorithm) : m_pImpl(&m_impl), m_impl(algorithm) {}

SymmetricKey::~SymmetricKey() = default;

SymmetricKey::SymmetricKeyImpl::SymmetricKeyImpl(AlgorithmId algorithm) {
    SetAlgorithm(algorithm);
}

SymmetricKey::SymmetricKeyImpl::~SymmetricKeyImpl() {
    OPENSSL_cleanse(m_key, sizeof m_key);
}

CVSRV_RC SymmetricKey::SymmetricKeyImpl::SetAlgorithm(AlgorithmId algorithm) {
    m_algorithm = algorithm;
    m_keyLength = algorithm >> 19;
    return Usable() ? CVSRV_RC_Success : CVSRV_RC_InvalidAlgorithm;
}

CVSRV_RC SymmetricKey::SymmetricKeyImpl::GenerateRandomKey() {
    if (!Usable())
        return CVSRV_RC_InvalidAlgorithm;
    return GenerateRandomBytes(m_key, m_keyLength);
}

CVSRV_RC SymmetricKey::SymmetricKeyImpl::SetKeyBytes(const uint8_t* bytes, size_t count) {
    if (!Usable())
        return CVSRV_RC_InvalidAlgorithm;
    if (bytes == nullptr)
        return CVSRV_RC_InvalidParameter;
    if (count != m_keyLength)
        return CVSRV_RC_InvalidSize;
    memcpy(m_key, bytes, m_keyLength);
    return CVSRV_RC_Success;
}

CVSRV_RC SymmetricKey::SymmetricKeyImpl::GetKeyBytes(uint8_t* bytes, size_t count) const {
    if (!Usable())
        return CVSRV_RC_InvalidAlgorithm;
    if (bytes == nullptr)
        return CVSRV_RC_InvalidParameter;
    if (count < m_keyLength)
        return CVSRV_RC_BufferTooSmall;
    memcpy(bytes, m_key, m_keyLength);
    return CVSRV_RC_Success;
}

const uint8_t* SymmetricKey::SymmetricKeyImpl::KeyBytes() const {
    return Usable() ? m_key : nullptr;
}

// ---- cipher --------------------------------------------------------------

SymmetricCipher::SymmetricCipher(SymmetricKey* key) : m_pImpl(&m_impl) {
    if (key != nullptr)
        m_impl.SetKey(key);
}

SymmetricCipher::~SymmetricCipher() = default;

SymmetricCipher::SymmetricCipherImpl::~SymmetricCipherImpl() {
    EVP_CIPHER_CTX_free(m_ctx);
}

CVSRV_RC SymmetricCipher::SymmetricCipherImpl::SetKey(SymmetricKey* key) {
    Trace trace("crypto::SymmetricCipherImpl::SetKey");
    EVP_CIPHER_CTX_free(m_ctx);
    m_ctx = nullptr;
    m_key = nullptr;
    m_aead = false;
    if (key == nullptr)
        return CVSRV_RC_InvalidParameter;
    if ((*key)->GetKeyLength() != kSymmetricKeyBytes)
        return CVSRV_RC_InvalidAlgorithm;
    m_key = key;
    m_aead = (((*key)->GetAlgorithm() >> 8) & 0xFF) == 2;
    m_ctx = EVP_CIPHER_CTX_new();
    if (m_ctx == nullptr) {
        DebugPrintCryptoErrorMsg("crypto::SymmetricCipherImpl");
        return CVSRV_RC_GeneralFailure;
    }
    return CVSRV_RC_Success;
}

// One pass over the whole input; arguments are checked by the callers.
CVSRV_RC SymmetricCipher::SymmetricCipherImpl::Pass(bool encrypt, const uint8_t* input,
                                                    size_t length, uint8_t* output,
                                                    size_t* outputLength, const uint8_t* iv,
                                                    size_t ivLength, uint8_t* tag) {
    static constexpr char kTag[] = "crypto::SymmetricCipherImpl";
    const EVP_CIPHER* cipher = m_aead ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
    const int enc = encrypt ? 1 : 0;
    *outputLength = 0;

    if (EVP_CipherInit_ex(m_ctx, cipher, nullptr, nullptr, nullptr, enc) != 1 ||
        (m_aead && EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(ivLength),
                                       nullptr) != 1)) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "crypto::SymmetricCipherImpl: EVP_CipherInit_ex[1] failed\n");
        DebugPrintCryptoErrorMsg(kTag);
        return CVSRV_RC_GeneralFailure;
    }
    const uint8_t* key = (*m_key)->KeyBytes();
    if (key == nullptr || EVP_CipherInit_ex(m_ctx, nullptr, nullptr, key, iv, enc) != 1) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "crypto::SymmetricCipherImpl: EVP_CipherInit_ex[2] failed\n");
        DebugPrintCryptoErrorMsg(kTag);
        return CVSRV_RC_GeneralFailure;
    }
    int written = 0;
    if (EVP_CipherUpdate(m_ctx, output, &written, input, static_cast<int>(length)) != 1) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::SymmetricCipherImpl: EVP_CipherUpdate failed\n");
        DebugPrintCryptoErrorMsg(kTag);
        return CVSRV_RC_GeneralFailure;
    }
    if (m_aead && !encrypt &&
        EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kGcmTagBytes), tag) !=
            1) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "crypto::SymmetricCipherImpl: EVP_CTRL_GCM_SET_TAG failed\n");
        DebugPrintCryptoErrorMsg(kTag);
        OPENSSL_cleanse(output, length);
        return CVSRV_RC_GeneralFailure;
    }
    int last = 0;
    if (EVP_CipherFinal_ex(m_ctx, output + written, &last) != 1) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::SymmetricCipherImpl: EVP_CipherFinal_ex failed\n");
        DebugPrintCryptoErrorMsg(kTag);
        if (!encrypt) // never hand out unauthenticated or badly padded plain text
            OPENSSL_cleanse(output, static_cast<size_t>(written));
        return (m_aead && !encrypt) ? CVSRV_RC_IncorrectGCMTag : CVSRV_RC_GeneralFailure;
    }
    written += last;
    if (m_aead && encrypt &&
        EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kGcmTagBytes), tag) !=
            1) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "crypto::SymmetricCipherImpl: EVP_CTRL_GCM_GET_TAG failed\n");
        DebugPrintCryptoErrorMsg(kTag);
        OPENSSL_cleanse(output, static_cast<size_t>(written));
        return CVSRV_RC_GeneralFailure;
    }
    *outputLength = static_cast<size_t>(written);
    return CVSRV_RC_Success;
}

namespace {

// Checks shared by the four operations; nothing is written on a refusal.
CVSRV_RC CheckCommon(const void* ctx, const uint8_t* input, size_t length, const uint8_t* output,
                     const size_t* outputLength, const uint8_t* iv) {
    if (ctx == nullptr)
        return CVSRV_RC_InvalidOperation;
    if ((input == nullptr && length != 0) || output == nullptr || outputLength == nullptr ||
        iv == nullptr)
        return CVSRV_RC_InvalidParameter;
    if (length > static_cast<size_t>(INT_MAX) - kAesBlockBytes)
        return CVSRV_RC_InvalidSize;
    return CVSRV_RC_Success;
}

// CBC: a key of a non-AEAD algorithm, a whole IV block and room for the result.
CVSRV_RC CheckCbc(bool hasKey, bool aead, const void* ctx, const uint8_t* input, size_t length,
                  const uint8_t* output, const size_t* outputLength, const uint8_t* iv,
                  size_t ivLength, size_t outputCapacity, size_t needed) {
    if (!hasKey)
        return CVSRV_RC_InvalidOperation;
    if (aead)
        return CVSRV_RC_NotSupported;
    CVSRV_RC rc = CheckCommon(ctx, input, length, output, outputLength, iv);
    if (rc != CVSRV_RC_Success)
        return rc;
    if (ivLength != kAesBlockBytes)
        return CVSRV_RC_InvalidSize;
    return outputCapacity < needed ? CVSRV_RC_BufferTooSmall : CVSRV_RC_Success;
}

// GCM: a key of an AEAD algorithm, the caller's IV length, at most one IV
// block, and the tag exactly 16 bytes.
CVSRV_RC CheckGcm(bool hasKey, bool aead, const void* ctx, const uint8_t* input, size_t length,
                  const uint8_t* output, const size_t* outputLength, const uint8_t* iv,
                  size_t ivLength, const uint8_t* tag, size_t tagLength) {
    if (!hasKey)
        return CVSRV_RC_InvalidOperation;
    if (!aead)
        return CVSRV_RC_NotSupported;
    CVSRV_RC rc = CheckCommon(ctx, input, length, output, outputLength, iv);
    if (rc != CVSRV_RC_Success)
        return rc;
    if (tag == nullptr)
        return CVSRV_RC_InvalidParameter;
    if (ivLength == 0 || ivLength > kAesBlockBytes || tagLength != kGcmTagBytes)
        return CVSRV_RC_InvalidSize;
    return CVSRV_RC_Success;
}

} // namespace

CVSRV_RC SymmetricCipher::SymmetricCipherImpl::Encrypt(const uint8_t* input, size_t length,
                                                       uint8_t* output, size_t outputCapacity,
                                                       size_t* outputLength, const uint8_t* iv,
                                                       size_t ivLength) {
    Trace trace("crypto::SymmetricCipherImpl::Encrypt");
    // PKCS #7 padding always adds 1 to 16 bytes.
    CVSRV_RC rc =
        CheckCbc(m_key != nullptr, m_aead, m_ctx, input, length, output, outputLength, iv, ivLength,
                 outputCapacity, (length / kAesBlockBytes + 1) * kAesBlockBytes);
    if (rc != CVSRV_RC_Success)
        return rc;
    return Pass(true, input, length, output, outputLength, iv, ivLength, nullptr);
}

CVSRV_RC SymmetricCipher::SymmetricCipherImpl::Decrypt(const uint8_t* input, size_t length,
                                                       uint8_t* output, size_t outputCapacity,
                                                       size_t* outputLength, const uint8_t* iv,
                                                       size_t ivLength) {
    Trace trace("crypto::SymmetricCipherImpl::Decrypt");
    // One update over the whole input holds back its last block, so the plain
    // text never needs more room than the cipher text.
    CVSRV_RC rc = CheckCbc(m_key != nullptr, m_aead, m_ctx, input, length, output, outputLength, iv,
                           ivLength, outputCapacity, length);
    if (rc != CVSRV_RC_Success)
        return rc;
    return Pass(false, input, length, output, outputLength, iv, ivLength, nullptr);
}

CVSRV_RC SymmetricCipher::SymmetricCipherImpl::EncryptAEAD(const uint8_t* input, size_t length,
                                                           uint8_t* output, size_t* outputLength,
                                                           const uint8_t* iv, size_t ivLength,
                                                           uint8_t* tag, size_t tagLength) {
    Trace trace("crypto::SymmetricCipherImpl::EncryptAEAD");
    CVSRV_RC rc = CheckGcm(m_key != nullptr, m_aead, m_ctx, input, length, output, outputLength, iv,
                           ivLength, tag, tagLength);
    if (rc != CVSRV_RC_Success)
        return rc;
    return Pass(true, input, length, output, outputLength, iv, ivLength, tag);
}

CVSRV_RC SymmetricCipher::SymmetricCipherImpl::DecryptAEAD(const uint8_t* input, size_t length,
                                                           uint8_t* output, size_t* outputLength,
                                                           const uint8_t* iv, size_t ivLength,
                                                           const uint8_t* tag, size_t tagLength) {
    Trace trace("crypto::SymmetricCipherImpl::DecryptAEAD");
    CVSRV_RC rc = CheckGcm(m_key != nullptr, m_aead, m_ctx, input, length, output, outputLength, iv,
                           ivLength, tag, tagLength);
    if (rc != CVSRV_RC_Success)
        return rc;
    // OpenSSL only reads the expected tag.
    return Pass(false, input, length, output, outputLength, iv, ivLength,
                const_cast<uint8_t*>(tag));
}

} // namespace cvsrv::crypto
