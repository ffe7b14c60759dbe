// Crypto layer of the service library over OpenSSL 3: random bytes, digests and
// HMAC, ECDH on P-384, certificates and keys, AES-256-GCM/CBC, key derivation.
#pragma once

#include "resultCodes.h"

#include <openssl/ec.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

namespace cvsrv::crypto {

// (bits << 16) | (mode << 8) | kind
typedef uint32_t AlgorithmId;

inline constexpr AlgorithmId kAlgSha1 = 0x00A00002;
inline constexpr AlgorithmId kAlgSha256 = 0x01000002;
inline constexpr AlgorithmId kAlgSha384 = 0x01800002;
inline constexpr AlgorithmId kAlgSha512 = 0x02000002;
inline constexpr AlgorithmId kAlgKeyedBit = 0x00000100;
inline constexpr AlgorithmId kAlgMd5 = 0x00800001;
inline constexpr AlgorithmId kAlgAes256Gcm = 0x01000203;
// AES-256 without an AEAD mode: the cipher runs CBC.
inline constexpr AlgorithmId kAlgAes256Cbc = 0x01000003;
inline constexpr AlgorithmId kAlgRsa1024 = 0x04000004;
inline constexpr AlgorithmId kAlgRsa2048 = 0x08000004;
inline constexpr AlgorithmId kAlgRsa4096 = 0x10000004;
inline constexpr AlgorithmId kAlgEcP384 = 0x01808005;
inline constexpr AlgorithmId kAlgEcdhP384 = 0x01808006;

// Signature kinds of GetSignatureAlgorithm.
inline constexpr uint32_t kSignatureRsa = 4;
inline constexpr uint32_t kSignatureEcdsa = 7;
inline constexpr uint32_t kSignatureRsaPss = 260;

// DeriveKey methods.
inline constexpr uint32_t kDeriveRawSecret = 264;
inline constexpr uint32_t kDeriveDrax = 520;

// Certificate and key encodings.
inline constexpr int kEncodingDetect = 0;
inline constexpr int kEncodingDer = 1;
inline constexpr int kEncodingPem = 2;

inline constexpr size_t kSymmetricKeyBytes = 32;
inline constexpr size_t kGcmTagBytes = 16;
inline constexpr size_t kAesBlockBytes = 16;

// Context text of the channel key derivation; the BMC uses the same bytes.
inline constexpr char kDraxKdfContext[] = "KlixSecSession";
static_assert(sizeof(kDraxKdfContext) == 15);

class SymmetricKey;

// Once-only start; 0 when ready, -1 when not.
CVSRV_RC Initialize();
CVSRV_RC GenerateRandomBytes(void* buffer, size_t count);
// One-shot digest, or HMAC when a key is given.
CVSRV_RC _CreateMsgDigest(AlgorithmId algorithm, const void* data, size_t length, uint8_t* output,
                          size_t outputSize, const void* key = nullptr, size_t keyLength = 0);
CVSRV_RC DeriveKey(uint32_t method, const uint8_t* secret, size_t secretLength, SymmetricKey& key);
// Output must be 32 bytes (else -17).
CVSRV_RC DeriveKey_DRAX(const uint8_t* secret, size_t secretLength, uint8_t* output,
                        size_t outputLength);
void DebugPrintCryptoErrorMsg(const char* tag);
void DebugPrintX509StoreErrorMsg(X509_STORE_CTX* context, const char* tag);
bool IsOpenSSLVersion3OrLater();
const char* GetCryptoBackendName();
// Overwrites secret material with 0xFF in a way the compiler keeps.
void WipeWithFF(void* bytes, size_t count);

// ---- symmetric key -------------------------------------------------------

class SymmetricKey {
  public:
    class ImplBase {
      public:
        virtual ~ImplBase() = default;
        // -19 when the algorithm's key length is not 32 bytes.
        virtual CVSRV_RC SetAlgorithm(AlgorithmId algorithm) = 0;
        virtual AlgorithmId GetAlgorithm() const = 0;
        virtual uint32_t GetKeyLength() const = 0;
        virtual CVSRV_RC GenerateRandomKey() = 0;
        // count must equal the key length (-17).
        virtual CVSRV_RC SetKeyBytes(const uint8_t* bytes, size_t count) = 0;
        virtual CVSRV_RC GetKeyBytes(uint8_t* bytes, size_t count) const = 0;
        // Null while the key length is unusable.
        virtual const uint8_t* KeyBytes() const = 0;
        virtual CVSRV_RC Reserved() = 0;
    };

    explicit SymmetricKey(AlgorithmId algorithm);
    ~SymmetricKey();
    SymmetricKey(const SymmetricKey&) = delete;
    SymmetricKey& operator=(const SymmetricKey&) = delete;
    ImplBase* operator->() const { return m_pImpl; }

  private:
    class SymmetricKeyImpl final : public ImplBase {
      public:
        explicit SymmetricKeyImpl(AlgorithmId algorithm);
        ~SymmetricKeyImpl() override;
        CVSRV_RC SetAlgorithm(AlgorithmId algorithm) override;
        AlgorithmId GetAlgorithm() const override { return m_algorithm; }
        uint32_t GetKeyLength() const override { return m_keyLength; }
        CVSRV_RC GenerateRandomKey() override;
        CVSRV_RC SetKeyBytes(const uint8_t* bytes, size_t count) override;
        CVSRV_RC GetKeyBytes(uint8_t* bytes, size_t count) const override;
        const uint8_t* KeyBytes() const override;
        CVSRV_RC Reserved() override { return CVSRV_RC_NotSupported; }

      private:
        bool Usable() const { return m_keyLength == kSymmetricKeyBytes; }
        AlgorithmId m_algorithm = 0;
        uint8_t m_key[kSymmetricKeyBytes] = {};
        uint32_t m_keyLength = 0;
    };

    ImplBase* m_pImpl;
    SymmetricKeyImpl m_impl;
};

// ---- symmetric cipher ----------------------------------------------------

class SymmetricCipher {
  public:
    class ImplBase {
      public:
        virtual ~ImplBase() = default;
        virtual CVSRV_RC SetKey(SymmetricKey* key) = 0;
        // AES-256-CBC with PKCS #7 padding; outputCapacity bounds what is written
        // (-18 when too small). The IV is 16 bytes.
        virtual CVSRV_RC Encrypt(const uint8_t* input, size_t length, uint8_t* output,
                                 size_t outputCapacity, size_t* outputLength, const uint8_t* iv,
                                 size_t ivLength) = 0;
        // AES-256-GCM without AAD; the output is as long as the input. The tag is
        // 16 bytes.
        virtual CVSRV_RC EncryptAEAD(const uint8_t* input, size_t length, uint8_t* output,
                                     size_t* outputLength, const uint8_t* iv, size_t ivLength,
                                     uint8_t* tag, size_t tagLength) = 0;
        virtual CVSRV_RC Decrypt(const uint8_t* input, size_t length, uint8_t* output,
                                 size_t outputCapacity, size_t* outputLength, const uint8_t* iv,
                                 size_t ivLength) = 0;
        // -21 on a tag mismatch, with the output wiped.
        virtual CVSRV_RC DecryptAEAD(const uint8_t* input, size_t length, uint8_t* output,
                                     size_t* outputLength, const uint8_t* iv, size_t ivLength,
                                     const uint8_t* tag, size_t tagLength) = 0;
    };

    explicit SymmetricCipher(SymmetricKey* key = nullptr);
    ~SymmetricCipher();
    SymmetricCipher(const SymmetricCipher&) = delete;
    SymmetricCipher& operator=(const SymmetricCipher&) = delete;
    ImplBase* operator->() const { return m_pImpl; }

  private:
    class SymmetricCipherImpl final : public ImplBase {
      public:
        ~SymmetricCipherImpl() override;
        CVSRV_RC SetKey(SymmetricKey* key) override;
        CVSRV_RC Encrypt(const uint8_t* input, size_t length, uint8_t* output,
                         size_t outputCapacity, size_t* outputLength, const uint8_t* iv,
                         size_t ivLength) override;
        CVSRV_RC EncryptAEAD(const uint8_t* input, size_t length, uint8_t* output,
                             size_t* outputLength, const uint8_t* iv, size_t ivLength, uint8_t* tag,
                             size_t tagLength) override;
        CVSRV_RC Decrypt(const uint8_t* input, size_t length, uint8_t* output,
                         size_t outputCapacity, size_t* outputLength, const uint8_t* iv,
                         size_t ivLength) override;
        CVSRV_RC DecryptAEAD(const uint8_t* input, size_t length, uint8_t* output,
                             size_t* outputLength, const uint8_t* iv, size_t ivLength,
                             const uint8_t* tag, size_t tagLength) override;

      private:
        CVSRV_RC Pass(bool encrypt, const uint8_t* input, size_t length, uint8_t* output,
                      size_t* outputLength, const uint8_t* iv, size_t ivLength, uint8_t* tag);
        SymmetricKey* m_key = nullptr;
        bool m_aead = false;
        EVP_CIPHER_CTX* m_ctx = nullptr;
    };

    ImplBase* m_pImpl;
    SymmetricCipherImpl m_impl;
};

// ---- message digest ------------------------------------------------------

class MsgDigest {
  public:
    class ImplBase {
      public:
        virtual ~ImplBase() = default;
        virtual size_t GetDigestSize() const = 0;
        virtual CVSRV_RC Update(const void* data, size_t length) = 0;
        virtual CVSRV_RC Finish(uint8_t* output, size_t outputSize) = 0;
    };

    // With a key the digest is keyed (HMAC).
    explicit MsgDigest(AlgorithmId algorithm, const void* key = nullptr, size_t keyLength = 0);
    ~MsgDigest();
    MsgDigest(const MsgDigest&) = delete;
    MsgDigest& operator=(const MsgDigest&) = delete;
    ImplBase* operator->() const { return m_pImpl; }

  private:
    class MsgDigestImpl final : public ImplBase {
      public:
        MsgDigestImpl(AlgorithmId algorithm, const void* key, size_t keyLength);
        ~MsgDigestImpl() override;
        size_t GetDigestSize() const override { return m_size; }
        CVSRV_RC Update(const void* data, size_t length) override;
        CVSRV_RC Finish(uint8_t* output, size_t outputSize) override;

      private:
        EVP_MD_CTX* m_md = nullptr;
        EVP_MAC_CTX* m_mac = nullptr;
        size_t m_size = 0;
    };

    ImplBase* m_pImpl;
    MsgDigestImpl m_impl;
};

// ---- ECDH ----------------------------------------------------------------

class ECDH {
  public:
    class ImplBase {
      public:
        virtual ~ImplBase() = default;
        virtual CVSRV_RC SetCurve(AlgorithmId algorithm) = 0;
        virtual CVSRV_RC GenerateKeyPair() = 0;
        virtual CVSRV_RC Reserved1() = 0;
        virtual CVSRV_RC Reserved2() = 0;
        // Uncompressed point; 97 bytes on P-384.
        virtual CVSRV_RC ExportOurPublicKey(uint8_t* buffer, uint32_t* length) = 0;
        virtual CVSRV_RC Reserved3() = 0;
        virtual CVSRV_RC ImportPeerPublicKey(const uint8_t* bytes, uint32_t length) = 0;
        virtual CVSRV_RC ComputeSharedSecret() = 0;
        virtual CVSRV_RC DeriveKey(uint32_t method, SymmetricKey& key) = 0;
    };

    ECDH();
    ~ECDH();
    ECDH(const ECDH&) = delete;
    ECDH& operator=(const ECDH&) = delete;
    ImplBase* operator->() const { return m_pImpl; }

  private:
    class ECDHImpl final : public ImplBase {
      public:
        ~ECDHImpl() override;
        CVSRV_RC SetCurve(AlgorithmId algorithm) override;
        CVSRV_RC GenerateKeyPair() override;
        CVSRV_RC Reserved1() override { return CVSRV_RC_NotSupported; }
        CVSRV_RC Reserved2() override { return 129; }
        CVSRV_RC ExportOurPublicKey(uint8_t* buffer, uint32_t* length) override;
        CVSRV_RC Reserved3() override { return CVSRV_RC_NotSupported; }
        CVSRV_RC ImportPeerPublicKey(const uint8_t* bytes, uint32_t length) override;
        CVSRV_RC ComputeSharedSecret() override;
        CVSRV_RC DeriveKey(uint32_t method, SymmetricKey& key) override;

      private:
        EVP_PKEY* m_ours = nullptr;
        EVP_PKEY* m_peer = nullptr;
        EC_POINT* m_peerPoint = nullptr;
        int m_curve = 0;
        uint8_t m_secret[128] = {};
        size_t m_secretLength = 0;
    };

    ImplBase* m_pImpl;
    ECDHImpl m_impl;
};

// ---- certificates and keys -----------------------------------------------

class PublicKeyContext {
  public:
    class ImplBase {
      public:
        virtual ~ImplBase() = default;
        virtual CVSRV_RC ImportCertificate(const uint8_t* data, size_t length, int encoding) = 0;
        virtual CVSRV_RC Reserved1() = 0;
        virtual CVSRV_RC ImportCertificateFromStore(const char* storeName) = 0;
        virtual CVSRV_RC Reserved2() = 0;
        virtual CVSRV_RC ImportSmartCardCertificate() = 0;
        virtual CVSRV_RC ImportPFX(const uint8_t* data, size_t length, const char* password,
                                   int encoding) = 0;
        virtual CVSRV_RC ImportPrivateKey(const uint8_t* data, size_t length, const char* password,
                                          int encoding) = 0;
        virtual bool HasCertificate() const = 0;
        virtual bool HasPublicKey() const = 0;
        virtual bool HasPrivateKey() const = 0;
        virtual AlgorithmId GetKeyAlgorithm() const = 0;
        virtual CVSRV_RC GetSignatureAlgorithm(uint32_t* kind, AlgorithmId* digest) const = 0;
        virtual CVSRV_RC ExportCertificate(uint8_t* buffer, uint32_t* length, int encoding) = 0;
        virtual X509* CertificateHandle() const = 0;
        virtual EVP_PKEY* PrivateKeyHandle() const = 0;
        virtual bool IsSelfSigned() const = 0;
        virtual bool IsDefaultCertificate() const = 0;
        virtual CVSRV_RC ValidateCertificate() = 0;
        virtual CVSRV_RC Encrypt(const uint8_t* input, uint32_t length, uint8_t* output,
                                 uint32_t* outputLength) = 0;
        virtual CVSRV_RC Decrypt(const uint8_t* input, uint32_t length, uint8_t* output,
                                 uint32_t* outputLength) = 0;
        virtual uint32_t GetSignatureSize() const = 0;
        virtual CVSRV_RC SignMsgDigest(AlgorithmId digestAlgorithm, const uint8_t* digest,
                                       uint32_t length, uint8_t* signature,
                                       uint32_t* signatureLength) = 0;
        virtual CVSRV_RC VerifyMsgDigest(AlgorithmId digestAlgorithm, const uint8_t* digest,
                                         uint32_t length, const uint8_t* signature,
                                         uint32_t signatureLength) = 0;
    };

    PublicKeyContext();
    ~PublicKeyContext();
    PublicKeyContext(const PublicKeyContext&) = delete;
    PublicKeyContext& operator=(const PublicKeyContext&) = delete;
    ImplBase* operator->() const { return m_pImpl; }

  private:
    class PublicKeyImpl final : public ImplBase {
      public:
        ~PublicKeyImpl() override;
        CVSRV_RC ImportCertificate(const uint8_t* data, size_t length, int encoding) override;
        CVSRV_RC Reserved1() override { return CVSRV_RC_Success; }
        CVSRV_RC ImportCertificateFromStore(const char*) override { return CVSRV_RC_NotSupported; }
        CVSRV_RC Reserved2() override { return CVSRV_RC_Success; }
        CVSRV_RC ImportSmartCardCertificate() override { return CVSRV_RC_NotSupported; }
        CVSRV_RC ImportPFX(const uint8_t* data, size_t length, const char* password,
                           int encoding) override;
        CVSRV_RC ImportPrivateKey(const uint8_t* data, size_t length, const char* password,
                                  int encoding) override;
        bool HasCertificate() const override { return m_cert != nullptr; }
        bool HasPublicKey() const override { return m_publicKey != nullptr; }
        bool HasPrivateKey() const override { return m_privateKey != nullptr; }
        AlgorithmId GetKeyAlgorithm() const override { return m_keyAlgorithm; }
        CVSRV_RC GetSignatureAlgorithm(uint32_t* kind, AlgorithmId* digest) const override;
        CVSRV_RC ExportCertificate(uint8_t* buffer, uint32_t* length, int encoding) override;
        X509* CertificateHandle() const override { return m_cert; }
        EVP_PKEY* PrivateKeyHandle() const override { return m_privateKey; }
        bool IsSelfSigned() const override { return m_selfSigned != 0; }
        bool IsDefaultCertificate() const override { return m_defaultCert != 0; }
        CVSRV_RC ValidateCertificate() override;
        CVSRV_RC Encrypt(const uint8_t* input, uint32_t length, uint8_t* output,
                         uint32_t* outputLength) override;
        CVSRV_RC Decrypt(const uint8_t* input, uint32_t length, uint8_t* output,
                         uint32_t* outputLength) override;
        uint32_t GetSignatureSize() const override;
        CVSRV_RC SignMsgDigest(AlgorithmId digestAlgorithm, const uint8_t* digest, uint32_t length,
                               uint8_t* signature, uint32_t* signatureLength) override;
        CVSRV_RC VerifyMsgDigest(AlgorithmId digestAlgorithm, const uint8_t* digest,
                                 uint32_t length, const uint8_t* signature,
                                 uint32_t signatureLength) override;

      private:
        CVSRV_RC ProcessCertificate(X509* cert);
        void Clear();
        X509* m_cert = nullptr;
        uint8_t m_selfSigned = 0;
        uint8_t m_defaultCert = 0;
        AlgorithmId m_keyAlgorithm = 0;
        EVP_PKEY* m_publicKey = nullptr;
        EVP_PKEY* m_privateKey = nullptr;
    };

    ImplBase* m_pImpl;
    PublicKeyImpl m_impl;
};

} // namespace cvsrv::crypto
