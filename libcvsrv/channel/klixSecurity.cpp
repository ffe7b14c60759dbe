// KlixSecurity, per channel: key agreement, packet protection, login and
// logout; and the module's credentials.
#include "klixSecurity.h"

#include "credentials.h"
#include "crypto.h"
#include "debugLog.h"
#include "drax.h"
#include "klixChannelRecord.h"
#include "klixSecurityState.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

using namespace cvsrv::crypto;
using namespace klixsec;

struct KLIXSEC_CONTEXT {
    SymmetricKey SessionKey{kAlgAes256Gcm};
    SymmetricCipher Cipher{nullptr};
    uint8_t SendIV[16] = {};
    uint8_t RecvIV[16] = {};
    uint8_t SessionId[32] = {};
    uint8_t SessionDigest[48] = {};
};

// The packets of the key agreement and the logins (little-endian).
#pragma pack(push, 1)
struct KLIXSEC_CERT_RESPONSE {
    KLIXHDR Header;
    uint32_t Status;
    uint16_t CertificateLength;
    uint8_t Certificate[3072]; // DER
    uint16_t EcdhKeyLength;
    uint8_t EcdhKey[256];
    uint16_t SignatureLength;
    uint8_t Signature[256]; // over the SHA-512 of the ECDH key
};
struct KLIXSEC_KEYAGREE_REQUEST {
    KLIXHDR Header;
    uint16_t KeyLength;
    uint8_t Key[256];
    uint8_t Reserved1[16];
    uint16_t SecondKeyLength; // always 0
    uint8_t Reserved2[600];
    uint8_t SendIV[16];
    uint8_t One;
};
struct KLIXSEC_KEYAGREE_RESPONSE {
    KLIXHDR Header;
    uint32_t Status;
    uint8_t RecvIV[16];
};
struct KLIXSEC_LOGIN_REQUEST {
    KLIXHDR Header;
    uint32_t Operation; // 0 login, 1 logout
    char UserName[128];
    char Password[128];
};
struct KLIXSEC_LOGIN_RESPONSE {
    KLIXHDR Header;
    uint32_t Status;
    uint8_t Reserved[8];
    uint32_t Privileges;
    uint8_t SessionId[32];
};
struct KLIXSEC_CERTLOGIN_REQUEST {
    KLIXHDR Header;
    uint8_t Reserved[8];
    uint32_t CertificateLength;
    uint32_t SignatureLength;
    uint8_t Signature[512];
    uint8_t Certificate[3064]; // DER
};
struct KLIXSEC_CERTLOGIN_RESPONSE {
    KLIXHDR Header;
    uint32_t Status;
    uint8_t SessionId[32];
};
#pragma pack(pop)
static_assert(sizeof(KLIXSEC_CERT_RESPONSE) == 3602);
static_assert(offsetof(KLIXSEC_CERT_RESPONSE, Status) == 8 &&
              offsetof(KLIXSEC_CERT_RESPONSE, CertificateLength) == 12 &&
              offsetof(KLIXSEC_CERT_RESPONSE, Certificate) == 14 &&
              offsetof(KLIXSEC_CERT_RESPONSE, EcdhKeyLength) == 3086 &&
              offsetof(KLIXSEC_CERT_RESPONSE, EcdhKey) == 3088 &&
              offsetof(KLIXSEC_CERT_RESPONSE, SignatureLength) == 3344 &&
              offsetof(KLIXSEC_CERT_RESPONSE, Signature) == 3346);
static_assert(sizeof(KLIXSEC_KEYAGREE_REQUEST) == 901);
static_assert(offsetof(KLIXSEC_KEYAGREE_REQUEST, KeyLength) == 8 &&
              offsetof(KLIXSEC_KEYAGREE_REQUEST, Key) == 10 &&
              offsetof(KLIXSEC_KEYAGREE_REQUEST, SecondKeyLength) == 282 &&
              offsetof(KLIXSEC_KEYAGREE_REQUEST, SendIV) == 884 &&
              offsetof(KLIXSEC_KEYAGREE_REQUEST, One) == 900);
static_assert(sizeof(KLIXSEC_KEYAGREE_RESPONSE) == 28 &&
              offsetof(KLIXSEC_KEYAGREE_RESPONSE, Status) == 8 &&
              offsetof(KLIXSEC_KEYAGREE_RESPONSE, RecvIV) == 12);
static_assert(sizeof(KLIXSEC_LOGIN_REQUEST) == 268 &&
              offsetof(KLIXSEC_LOGIN_REQUEST, Operation) == 8 &&
              offsetof(KLIXSEC_LOGIN_REQUEST, UserName) == 12 &&
              offsetof(KLIXSEC_LOGIN_REQUEST, Password) == 140);
static_assert(sizeof(KLIXSEC_LOGIN_RESPONSE) == 56 &&
              offsetof(KLIXSEC_LOGIN_RESPONSE, Status) == 8 &&
              offsetof(KLIXSEC_LOGIN_RESPONSE, Privileges) == 20 &&
              offsetof(KLIXSEC_LOGIN_RESPONSE, SessionId) == 24);
static_assert(sizeof(KLIXSEC_CERTLOGIN_REQUEST) == 3600 &&
              offsetof(KLIXSEC_CERTLOGIN_REQUEST, CertificateLength) == 16 &&
              offsetof(KLIXSEC_CERTLOGIN_REQUEST, SignatureLength) == 20 &&
              offsetof(KLIXSEC_CERTLOGIN_REQUEST, Signature) == 24 &&
              offsetof(KLIXSEC_CERTLOGIN_REQUEST, Certificate) == 536);
static_assert(sizeof(KLIXSEC_CERTLOGIN_RESPONSE) == 44 &&
              offsetof(KLIXSEC_CERTLOGIN_RESPONSE, Status) == 8 &&
              offsetof(KLIXSEC_CERTLOGIN_RESPONSE, SessionId) == 12);

namespace {

constexpr uint16_t KLIXCMD_GetCertificate = 0x0140;
constexpr uint16_t KLIXCMD_KeyAgreement = 0x0141;
constexpr uint16_t KLIXCMD_Session = 0x0078;
constexpr uint16_t KLIXCMD_CertificateLogin = 0x014A;
constexpr uint32_t kTagBytes = 16;
constexpr uint32_t kSessionIdBytes = 32;
constexpr uint32_t kProtectedOverhead = kSessionIdBytes + kTagBytes;
constexpr uint32_t kCertReplySize = sizeof(KLIXSEC_CERT_RESPONSE);
constexpr uint32_t kKeyAgreeRequestSize = sizeof(KLIXSEC_KEYAGREE_REQUEST);
constexpr uint32_t kKeyAgreeReplySize = sizeof(KLIXSEC_KEYAGREE_RESPONSE);
constexpr uint32_t kLoginRequestSize = sizeof(KLIXSEC_LOGIN_REQUEST);
constexpr uint32_t kLoginReplySize = sizeof(KLIXSEC_LOGIN_RESPONSE);
constexpr uint32_t kCertLoginRequestSize = sizeof(KLIXSEC_CERTLOGIN_REQUEST);
constexpr uint32_t kCertLoginReplySize = sizeof(KLIXSEC_CERTLOGIN_RESPONSE);
constexpr uint32_t kMinPackedVersionForCnsa = 0x05012800;
constexpr int kProbeTimeoutMs = 180000;

KLIX_CREDENTIALS s_Credentials{};
uint32_t s_Privileges = 0;
std::once_flag s_forceEcdheOnce;

void PutHeader(uint8_t* p, uint16_t length, uint16_t sequence, uint16_t command, uint8_t flags) {
    KLIXHDR h{length, sequence, command, 0, flags};
    std::memcpy(p, &h, sizeof h);
}

uint16_t U16At(const uint8_t* p, size_t at) {
    uint16_t v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

uint32_t U32At(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

void PutText(uint8_t* at, size_t field, const char* text) {
    size_t n = strnlen(text, field - 1);
    std::memcpy(at, text, n);
}

void Wipe(void* p, size_t n) {
    volatile auto* b = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        b[i] = 0;
}

// The digest of the BMC's ECDH key, once its signature is checked.
void WipeDigestBuffer(uint8_t (&digest)[64]) {
    WipeWithFF(digest, sizeof digest);
}

void BumpCounter(uint8_t* iv) {
    uint32_t counter = U32At(iv, 8) + 1;
    std::memcpy(iv + 8, &counter, sizeof counter);
}

int ChannelNumber(HCHANNEL c) {
    return c->ChannelNumber;
}

int LoginWithPassword(HCHANNEL c, const char* user, const char* password, uint8_t* sessionId) {
    if (s_Generation < 5)
        return KLIXERR_NotSupported;
    uint8_t request[kLoginRequestSize] = {};
    PutHeader(request, kLoginRequestSize, 0xFF05, KLIXCMD_Session, KLIXHDR_FLAG_SECURITY);
    PutText(request + offsetof(KLIXSEC_LOGIN_REQUEST, UserName), 128, user);
    PutText(request + offsetof(KLIXSEC_LOGIN_REQUEST, Password), 128, password);
    uint8_t reply[kLoginReplySize] = {};
    int status = KlixPacketExchange(c, request, reply, sizeof reply);
    Wipe(request, sizeof request);
    if (status != KLIXERR_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "LoginWithPassword: Login transaction failed (%d)\n",
                    status);
        return status;
    }
    uint32_t replyStatus = U32At(reply, offsetof(KLIXSEC_LOGIN_RESPONSE, Status));
    if (replyStatus != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "LoginWithPassword: Login command failed (%08lX)\n",
                    static_cast<unsigned long>(replyStatus));
        return KLIXERR_CommandFailed;
    }
    std::memcpy(sessionId, reply + offsetof(KLIXSEC_LOGIN_RESPONSE, SessionId), kSessionIdBytes);
    s_Privileges = U32At(reply, offsetof(KLIXSEC_LOGIN_RESPONSE, Privileges));
    Wipe(reply, sizeof reply);
    return KLIXERR_Success;
}

int LoginWithCertificate(HCHANNEL c, PublicKeyContext* key, uint8_t* digest, uint8_t* sessionId) {
    if (s_Generation < 5)
        return KLIXERR_NotSupported;
    // The digest serves this one login: it is wiped whatever the outcome.
    struct WipeDigest {
        uint8_t* bytes;
        ~WipeDigest() { Wipe(bytes, 48); }
    } wipeDigest{digest};
    if (key == nullptr || !(*key)->HasCertificate() || !(*key)->HasPublicKey() ||
        !(*key)->HasPrivateKey()) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixSecurity: Client certificate private key is required, returing "
                    "KLIXERR_AccessDenied(%d)\n",
                    KLIXERR_AccessDenied);
        return KLIXERR_AccessDenied;
    }
    auto* request = new (std::nothrow) uint8_t[kCertLoginRequestSize]();
    if (request == nullptr)
        return KLIXERR_NoMemory;
    PutHeader(request, kCertLoginRequestSize, 0xFF07, KLIXCMD_CertificateLogin,
              KLIXHDR_FLAG_SECURITY);
    int status = KLIXERR_Success;
    constexpr size_t kCertAt = offsetof(KLIXSEC_CERTLOGIN_REQUEST, Certificate);
    uint32_t certLength = kCertLoginRequestSize - kCertAt;
    if ((*key)->ExportCertificate(request + kCertAt, &certLength, kEncodingDer) !=
        CVSRV_RC_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixSecurity: Can't get client certificate, returing KLIXERR_AccessDenied "
                    "(%d)\n",
                    KLIXERR_AccessDenied);
        status = KLIXERR_AccessDenied;
    }
    uint32_t sigLength = sizeof(KLIXSEC_CERTLOGIN_REQUEST::Signature);
    if (status == KLIXERR_Success &&
        (*key)->SignMsgDigest(kAlgSha384, digest, 48,
                              request + offsetof(KLIXSEC_CERTLOGIN_REQUEST, Signature),
                              &sigLength) != CVSRV_RC_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixSecurity: Can't sign with client certificate, returning "
                    "KLIXERR_AccessDenied (%d)\n",
                    KLIXERR_AccessDenied);
        status = KLIXERR_AccessDenied;
    }
    uint8_t reply[kCertLoginReplySize] = {};
    if (status == KLIXERR_Success) {
        std::memcpy(request + offsetof(KLIXSEC_CERTLOGIN_REQUEST, CertificateLength), &certLength,
                    4);
        std::memcpy(request + offsetof(KLIXSEC_CERTLOGIN_REQUEST, SignatureLength), &sigLength, 4);
        status = KlixPacketExchange(c, request, reply, sizeof reply);
    }
    Wipe(request, kCertLoginRequestSize);
    delete[] request;
    if (status != KLIXERR_Success)
        return status;
    if (U32At(reply, offsetof(KLIXSEC_CERTLOGIN_RESPONSE, Status)) != 0)
        return KLIXERR_CommandFailed;
    std::memcpy(sessionId, reply + offsetof(KLIXSEC_CERTLOGIN_RESPONSE, SessionId),
                kSessionIdBytes);
    s_Privileges = 0x7FFFFFFF;
    return KLIXERR_Success;
}

int Login(HCHANNEL c, uint8_t* digest, uint8_t* sessionId) {
    int status;
    switch (s_Credentials.CredentialType) {
    case KLIX_CredentialType_ObscuredUserAndPassword: {
        char* user = UnobscureString(s_Credentials.User.pszUserName);
        char* password = UnobscureString(s_Credentials.User.pszPassword);
        status = (user == nullptr || password == nullptr)
                     ? KLIXERR_AccessDenied
                     : LoginWithPassword(c, user, password, sessionId);
        FreeUnobscuredString(user);
        FreeUnobscuredString(password);
        break;
    }
    case KLIX_CredentialType_PublicKey:
        status = LoginWithCertificate(c, s_Credentials.Key.pContext, digest, sessionId);
        break;
    default:
        status = KLIXERR_NotSupported;
    }
    if (status == KLIXERR_CommandFailed)
        status = KLIXERR_AccessDenied;
    if (status == KLIXERR_Success)
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "KlixSecurity: CHANNEL %p (%d): Created session\n",
                    static_cast<void*>(c), ChannelNumber(c));
    return status;
}

// The reply's three length fields must describe bytes that arrived.
bool CertificateReplyConsistent(const uint8_t* reply) {
    using R = KLIXSEC_CERT_RESPONSE;
    constexpr uint32_t certAt = offsetof(R, Certificate), keyAt = offsetof(R, EcdhKey),
                       sigAt = offsetof(R, Signature);
    uint32_t received = U16At(reply, 0);
    uint32_t cert = U16At(reply, offsetof(R, CertificateLength)),
             key = U16At(reply, offsetof(R, EcdhKeyLength)),
             sig = U16At(reply, offsetof(R, SignatureLength));
    return received <= kCertReplySize && cert != 0 && certAt + cert <= offsetof(R, EcdhKeyLength) &&
           key != 0 && keyAt + key <= offsetof(R, SignatureLength) && sig != 0 &&
           sigAt + sig <= kCertReplySize && certAt + cert <= received && keyAt + key <= received &&
           sigAt + sig <= received;
}

} // namespace

void KlixSec_Initialize() {
    if (Initialize() != CVSRV_RC_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSec_Initialize: Crypto services aren't available "
                                       "and DRAX Security isn't supported.\n");
        s_SecurityDisabled = 1;
        return;
    }
    s_SecurityDisabled = 0;
}

void KlixSec_Terminate() {
    FreeCredentials(&s_Credentials);
    s_Privileges = 0;
}

// The room a channel keeps for its security context, whatever our
// context's own size within it.
constexpr uint32_t kContextRoom = 688;
static_assert(sizeof(KLIXSEC_CONTEXT) <= kContextRoom, "the context fits its room");

uint32_t KlixSec_GetContextSize() {
    return kContextRoom;
}

int KlixSec_CreateChannel(HCHANNEL c) {
    c->SecurityContext = new (std::nothrow) KLIXSEC_CONTEXT;
    return c->SecurityContext ? KLIXERR_Success : KLIXERR_NoMemory;
}

void KlixSec_CloseChannel(HCHANNEL c) {
    KLIXSEC_CONTEXT* ctx = c->SecurityContext;
    if (ctx == nullptr)
        return;
    Logout(c);
    Wipe(ctx->SendIV, sizeof ctx->SendIV);
    Wipe(ctx->RecvIV, sizeof ctx->RecvIV);
    Wipe(ctx->SessionId, sizeof ctx->SessionId);
    Wipe(ctx->SessionDigest, sizeof ctx->SessionDigest);
    delete ctx; // the key object wipes its own bytes
    c->SecurityContext = nullptr;
}

bool KlixSec_ShouldEncryptPacket(const void* packet) {
    KLIXHDR h;
    std::memcpy(&h, packet, sizeof h);
    uint16_t command = h.Command & 0x7FFF;
    return h.ServiceId == 0 && command != DRAXCMD_GetStatus && command != KLIXCMD_GetCertificate &&
           command != KLIXCMD_KeyAgreement && command != KLIXCMD_Ping;
}

int KlixSec_PrepareSendPacket(HCHANNEL c, const void* packet, uint32_t length, void* output,
                              uint32_t* outputLength) {
    *outputLength = 0;
    if (length + kProtectedOverhead > KLIX_SECURE_BUFFER_SIZE || length < sizeof(KLIXHDR)) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSec_PrepareSendPacket: Packet is too large\n");
        return KLIXERR_InvalidParameter;
    }
    KLIXSEC_CONTEXT* ctx = c->SecurityContext;
    auto* out = static_cast<uint8_t*>(output);
    std::memcpy(out, packet, length);
    std::memset(out + length, 0xFF, KLIX_SECURE_BUFFER_SIZE - length);
    std::memcpy(out + length, ctx->SessionId, kSessionIdBytes);
    KLIXHDR h;
    std::memcpy(&h, out, sizeof h);
    h.PktLen = static_cast<uint16_t>(length + kProtectedOverhead);
    h.Flags |= KLIXHDR_FLAG_SECURITY;
    std::memcpy(out, &h, sizeof h);
    size_t plainLength = length + kSessionIdBytes - 8;
    size_t written = 0;
    CVSRV_RC rc = ctx->Cipher->EncryptAEAD(out + 8, plainLength, out + 8, &written, ctx->SendIV, 12,
                                           out + length + kSessionIdBytes, kTagBytes);
    BumpCounter(ctx->SendIV);
    if (rc != CVSRV_RC_Success || written != plainLength) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSec_PrepareSendPacket: Encryption failed\n");
        return KLIXERR_AccessDenied;
    }
    *outputLength = length + kProtectedOverhead;
    return KLIXERR_Success;
}

int KlixSec_ProcessRecvPacket(HCHANNEL c, const void* packet, uint32_t receivedLength,
                              void* destination, uint32_t* destinationLength) {
    const auto* in = static_cast<const uint8_t*>(packet);
    auto* dest = static_cast<uint8_t*>(destination);
    if (!KlixSec_ShouldEncryptPacket(packet)) {
        uint32_t n = receivedLength < *destinationLength ? receivedLength : *destinationLength;
        std::memcpy(dest, in, n);
        *destinationLength = n;
        return KLIXERR_Success;
    }
    uint32_t pktLen = U16At(in, 0);
    // Header and tag at least; a shorter packet cannot hold either.
    if (receivedLength < sizeof(KLIXHDR) + kTagBytes || pktLen < sizeof(KLIXHDR) + kTagBytes ||
        pktLen > receivedLength) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixSec_ProcessRecvPacket: Incomplete packet (Recv=%04X, PktLen=%04X)\n",
                    receivedLength, pktLen);
        return KLIXERR_ProtocolError;
    }
    if (*destinationLength < pktLen - kTagBytes) {
        uint32_t full = KLIX_SECURE_BUFFER_SIZE;
        int status = KlixSec_ProcessRecvPacket(c, packet, receivedLength, c->DecryptBuffer, &full);
        if (status != KLIXERR_Success)
            return status;
        uint32_t n = full < *destinationLength ? full : *destinationLength;
        std::memcpy(dest, c->DecryptBuffer, n);
        explicit_bzero(c->DecryptBuffer, full);
        *destinationLength = n;
        return KLIXERR_Success;
    }
    KLIXSEC_CONTEXT* ctx = c->SecurityContext;
    KLIXHDR h;
    std::memcpy(&h, in, sizeof h);
    h.PktLen = static_cast<uint16_t>(pktLen - kTagBytes);
    std::memcpy(dest, &h, sizeof h);
    size_t cipherLength = pktLen - kTagBytes - 8;
    size_t written = 0;
    CVSRV_RC rc = ctx->Cipher->DecryptAEAD(in + 8, cipherLength, dest + 8, &written, ctx->RecvIV,
                                           12, in + pktLen - kTagBytes, kTagBytes);
    BumpCounter(ctx->RecvIV);
    if (rc == CVSRV_RC_IncorrectGCMTag) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSec_ProcessRecvPacket: GCM tag mismatch\n");
        return KLIXERR_AccessDenied;
    }
    if (rc != CVSRV_RC_Success)
        return KLIXERR_AccessDenied;
    *destinationLength = pktLen - kTagBytes;
    return KLIXERR_Success;
}

int KlixSec_NegotiateEncryption(HCHANNEL c) {
    std::call_once(s_forceEcdheOnce, [] { (void)std::getenv("FORCE_ECDHE"); });
    KLIXSEC_CONTEXT* ctx = c->SecurityContext;
    if (ctx == nullptr)
        return KLIXERR_NotSupported;
    int status = UpdateStatus(c);
    if (status != KLIXERR_Success)
        return status;
    if (s_SecurityState >= 6 && s_PackedVersion < kMinPackedVersionForCnsa) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixSec_NegotiateEncryption: SuiteB/CNSA requires Vyr 5 v1.40 or later, "
                    "returning KLIXERR_AccessDenied (%d)\n",
                    KLIXERR_AccessDenied);
        return KLIXERR_AccessDenied;
    }
    if (s_Generation <= 4)
        return KLIXERR_NotSupported;

    uint8_t certRequest[10] = {};
    PutHeader(certRequest, 10, 0xFF03, KLIXCMD_GetCertificate, KLIXHDR_FLAG_SECURITY);
    certRequest[8] = 1;
    auto* cert = new (std::nothrow) uint8_t[kCertReplySize]();
    if (cert == nullptr)
        return KLIXERR_NoMemory;
    status = KlixPacketExchange(c, certRequest, cert, kCertReplySize);
    if (status != KLIXERR_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSecurity: GetCertificate transaction failed (%d)\n",
                    status);
        delete[] cert;
        return status;
    }
    uint32_t certStatus = U32At(cert, offsetof(KLIXSEC_CERT_RESPONSE, Status));
    if (certStatus != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSecurity: GetCertificate command failed (%08lX)\n",
                    static_cast<unsigned long>(certStatus));
        delete[] cert;
        return KLIXERR_CommandFailed;
    }
    if (!CertificateReplyConsistent(cert)) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSecurity: GetCertificate reply lengths invalid\n");
        delete[] cert;
        return KLIXERR_ProtocolError;
    }
    const uint8_t* bmcKey = cert + offsetof(KLIXSEC_CERT_RESPONSE, EcdhKey);
    uint32_t bmcKeyLength = U16At(cert, offsetof(KLIXSEC_CERT_RESPONSE, EcdhKeyLength));

    PublicKeyContext bmc;
    status = KLIXERR_Success;
    if (bmc->ImportCertificate(cert + offsetof(KLIXSEC_CERT_RESPONSE, Certificate),
                               U16At(cert, offsetof(KLIXSEC_CERT_RESPONSE, CertificateLength)),
                               kEncodingDer) != CVSRV_RC_Success) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixSec_NegotiateEncryption: Certificate parse failed,returning "
                    "KLIXERR_AccessDenied (%d)\n",
                    KLIXERR_AccessDenied);
        DebugPrintCryptoErrorMsg("KlixSec_NegotiateEncryption");
        status = KLIXERR_AccessDenied;
    }
    if (status == KLIXERR_Success) {
        CVSRV_RC valid = bmc->ValidateCertificate();
        if (valid == CVSRV_RC_SelfSignedCertificate)
            CVSRV_DEBUG(CVSRV_DEBUG_WARNING, "KlixSec_NegotiateEncryption: Certificate is "
                                             "self-signed and can't be validated\n");
        else if (valid == CVSRV_RC_DefaultCertificate)
            CVSRV_DEBUG(CVSRV_DEBUG_WARNING, "KlixSec_NegotiateEncryption: Default Vyr "
                                             "certificate can't be validated\n");
        else if (valid != CVSRV_RC_Success)
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "KlixSec_NegotiateEncryption: Unable to validate certificate\n%s\n",
                        GetResultCodeText(valid));
    }
    uint8_t* request = nullptr;
    if (status == KLIXERR_Success) {
        request = new (std::nothrow) uint8_t[kKeyAgreeRequestSize]();
        if (request == nullptr)
            status = KLIXERR_NoMemory;
    }
    if (status == KLIXERR_Success && GenerateRandomBytes(ctx->SendIV, 12) != CVSRV_RC_Success)
        status = KLIXERR_AccessDenied;
    if (status == KLIXERR_Success) {
        std::memset(ctx->SendIV + 12, 0, 4);
        uint8_t digest[64];
        bool verified =
            _CreateMsgDigest(kAlgSha512, bmcKey, bmcKeyLength, digest, sizeof digest) ==
                CVSRV_RC_Success &&
            bmc->VerifyMsgDigest(kAlgSha512, digest, sizeof digest,
                                 cert + offsetof(KLIXSEC_CERT_RESPONSE, Signature),
                                 U16At(cert, offsetof(KLIXSEC_CERT_RESPONSE, SignatureLength))) ==
                CVSRV_RC_Success;
        WipeDigestBuffer(digest);
        if (!verified) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "KlixSec_KeyAgreement_ECDHE: Unable to verify Vyr's ECDH public key\n");
            status = KLIXERR_AccessDenied;
        }
    }
    if (status == KLIXERR_Success) {
        ECDH ecdh;
        uint32_t ourLength = sizeof(KLIXSEC_KEYAGREE_REQUEST::Key);
        bool ok = ecdh->SetCurve(kAlgEcdhP384) == CVSRV_RC_Success &&
                  ecdh->GenerateKeyPair() == CVSRV_RC_Success &&
                  ecdh->ExportOurPublicKey(request + offsetof(KLIXSEC_KEYAGREE_REQUEST, Key),
                                           &ourLength) == CVSRV_RC_Success &&
                  ourLength <= sizeof(KLIXSEC_KEYAGREE_REQUEST::Key) &&
                  ecdh->ImportPeerPublicKey(bmcKey, bmcKeyLength) == CVSRV_RC_Success &&
                  ecdh->ComputeSharedSecret() == CVSRV_RC_Success &&
                  ecdh->DeriveKey(kDeriveDrax, ctx->SessionKey) == CVSRV_RC_Success &&
                  ctx->Cipher->SetKey(&ctx->SessionKey) == CVSRV_RC_Success;
        if (!ok)
            status = KLIXERR_AccessDenied;
        uint16_t len16 = static_cast<uint16_t>(ourLength);
        std::memcpy(request + offsetof(KLIXSEC_KEYAGREE_REQUEST, KeyLength), &len16, 2);
    }
    delete[] cert;
    uint8_t reply[kKeyAgreeReplySize] = {};
    if (status == KLIXERR_Success) {
        PutHeader(request, kKeyAgreeRequestSize, 0xFF04, KLIXCMD_KeyAgreement,
                  KLIXHDR_FLAG_SECURITY);
        std::memcpy(request + offsetof(KLIXSEC_KEYAGREE_REQUEST, SendIV), ctx->SendIV, 16);
        request[offsetof(KLIXSEC_KEYAGREE_REQUEST, One)] = 1;
        status = KlixPacketExchange(c, request, reply, sizeof reply);
        if (status != KLIXERR_Success) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSecurity: KeyAgreement transaction failed (%d)\n",
                        status);
        } else if (U32At(reply, offsetof(KLIXSEC_KEYAGREE_RESPONSE, Status)) != 0) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSecurity: KeyAgreement command failed (%08lX)\n",
                        static_cast<unsigned long>(
                            U32At(reply, offsetof(KLIXSEC_KEYAGREE_RESPONSE, Status))));
            status = KLIXERR_CommandFailed;
        }
    }
    if (status == KLIXERR_Success) {
        MsgDigest hash(kAlgSha384);
        // Both packets past their headers.
        constexpr size_t kHead = sizeof(KLIXHDR);
        bool ok = hash->Update(request + kHead, kKeyAgreeRequestSize - kHead) == CVSRV_RC_Success &&
                  hash->Update(reply + kHead, kKeyAgreeReplySize - kHead) == CVSRV_RC_Success &&
                  hash->Finish(ctx->SessionDigest, sizeof ctx->SessionDigest) == CVSRV_RC_Success;
        if (!ok) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "KlixSecurity: Can't generate KeyAgreement packet hash, returns "
                        "KLIXERR_AccessDenied(%d)\n",
                        KLIXERR_AccessDenied);
            status = KLIXERR_AccessDenied;
        }
    }
    if (status == KLIXERR_Success) {
        std::memcpy(ctx->RecvIV, reply + offsetof(KLIXSEC_KEYAGREE_RESPONSE, RecvIV), 16);
        // One key serves both directions: equal fixed parts would let a
        // nonce repeat.
        if (std::memcmp(ctx->RecvIV, ctx->SendIV, 8) == 0) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "KlixSecurity: BMC IV repeats ours, returning KLIXERR_AccessDenied(%d)\n",
                        KLIXERR_AccessDenied);
            status = KLIXERR_AccessDenied;
        }
    }
    if (request != nullptr) {
        WipeWithFF(request, kKeyAgreeRequestSize);
        delete[] request;
    }
    return status;
}

int KlixSec_Authenticate(HCHANNEL c) {
    KLIXSEC_CONTEXT* ctx = c->SecurityContext;
    s_Privileges = 0;
    if (ctx == nullptr)
        return KLIXERR_NotSupported;
    std::memset(ctx->SessionId, 0, sizeof ctx->SessionId);
    switch (s_Credentials.CredentialType) {
    case KLIX_CredentialType_Default:
    case KLIX_CredentialType_None:
    case KLIX_CredentialType_SystemService:
        return KLIXERR_Success;
    case KLIX_CredentialType_ObscuredUserAndPassword:
    case KLIX_CredentialType_PublicKey:
        return Login(c, ctx->SessionDigest, ctx->SessionId);
    default:
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixSec_Authenticate: Invalid CredentialType\n");
        return KLIXERR_AccessDenied;
    }
}

int KlixSec_GetSessionKey(HCHANNEL c, void* buffer, uint32_t* length) {
    if (*length < kSessionIdBytes)
        return KLIXERR_BufferTooSmall;
    KLIXSEC_CONTEXT* ctx = c->SecurityContext;
    if (ctx == nullptr || ctx->SessionId[0] == 0)
        return KLIXERR_NotSupported;
    std::memcpy(buffer, ctx->SessionId, kSessionIdBytes);
    *length = kSessionIdBytes;
    return KLIXERR_Success;
}

int Logout(HCHANNEL c) {
    if (s_Generation < 5)
        return KLIXERR_NotSupported;
    KLIXSEC_CONTEXT* ctx = c->SecurityContext;
    if (ctx == nullptr || ctx->SessionId[0] == 0)
        return KLIXERR_Success;
    if (c->bNeedsReset || c->hChannel == nullptr)
        return KLIXERR_NotReady;
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "KlixSecurity: CHANNEL %p (%d): Ending session\n",
                static_cast<void*>(c), ChannelNumber(c));
    uint8_t request[kLoginRequestSize] = {};
    PutHeader(request, kLoginRequestSize, 0xFF06, KLIXCMD_Session, KLIXHDR_FLAG_SECURITY);
    request[offsetof(KLIXSEC_LOGIN_REQUEST, Operation)] = 1;
    uint8_t reply[kLoginReplySize] = {};
    int status = KlixPacketExchange(c, request, reply, sizeof reply);
    std::memset(ctx->SessionId, 0, sizeof ctx->SessionId);
    if (status != KLIXERR_Success)
        return status;
    uint32_t replyStatus = U32At(reply, offsetof(KLIXSEC_LOGIN_RESPONSE, Status));
    if (replyStatus != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "KlixSecurity: Logout command failed (%08lX), KLIXERR_CommandFailed(%d)\n",
                    static_cast<unsigned long>(replyStatus), KLIXERR_CommandFailed);
        return KLIXERR_CommandFailed;
    }
    return KLIXERR_Success;
}

int KlixUseCredentials(const KLIX_CREDENTIALS* credentials) {
    if (credentials == nullptr)
        return KLIXERR_InvalidParameter;
    FreeCredentials(&s_Credentials);
    s_Privileges = 0;
    return TranslateErrorCode(ProcessCredentials(credentials, &s_Credentials));
}

int KlixHasCredentials() {
    if (s_SecurityDisabled || (s_Generation >= 1 && s_Generation <= 4))
        return 1;
    return s_Credentials.CredentialType != 0 ? 1 : 0;
}

int KlixVerifyCredentials() {
    if (s_SecurityDisabled)
        return KLIXERR_NotSupported;
    if (KlixIsSecuritySupported() == 0)
        return KLIXERR_Success;
    HCHANNEL c = nullptr;
    int status = KlixCreateSpecial(&c, 1);
    if (status == KLIXERR_Success) {
        uint8_t request[8];
        PutHeader(request, 8, 0xFF02, DRAXCMD_GetPelkoInfo, 0);
        uint8_t reply[24] = {};
        status = KlixPacketExchangeSpecifyTimeout(c, request, reply, sizeof reply, kProbeTimeoutMs);
        KlixClose(c);
    }
    if (status == KLIXERR_AccessDenied || status == KLIXERR_CommandFailed) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixVerifyCredentials: Credentials ARE NOT valid\n");
        return KLIXERR_AccessDenied;
    }
    if (status == KLIXERR_Success)
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "KlixVerifyCredentials: Credentials are valid\n");
    else
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "KlixVerifyCredentials: Can't communicate with BMC\n");
    return status;
}

int KlixGetUserPrivileges(uint32_t* bits) {
    if (bits == nullptr)
        return KLIXERR_InvalidParameter;
    if (s_Privileges == 0) {
        int status = KlixVerifyCredentials();
        if (status != KLIXERR_Success)
            return status;
    }
    *bits = s_Privileges;
    return KLIXERR_Success;
}

int KlixLoadCredentials(KLIX_CREDENTIALS* record, const char* file) {
    return TranslateErrorCode(LoadCredentialsFromFile(record, file));
}

int KlixSaveCredentials(const KLIX_CREDENTIALS* record, const char* file) {
    return TranslateErrorCode(SaveCredentialsToFile(record, file));
}

void KlixFreeCredentials(KLIX_CREDENTIALS* record) {
    FreeCredentials(record);
}

void KlixSec_SetCredentialTypeForTest(uint32_t type) {
    FreeCredentials(&s_Credentials);
    s_Credentials.CredentialType = type;
}

bool KlixSec_HoldsSessionDigestForTest(HCHANNEL c) {
    KLIXSEC_CONTEXT* ctx = c ? c->SecurityContext : nullptr;
    if (ctx == nullptr)
        return false;
    for (uint8_t b : ctx->SessionDigest)
        if (b != 0)
            return true;
    return false;
}

int KlixSec_LoadSessionForTest(HCHANNEL c, const uint8_t* key, const uint8_t* sendIV,
                               const uint8_t* recvIV, const uint8_t* sessionId) {
    KLIXSEC_CONTEXT* ctx = c ? c->SecurityContext : nullptr;
    if (ctx == nullptr)
        return KLIXERR_NotSupported;
    if (ctx->SessionKey->SetKeyBytes(key, 32) != CVSRV_RC_Success ||
        ctx->Cipher->SetKey(&ctx->SessionKey) != CVSRV_RC_Success)
        return KLIXERR_AccessDenied;
    std::memcpy(ctx->SendIV, sendIV, 12);
    std::memcpy(ctx->RecvIV, recvIV, 12);
    std::memcpy(ctx->SessionId, sessionId, kSessionIdBytes);
    return KLIXERR_Success;
}
