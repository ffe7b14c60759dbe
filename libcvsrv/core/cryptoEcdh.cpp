// ECDH key agreement on P-384 of the crypto layer.
#include "crypto.h"

#include "cryptoTrace.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <cstring>

namespace cvsrv::crypto {

namespace {

const char* CurveName(int nid) {
    return nid == NID_secp384r1 ? "secp384r1" : nullptr;
}

} // namespace

ECDH::ECDH() : m_pImpl(&m_impl) {}

ECDH::~ECDH() = default;

ECDH::ECDHImpl::~ECDHImpl() {
    EVP_PKEY_free(m_ours);
    EVP_PKEY_free(m_peer);
    EC_POINT_free(m_peerPoint);
    WipeWithFF(m_secret, sizeof m_secret);
}

CVSRV_RC ECDH::ECDHImpl::SetCurve(AlgorithmId algorithm) {
    Trace trace("crypto::ECDHImpl::SetCurve");
    if (algorithm != kAlgEcdhP384)
        return CVSRV_RC_GeneralFailure;
    m_curve = NID_secp384r1;
    return CVSRV_RC_Success;
}

CVSRV_RC ECDH::ECDHImpl::GenerateKeyPair() {
    Trace trace("crypto::ECDHImpl::GenerateKeyPair");
    if (m_curve == 0 || m_ours != nullptr)
        return CVSRV_RC_InvalidOperation;
    m_ours = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveName(m_curve));
    if (m_ours == nullptr) {
        DebugPrintCryptoErrorMsg("crypto::GenerateKeyPair");
        return CVSRV_RC_GeneralFailure;
    }
    return CVSRV_RC_Success;
}

CVSRV_RC ECDH::ECDHImpl::ExportOurPublicKey(uint8_t* buffer, uint32_t* length) {
    Trace trace("crypto::ECDHImpl::ExportOurPublicKey");
    if (m_ours == nullptr)
        return CVSRV_RC_InvalidOperation;
    if (length == nullptr)
        return CVSRV_RC_InvalidParameter;
    size_t needed = 0;
    if (EVP_PKEY_get_octet_string_param(m_ours, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &needed) != 1) {
        DebugPrintCryptoErrorMsg("crypto::ExportOurPublicKey");
        return CVSRV_RC_GeneralFailure;
    }
    if (buffer == nullptr || *length < needed)
        return CVSRV_RC_BufferTooSmall;
    size_t written = 0;
    if (EVP_PKEY_get_octet_string_param(m_ours, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buffer, *length,
                                        &written) != 1) {
        DebugPrintCryptoErrorMsg("crypto::ExportOurPublicKey");
        return CVSRV_RC_GeneralFailure;
    }
    *length = static_cast<uint32_t>(written);
    return CVSRV_RC_Success;
}

CVSRV_RC ECDH::ECDHImpl::ImportPeerPublicKey(const uint8_t* bytes, uint32_t length) {
    Trace trace("crypto::ECDHImpl::ImportPeerPublicKey");
    if (m_curve == 0 || m_peer != nullptr)
        return CVSRV_RC_InvalidOperation;
    if (bytes == nullptr || length == 0)
        return CVSRV_RC_GeneralFailure;

    // Decoding checks that the point lies on the curve.
    EC_GROUP* group = EC_GROUP_new_by_curve_name(m_curve);
    EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
    bool ok = point != nullptr && EC_POINT_oct2point(group, point, bytes, length, nullptr) == 1 &&
              EC_POINT_is_on_curve(group, point, nullptr) == 1 &&
              EC_POINT_is_at_infinity(group, point) == 0;
    EC_GROUP_free(group);

    EVP_PKEY* peer = nullptr;
    if (ok) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                             const_cast<char*>(CurveName(m_curve)), 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(bytes),
                                              length),
            OSSL_PARAM_construct_end()};
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
             EVP_PKEY_fromdata(ctx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
        EVP_PKEY_CTX_free(ctx);
    }
    if (!ok) {
        DebugPrintCryptoErrorMsg("crypto::ImportPeerPublicKey");
        EC_POINT_free(point);
        EVP_PKEY_free(peer);
        return CVSRV_RC_GeneralFailure;
    }
    m_peerPoint = point;
    m_peer = peer;
    return CVSRV_RC_Success;
}

CVSRV_RC ECDH::ECDHImpl::ComputeSharedSecret() {
    Trace trace("crypto::ECDHImpl::ComputeSharedSecret");
    if (m_ours == nullptr || m_peer == nullptr)
        return CVSRV_RC_InvalidOperation;
    const size_t size = (static_cast<size_t>(EVP_PKEY_get_bits(m_ours)) + 7) / 8;
    if (size > sizeof m_secret)
        return CVSRV_RC_GeneralFailure;

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_ours, nullptr);
    size_t written = sizeof m_secret;
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_derive_set_peer_ex(ctx, m_peer, 1) == 1 &&
                    EVP_PKEY_derive(ctx, m_secret, &written) == 1 && written == size;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        DebugPrintCryptoErrorMsg("crypto::ComputeSharedSecret");
        WipeWithFF(m_secret, sizeof m_secret);
        m_secretLength = 0;
        return CVSRV_RC_GeneralFailure;
    }
    m_secretLength = written;
    return CVSRV_RC_Success;
}

CVSRV_RC ECDH::ECDHImpl::DeriveKey(uint32_t method, SymmetricKey& key) {
    Trace trace("crypto::ECDHImpl::DeriveKey");
    if (m_secretLength == 0)
        return CVSRV_RC_InvalidOperation;
    return crypto::DeriveKey(method, m_secret, m_secretLength, key);
}

} // namespace cvsrv::crypto
