// Certificates and their keys in the crypto layer: import, validation, sign,
// verify, RSA encrypt and decrypt.
#include "crypto.h"

#include "cryptoSettings.h"
#include "cryptoTrace.h"
#include "debugLog.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>

namespace cvsrv::crypto {

namespace {

// Comma-and-blank separators, RFC 2253 escaping, quotes escaped.
constexpr unsigned long kNameFlags = 0x2031F;

bool IsPem(const uint8_t* data, size_t length) {
    return length >= 10 && memcmp(data, "-----BEGIN", 10) == 0;
}

int ResolveEncoding(const uint8_t* data, size_t length, int encoding) {
    if (encoding == kEncodingDetect)
        return IsPem(data, length) ? kEncodingPem : kEncodingDer;
    return encoding;
}

// Hands the given password to OpenSSL; without one OpenSSL would prompt on the
// terminal, which a daemon must never do.
int PasswordCallback(char* buffer, int size, int, void* user) {
    const char* password = static_cast<const char*>(user);
    if (password == nullptr || size <= 0)
        return 0;
    const size_t length = strlen(password);
    if (length > static_cast<size_t>(size))
        return 0;
    memcpy(buffer, password, length);
    return static_cast<int>(length);
}

bool RenderName(const X509_NAME* name, std::string& text) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return false;
    bool ok = X509_NAME_print_ex(bio, name, 0, kNameFlags) >= 0;
    if (ok) {
        char* bytes = nullptr;
        const long n = BIO_get_mem_data(bio, &bytes);
        text.assign(bytes ? bytes : "", n > 0 ? static_cast<size_t>(n) : 0);
    }
    BIO_free(bio);
    return ok;
}

const EVP_MD* DigestOf(AlgorithmId algorithm) {
    switch (algorithm & ~kAlgKeyedBit) {
    case kAlgSha1:
        return EVP_sha1();
    case kAlgSha256:
        return EVP_sha256();
    case kAlgSha384:
        return EVP_sha384();
    case kAlgSha512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

bool FileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

PublicKeyContext::PublicKeyContext() : m_pImpl(&m_impl) {}

PublicKeyContext::~PublicKeyContext() = default;

PublicKeyContext::PublicKeyImpl::~PublicKeyImpl() {
    Clear();
}

void PublicKeyContext::PublicKeyImpl::Clear() {
    X509_free(m_cert);
    EVP_PKEY_free(m_publicKey);
    EVP_PKEY_free(m_privateKey);
    m_cert = nullptr;
    m_publicKey = nullptr;
    m_privateKey = nullptr;
    m_selfSigned = 0;
    m_defaultCert = 0;
    m_keyAlgorithm = 0;
}

// Takes ownership of cert on success.
CVSRV_RC PublicKeyContext::PublicKeyImpl::ProcessCertificate(X509* cert) {
    EVP_PKEY* key = X509_get_pubkey(cert);
    if (key == nullptr) {
        DebugPrintCryptoErrorMsg("crypto::ProcessCertificate");
        return CVSRV_RC_InvalidDataFormat;
    }
    AlgorithmId algorithm = 0;
    const int type = EVP_PKEY_get_base_id(key);
    if (type == EVP_PKEY_RSA) {
        switch (EVP_PKEY_get_bits(key)) {
        case 1024:
            algorithm = kAlgRsa1024;
            break;
        case 2048:
            algorithm = kAlgRsa2048;
            break;
        case 4096:
            algorithm = kAlgRsa4096;
            break;
        }
    } else if (type == EVP_PKEY_EC) {
        char group[64] = {};
        size_t groupLength = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength) == 1 &&
            strcmp(group, "secp384r1") == 0)
            algorithm = kAlgEcP384;
    }
    if (algorithm == 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::ProcessCertificate: Unknown public key type\n");
        EVP_PKEY_free(key);
        return CVSRV_RC_InvalidAlgorithm;
    }

    std::string subject, issuer;
    const bool haveSubject = RenderName(X509_get_subject_name(cert), subject);
    if (haveSubject)
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "crypto::PublicKeyImpl: Subject: %.*s\n",
                    static_cast<int>(subject.size()), subject.data());
    else
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::PublicKeyImpl: Can't get certificate Subject\n");
    const bool haveIssuer = RenderName(X509_get_issuer_name(cert), issuer);
    if (haveIssuer)
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "crypto::PublicKeyImpl: Issuer:  %.*s\n",
                    static_cast<int>(issuer.size()), issuer.data());
    else
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::PublicKeyImpl: Can't get certificate Issuer\n");

    m_selfSigned = haveSubject && haveIssuer && subject == issuer;
    if (m_selfSigned)
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "crypto::PublicKeyImpl: Self-signed certificate\n");
    m_defaultCert = haveIssuer && issuer == kDefaultIssuerText;
    if (m_defaultCert)
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "crypto::PublicKeyImpl: Default Vyr certificate\n");

    m_cert = cert;
    m_publicKey = key;
    m_keyAlgorithm = algorithm;
    return CVSRV_RC_Success;
}

CVSRV_RC PublicKeyContext::PublicKeyImpl::ImportCertificate(const uint8_t* data, size_t length,
                                                            int encoding) {
    Trace trace("crypto::ImportCertificate");
    if (m_cert != nullptr)
        return CVSRV_RC_InvalidOperation;
    if (data == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX))
        return CVSRV_RC_InvalidParameter;
    X509* cert = nullptr;
    if (ResolveEncoding(data, length, encoding) == kEncodingPem) {
        BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length));
        cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
    } else {
        const unsigned char* p = data;
        cert = d2i_X509(nullptr, &p, static_cast<long>(length));
    }
    if (cert == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::ImportCertificate: X509 parse failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportCertificate");
        return CVSRV_RC_InvalidDataFormat;
    }
    CVSRV_RC rc = ProcessCertificate(cert);
    if (rc != CVSRV_RC_Success)
        X509_free(cert);
    return rc;
}

CVSRV_RC PublicKeyContext::PublicKeyImpl::ImportPFX(const uint8_t* data, size_t length,
                                                    const char* password, int encoding) {
    Trace trace("crypto::ImportPFX");
    if (m_cert != nullptr || m_publicKey != nullptr || m_privateKey != nullptr)
        return CVSRV_RC_InvalidOperation;
    if (data == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX))
        return CVSRV_RC_InvalidParameter;
    if (ResolveEncoding(data, length, encoding) != kEncodingDer)
        return CVSRV_RC_InvalidDataFormat;

    BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length));
    PKCS12* p12 = bio ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
    BIO_free(bio);
    if (p12 == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::ImportPFX: d2i_PKCS12_bio failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPFX");
        return CVSRV_RC_InvalidDataFormat;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const int parsed = PKCS12_parse(p12, password, &key, &cert, nullptr);
    PKCS12_free(p12);
    if (parsed != 1) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::ImportPFX: PKCS12_parse failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPFX");
        EVP_PKEY_free(key);
        X509_free(cert);
        return CVSRV_RC_InvalidDataFormat;
    }
    if (cert == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::ImportPFX: No certificate found\n");
        EVP_PKEY_free(key);
        return CVSRV_RC_InvalidDataFormat;
    }
    CVSRV_RC rc = ProcessCertificate(cert);
    if (rc != CVSRV_RC_Success) {
        X509_free(cert);
        EVP_PKEY_free(key);
        return rc;
    }
    m_privateKey = key;
    return CVSRV_RC_Success;
}

CVSRV_RC PublicKeyContext::PublicKeyImpl::ImportPrivateKey(const uint8_t* data, size_t length,
                                                           const char* password, int encoding) {
    Trace trace("crypto::ImportPrivateKey");
    if (m_publicKey == nullptr || m_privateKey != nullptr)
        return CVSRV_RC_InvalidOperation;
    if (data == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX))
        return CVSRV_RC_InvalidParameter;
    void* user = const_cast<char*>(password);
    BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length));
    EVP_PKEY* key = nullptr;
    if (bio != nullptr) {
        if (ResolveEncoding(data, length, encoding) == kEncodingPem)
            key = PEM_read_bio_PrivateKey(bio, nullptr, PasswordCallback, user);
        else
            key = d2i_PKCS8PrivateKey_bio(bio, nullptr, PasswordCallback, user);
        BIO_free(bio);
    }
    if (key == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "crypto::ImportPrivateKey: PKCS #8 import failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPrivateKey");
        return CVSRV_RC_InvalidDataFormat;
    }
    if (X509_check_private_key(m_cert, key) != 1) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "crypto::ImportPrivateKey: Private key doesn't match certificate\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPrivateKey");
        EVP_PKEY_free(key);
        return CVSRV_RC_InvalidDataFormat;
    }
    m_privateKey = key;
    return CVSRV_RC_Success;
}

CVSRV_RC PublicKeyContext::PublicKeyImpl::GetSignatureAlgorithm(uint32_t* kind,
                                                                AlgorithmId* digest) const {
    if (m_cert == nullptr)
        return CVSRV_RC_GeneralFailure;
    uint32_t k = 0;
    AlgorithmId d = 0;
    switch (X509_get_signature_nid(m_cert)) {
    case NID_sha1WithRSAEncryption:
        k = kSignatureRsa, d = kAlgSha1;
        break;
    case NID_sha256WithRSAEncryption:
        k = kSignatureRsa, d = kAlgSha256;
        break;
    case NID_sha384WithRSAEncryption:
        k = kSignatureRsa, d = kAlgSha384;
        break;
    case NID_sha512WithRSAEncryption:
        k = kSignatureRsa, d = kAlgSha512;
        break;
    case NID_md5WithRSAEncryption:
        k = kSignatureRsa, d = kAlgMd5;
        break;
    case NID_ecdsa_with_SHA1:
        k = kSignatureEcdsa, d = kAlgSha1;
        break;
    case NID_ecdsa_with_SHA256:
        k = kSignatureEcdsa, d = kAlgSha256;
        break;
    case NID_ecdsa_with_SHA384:
        k = kSignatureEcdsa, d = kAlgSha384;
        break;
    case NID_ecdsa_with_SHA512:
        k = kSignatureEcdsa, d = kAlgSha512;
        break;
    case NID_rsassaPss:
        k = kSignatureRsaPss, d = 0;
        break;
    }
    if (kind)
        *kind = k;
    if (digest)
        *digest = d;
    return CVSRV_RC_Success;
}

CVSRV_RC PublicKeyContext::PublicKeyImpl::ExportCertificate(uint8_t* buffer, uint32_t* length,
                                                            int encoding) {
    Trace trace("crypto::ExportCertificate");
    if (encoding != kEncodingDer)
        return CVSRV_RC_InvalidDataFormat;
    if (m_cert == nullptr)
        return CVSRV_RC_GeneralFailure;
    if (length == nullptr)
        return CVSRV_RC_InvalidParameter;
    const int needed = i2d_X509(m_cert, nullptr);
    if (needed <= 0) {
        DebugPrintCryptoErrorMsg("crypto::ExportCertificate");
        return CVSRV_RC_GeneralFailure;
    }
    if (buffer == nullptr || *length < static_cast<uint32_t>(needed))
        return CVSRV_RC_InvalidSize;
    unsigned char* p = buffer;
    *length = static_cast<uint32_t>(i2d_X509(m_cert, &p));
    return CVSRV_RC_Success;
}

CVSRV_RC PublicKeyContext::PublicKeyImpl::ValidateCertificate() {
    Trace trace("crypto::ValidateCertificate");
    if (m_cert == nullptr)
        return CVSRV_RC_InvalidOperation;
    if (m_defaultCert)
        return CVSRV_RC_DefaultCertificate;
    if (m_selfSigned)
        return CVSRV_RC_SelfSignedCertificate;

    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    CVSRV_RC rc = CVSRV_RC_CAChainInvalid;
    if (store != nullptr && ctx != nullptr) {
        for (const char* file : {kVyrCaFile, kBmcCaFile})
            if (FileExists(file) && X509_STORE_load_file(store, file) != 1)
                DebugPrintCryptoErrorMsg("crypto::ValidateCertificate");
        if (X509_STORE_set_default_paths(store) != 1)
            DebugPrintCryptoErrorMsg("crypto::ValidateCertificate");
        if (X509_STORE_CTX_init(ctx, store, m_cert, nullptr) == 1) {
            if (X509_verify_cert(ctx) == 1)
                rc = CVSRV_RC_Success;
            else
                DebugPrintX509StoreErrorMsg(ctx, "crypto::ValidateCertificate");
        }
    }
    DebugPrintCryptoErrorMsg("crypto::ValidateCertificate");
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return rc;
}

CVSRV_RC PublicKeyContext::PublicKeyImpl::Encrypt(const uint8_t* input, uint32_t length,
                                                  uint8_t* output, uint32_t* outputLength) {
    Trace trace("crypto::Encrypt");
    if (m_publicKey == nullptr)
        return CVSRV_RC_InvalidOperation;
    if (EVP_PKEY_get_base_id(m_publicKey) != EVP_PKEY_RSA)
        return CVSRV_RC_NotSupported;
    if (input == nullptr || output == nullptr || outputLength == nullptr)
        return CVSRV_RC_InvalidParameter;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_publicKey, nullptr);
    size_t written = *outputLength;
    const bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
                    EVP_PKEY_encrypt(ctx, output, &written, input, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        DebugPrintCryptoErrorMsg("crypto::Encrypt");
        return CVSRV_RC_GeneralFailure;
    }
    *outputLength = static_cast<uint32_t>(written);
    return CVSRV_RC_Success;
}

CVSRV_RC PublicKeyContext::PublicKeyImpl::Decrypt(const uint8_t* input, uint32_t length,
                                                  uint8_t* output, uint32_t* outputLength) {
    Trace trace("crypto::Decrypt");
    if (m_privateKey == nullptr)
        return CVSRV_RC_InvalidOperation;
    if (EVP_PKEY_get_base_id(m_privateKey) != EVP_PKEY_RSA)
        return CVSRV_RC_NotSupported;
    if (input == nullptr || output == nullptr || outputLength == nullptr)
        return CVSRV_RC_InvalidParameter;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_privateKey, nullptr);
    size_t written = *outputLength;
    const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_decrypt(ctx, output, &written, input, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        DebugPrintCryptoErrorMsg("crypto::Decrypt");
        return CVSRV_RC_GeneralFailure;
    }
    *outputLength = static_cast<uint32_t>(written);
    return CVSRV_RC_Success;
}

uint32_t PublicKeyContext::PublicKeyImpl::GetSignatureSize() const {
    if (m_publicKey == nullptr)
        return 0;
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, IsOpenSSLVersion3OrLater()
                                       ? "crypto::PublicKeyImpl: Calling EVP_PKEY_get_size\n"
                                       : "crypto::PublicKeyImpl: Calling EVP_PKEY_size\n");
    const int size = EVP_PKEY_get_size(m_publicKey);
    return size > 0 ? static_cast<uint32_t>(size) : 0;
}

CVSRV_RC PublicKeyContext::PublicKeyImpl::SignMsgDigest(AlgorithmId digestAlgorithm,
                                                        const uint8_t* digest, uint32_t length,
                                                        uint8_t* signature,
                                                        uint32_t* signatureLength) {
    Trace trace("crypto::SignMsgDigest");
    if (m_privateKey == nullptr)
        return CVSRV_RC_InvalidOperation;
    if (digest == nullptr || signature == nullptr || signatureLength == nullptr)
        return CVSRV_RC_InvalidParameter;
    const bool rsa = EVP_PKEY_get_base_id(m_privateKey) == EVP_PKEY_RSA;
    const EVP_MD* md = DigestOf(digestAlgorithm);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_privateKey, nullptr);
    size_t written = *signatureLength;
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1;
    if (ok && rsa)
        ok = md != nullptr && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    ok = ok && EVP_PKEY_sign(ctx, signature, &written, digest, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        DebugPrintCryptoErrorMsg("crypto::SignMsgDigest");
        return CVSRV_RC_GeneralFailure;
    }
    *signatureLength = static_cast<uint32_t>(written);
    return CVSRV_RC_Success;
}

CVSRV_RC PublicKeyContext::PublicKeyImpl::VerifyMsgDigest(AlgorithmId digestAlgorithm,
                                                          const uint8_t* digest, uint32_t length,
                                                          const uint8_t* signature,
                                                          uint32_t signatureLength) {
    Trace trace("crypto::VerifyMsgDigest");
    if (m_publicKey == nullptr)
        return CVSRV_RC_InvalidOperation;
    if (digest == nullptr || signature == nullptr)
        return CVSRV_RC_InvalidParameter;
    const bool rsa = EVP_PKEY_get_base_id(m_publicKey) == EVP_PKEY_RSA;
    const EVP_MD* md = DigestOf(digestAlgorithm);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_publicKey, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1;
    if (ok && rsa)
        ok = md != nullptr && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    ok = ok && EVP_PKEY_verify(ctx, signature, signatureLength, digest, length) == 1;
    EVP_PKEY_CTX_free(ctx);
    DebugPrintCryptoErrorMsg("crypto::VerifyMsgDigest");
    return ok ? CVSRV_RC_Success : CVSRV_RC_IncorrectSignature;
}

} // namespace cvsrv::crypto
