// Message digests and HMAC of the crypto layer.
#include "crypto.h"

#include "cryptoTrace.h"
#include "debugLog.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace cvsrv::crypto {

namespace {

const char* DigestName(AlgorithmId unkeyed) {
    switch (unkeyed) {
    case kAlgSha1:
        return "SHA1";
    case kAlgSha256:
        return "SHA256";
    case kAlgSha384:
        return "SHA384";
    case kAlgSha512:
        return "SHA512";
    default:
        return nullptr;
    }
}

} // namespace

MsgDigest::MsgDigest(AlgorithmId algorithm, const void* key, size_t keyLength)
    : m_pImpl(&m_impl),
      m_impl(key != nullptr ? (algorithm | kAlgKeyedBit) : algorithm, key, keyLength) {}

MsgDigest::~MsgDigest() = default;

MsgDigest::MsgDigestImpl::MsgDigestImpl(AlgorithmId algorithm, const void* key, size_t keyLength) {
    const char* name = DigestName(algorithm & ~kAlgKeyedBit);
    if (name == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::MsgDigestImpl: Invalid algorithm (0x%08X)\n",
                    algorithm);
        return;
    }
    const EVP_MD* md = EVP_get_digestbyname(name);
    if (md == nullptr)
        return;
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, IsOpenSSLVersion3OrLater()
                                       ? "crypto::MsgDigestImpl: Calling EVP_MD_get_size\n"
                                       : "crypto::MsgDigestImpl: Calling EVP_MD_size\n");
    m_size = static_cast<size_t>(EVP_MD_get_size(md));

    if (algorithm & kAlgKeyedBit) {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        m_mac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MAC_free(mac);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
            OSSL_PARAM_construct_end()};
        // An empty key is still a key: hand OpenSSL a valid pointer.
        static const unsigned char kNoKey = 0;
        const unsigned char* keyBytes =
            keyLength ? static_cast<const unsigned char*>(key) : &kNoKey;
        if (m_mac == nullptr || EVP_MAC_init(m_mac, keyBytes, keyLength, params) != 1) {
            DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl");
            EVP_MAC_CTX_free(m_mac);
            m_mac = nullptr;
        }
    } else {
        m_md = EVP_MD_CTX_new();
        if (m_md == nullptr || EVP_DigestInit_ex(m_md, md, nullptr) != 1) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::MsgDigestImpl: EVP_DigestInit_ex failed\n");
            DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl");
            EVP_MD_CTX_free(m_md);
            m_md = nullptr;
        }
    }
}

MsgDigest::MsgDigestImpl::~MsgDigestImpl() {
    EVP_MD_CTX_free(m_md);
    EVP_MAC_CTX_free(m_mac);
}

CVSRV_RC MsgDigest::MsgDigestImpl::Update(const void* data, size_t length) {
    if (length == 0)
        return CVSRV_RC_Success;
    if (data == nullptr)
        return CVSRV_RC_InvalidParameter;
    int ok;
    if (m_mac)
        ok = EVP_MAC_update(m_mac, static_cast<const unsigned char*>(data), length);
    else if (m_md)
        ok = EVP_DigestUpdate(m_md, data, length);
    else
        return CVSRV_RC_GeneralFailure;
    if (ok != 1) {
        DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl");
        return CVSRV_RC_GeneralFailure;
    }
    return CVSRV_RC_Success;
}

CVSRV_RC MsgDigest::MsgDigestImpl::Finish(uint8_t* output, size_t outputSize) {
    Trace trace("crypto::MsgDigestImpl::Finish");
    if (m_mac == nullptr && m_md == nullptr)
        return CVSRV_RC_GeneralFailure;
    if (output == nullptr || outputSize < m_size) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "crypto::MsgDigestImpl::Finish: Buffer is too small (%lu < %lu)\n",
                    static_cast<unsigned long>(outputSize), static_cast<unsigned long>(m_size));
        return CVSRV_RC_BufferTooSmall;
    }
    int ok;
    if (m_mac) {
        size_t written = 0;
        ok = EVP_MAC_final(m_mac, output, &written, outputSize);
    } else {
        ok = EVP_DigestFinal_ex(m_md, output, nullptr);
    }
    if (ok != 1) {
        DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl");
        return CVSRV_RC_GeneralFailure;
    }
    return CVSRV_RC_Success;
}

} // namespace cvsrv::crypto
