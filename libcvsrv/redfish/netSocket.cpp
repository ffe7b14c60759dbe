/*
 * Opens a TCP or TLS client connection as a chain of OpenSSL BIOs, with outgoing bytes passing
 * from the buffer through the optional SSL layer to the connect BIO. Connect builds the chain,
 * waits for TCP in non-blocking mode, then makes the socket blocking with timeouts before the TLS
 * handshake. Read, ReadLine, Write and Flush work on the top of the chain and return
 * CVSRV_RC_NotConnected while there is none. Close must come before another Connect, also after
 * one that failed in the wait or the handshake.
 */
#include "netSocket.h"

#include "crypto.h"
#include "debugLog.h"
#include "url.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace cvsrv {

namespace {

// Shared by the sockets of the whole process, hence atomic. WaitConnected reads both, so a change
// affects later connects and leaves an open socket with its old timeouts.
std::atomic<uint32_t> g_connectMs{30000};
std::atomic<uint32_t> g_ioMs{60000};

// OpenSSL 3.0 knows neither the ML-KEM hybrids nor ML-DSA and refuses the
// whole list for one unknown name: these are the classical names of the
// same lists, in the same order.
constexpr char kClassicalGroups[] = "secp384r1:secp256r1:x25519";
constexpr char kClassicalSigalgs[] =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:rsa_pss_pss_sha384:rsa_pss_rsae_sha384:"
    "rsa_pss_pss_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// name is the spelling in the OpenSSL list and the key OfferReport searches for; the other fields
// are only printed. 0x05, 0x03 is logged as 0x0503.
struct SigalgName {
    const char* name;
    const char* sig;
    const char* hash;
    uint8_t hi, lo;
};
// IANA TLS SignatureScheme code points of the names we offer.
constexpr SigalgName kSigalgNames[] = {
    {"mldsa87", "ML-DSA-87", "(none)", 0x09, 0x06},
    {"mldsa65", "ML-DSA-65", "(none)", 0x09, 0x05},
    {"mldsa44", "ML-DSA-44", "(none)", 0x09, 0x04},
    {"ecdsa_secp384r1_sha384", "ECDSA", "SHA384", 0x05, 0x03},
    {"ecdsa_secp256r1_sha256", "ECDSA", "SHA256", 0x04, 0x03},
    {"rsa_pss_pss_sha384", "RSASSA-PSS", "SHA384", 0x08, 0x0a},
    {"rsa_pss_rsae_sha384", "RSASSA-PSS", "SHA384", 0x08, 0x05},
    {"rsa_pss_pss_sha256", "RSASSA-PSS", "SHA256", 0x08, 0x09},
    {"rsa_pss_rsae_sha256", "RSASSA-PSS", "SHA256", 0x08, 0x04},
    {"rsa_pkcs1_sha384", "RSA", "SHA384", 0x05, 0x01},
    {"rsa_pkcs1_sha256", "RSA", "SHA256", 0x04, 0x01},
};

// Passing a null pointer for %s is undefined, and OpenSSL name lookups can return null.
const char* OrUnknown(const char* s) {
    return s != nullptr ? s : "(unknown)";
}

class NetSocketImpl_OpenSSL final : public NetSocket::ImplBase {
  public:
    NetSocketImpl_OpenSSL() : m_usable(crypto::Initialize() == 0) {}
    ~NetSocketImpl_OpenSSL() override {
        Close();
        SSL_CTX_free(m_ctx);
    }

    bool IsConnected() const override { return m_bio != nullptr; }

    // One BIO_free_all releases the whole chain with its SSL object and socket, so m_connect and
    // m_ssl are cleared here and not freed on their own. Text still waiting in the buffer BIO is
    // dropped, so call Flush first. m_ctx stays until the next MakeContext or the destructor.
    void Close() override {
        if (m_bio != nullptr)
            BIO_free_all(m_bio);
        m_bio = nullptr;
        m_ssl = nullptr;
        m_connect = nullptr;
        m_sni.Clear();
    }

    CVSRV_RC Connect(const char* host, uint32_t port, bool useTls,
                     const KLIX_CREDENTIALS* credentials) override;
    CVSRV_RC Read(void* buffer, size_t size, size_t* count) override;
    CVSRV_RC ReadLine(char* buffer, size_t size, size_t* length) override;
    CVSRV_RC ReadLine(String& line) override;
    CVSRV_RC Write(const void* data, size_t length) override;
    CVSRV_RC WriteText(const String& text) override {
        return Write(text.Data(), text.Length());
    }
    CVSRV_RC Flush() override;

  private:
    CVSRV_RC MakeContext();
    bool WaitConnected();
    void OfferReport();
    void LogNegotiated();

    bool m_usable;
    SSL_CTX* m_ctx = nullptr;
    BIO* m_bio = nullptr;     // top of the chain (buffer)
    BIO* m_connect = nullptr; // bottom (connect), owned by the chain
    // Borrowed from the SSL BIO, so it is valid only as long as the chain; null on a plain TCP
    // connection.
    SSL* m_ssl = nullptr;
    String m_sni;
    String m_sigalgs; // the list the context took
};

// Builds a new context for each TLS connect. A refused cipher list or minimum version ends the
// connect, while a refused group or signature list is logged and replaced by the classical one; if
// that is refused too, the library's defaults stay in force.
CVSRV_RC NetSocketImpl_OpenSSL::MakeContext() {
    SSL_CTX_free(m_ctx);
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (m_ctx == nullptr)
        return CVSRV_RC_GeneralFailure;
    // This list covers TLS 1.2 and below; TLS 1.3 suites have their own setting in OpenSSL and
    // keep its default.
    if (SSL_CTX_set_cipher_list(m_ctx, kTlsCipherList) != 1 ||
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION) != 1) {
        crypto::DebugPrintCryptoErrorMsg("SSL_CTX_new");
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
        return CVSRV_RC_GeneralFailure;
    }
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set1_groups_list(m_ctx, kTlsGroups) != 1) {
        CVSRV_DEBUG(CVSRV_DEBUG_WARNING,
                    "NetSocket::Connect: SSL_CTX_set1_groups_list failed; CNSA2 "
                    "(SecP384r1MLKEM1024) group may be unavailable\n");
        crypto::DebugPrintCryptoErrorMsg("SSL_CTX_set1_groups_list");
        if (SSL_CTX_set1_groups_list(m_ctx, kClassicalGroups) != 1)
            crypto::DebugPrintCryptoErrorMsg("SSL_CTX_set1_groups_list");
    }
    m_sigalgs = kTlsSigalgs;
    if (SSL_CTX_set1_sigalgs_list(m_ctx, kTlsSigalgs) != 1) {
        CVSRV_DEBUG(CVSRV_DEBUG_WARNING,
                    "NetSocket::Connect: SSL_CTX_set1_sigalgs_list failed; CNSA2 (ML-DSA) "
                    "signature algorithms may be unavailable\n");
        crypto::DebugPrintCryptoErrorMsg("SSL_CTX_set1_sigalgs_list");
        m_sigalgs = kClassicalSigalgs;
        if (SSL_CTX_set1_sigalgs_list(m_ctx, kClassicalSigalgs) != 1)
            crypto::DebugPrintCryptoErrorMsg("SSL_CTX_set1_sigalgs_list");
    }
    // No peer verification: the BMC's certificate is self-signed and nothing
    // names it; the verify result is logged after the handshake.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
    return CVSRV_RC_Success;
}

// The non-blocking connect, bounded; the socket is blocking with send and
// receive timeouts afterwards.
bool NetSocketImpl_OpenSSL::WaitConnected() {
    // One end time for all rounds: when 10 s of a 30 s limit are gone, the next poll waits at most
    // 20 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_connectMs.load());
    for (;;) {
        // Driven on the connect BIO alone. Through the top of the chain the same call would also
        // start the TLS handshake while the socket is still non-blocking.
        if (BIO_do_connect(m_connect) > 0)
            break;
        if (!BIO_should_retry(m_connect))
            return false;
        int fd = static_cast<int>(BIO_get_fd(m_connect, nullptr));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (fd < 0 || left <= 0)
            return false;
        // POLLOUT reports the end of a connect, good or bad, and the next BIO_do_connect finds out
        // which. A timed-out or interrupted poll goes round again too, and the check of the time
        // left bounds those rounds.
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            return false;
    }
    int fd = static_cast<int>(BIO_get_fd(m_connect, nullptr));
    if (fd < 0)
        return false;
    // The handshake and the transfers have no poll loop, so they need a blocking socket, limited
    // by the two timeouts below.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return false;
    uint32_t ms = g_ioMs.load();
    // 1500 ms becomes 1 s and 500000 microseconds. Zero in both fields means no timeout to the
    // socket layer.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
}

// Builds the chain from the bottom up, then connects and shakes hands. Until m_bio is set, an
// error frees what was built; after that the chain stays, so that OfferReport can read m_ssl, and
// Close frees it.
CVSRV_RC NetSocketImpl_OpenSSL::Connect(const char* host, uint32_t port, bool useTls,
                                        const KLIX_CREDENTIALS* credentials) {
    if (!m_usable)
        return CVSRV_RC_NotSupported;
    if (m_bio != nullptr)
        return CVSRV_RC_InvalidOperation;
    if (host == nullptr || *host == '\0' || port == 0 || port > 65535) {
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "NetSocket::Connect: Invalid host/port\n");
        return CVSRV_RC_InvalidParameter;
    }
    useTls = useTls || port == 443;
    if (useTls) {
        CVSRV_RC rc = MakeContext();
        if (rc != 0)
            return rc;
    }
    BIO* connect = BIO_new_connect(host);
    if (connect == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "NetSocket::Connect: BIO_new_connect failed\n");
        return CVSRV_RC_CantConnect;
    }
    char portText[8];
    snprintf(portText, sizeof portText, "%u", port);
    BIO_set_conn_port(connect, portText);
    BIO_set_nbio(connect, 1);
    BIO* lower = connect;
    if (useTls) {
        // The 1 selects the client side of the handshake. BIO_push returns its first argument, so
        // lower becomes the SSL BIO with connect below it, and one BIO_free_all frees both.
        BIO* ssl = BIO_new_ssl(m_ctx, 1);
        if (ssl == nullptr) {
            BIO_free(connect);
            return CVSRV_RC_GeneralFailure;
        }
        lower = BIO_push(ssl, connect);
    }
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (buffer == nullptr) {
        BIO_free_all(lower);
        return CVSRV_RC_GeneralFailure;
    }
    m_bio = BIO_push(buffer, lower);
    m_connect = connect;
    m_sni.Clear();
    if (useTls) {
        BIO_get_ssl(lower, &m_ssl);
        // Server name indication carries DNS names, not addresses, so a numeric host sends none.
        if (!IsNumericAddress(host)) {
            SSL_set_tlsext_host_name(m_ssl, host);
            m_sni = String::Copy(host);
        }
        // Other credential types have no effect at this level. OpenSSL takes its own references to
        // the certificate and key, so the caller's handles stay the caller's. They must be in
        // place before the handshake, in which the server may ask for them.
        if (credentials != nullptr && credentials->CredentialType == KLIX_CredentialType_PublicKey &&
            credentials->Key.pContext != nullptr) {
            X509* cert = (*credentials->Key.pContext)->CertificateHandle();
            EVP_PKEY* key = (*credentials->Key.pContext)->PrivateKeyHandle();
            if (cert != nullptr)
                SSL_use_certificate(m_ssl, cert);
            if (key != nullptr)
                SSL_use_PrivateKey(m_ssl, key);
        }
    }
    if (!WaitConnected()) {
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "NetSocket::Connect: BIO_do_connect failed\n");
        crypto::DebugPrintCryptoErrorMsg("BIO_do_connect");
        if (useTls)
            OfferReport();
        return CVSRV_RC_CantConnect;
    }
    if (useTls) {
        if (BIO_do_handshake(lower) <= 0) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "NetSocket::Connect: BIO_do_handshake failed\n");
            crypto::DebugPrintCryptoErrorMsg("BIO_do_handshake");
            OfferReport();
            return CVSRV_RC_CantConnect;
        }
        LogNegotiated();
    }
    return CVSRV_RC_Success;
}

void NetSocketImpl_OpenSSL::LogNegotiated() {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(m_ssl);
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "NetSocket::Connect: TLS negotiated: protocol=%s cipher=%s\n",
                OrUnknown(SSL_get_version(m_ssl)),
                cipher ? OrUnknown(SSL_CIPHER_get_name(cipher)) : "(none)");
    int group = SSL_get_negotiated_group(m_ssl);
    if (group > 0)
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "NetSocket::Connect: TLS negotiated group: %s (nid=%d)\n",
                    OrUnknown(SSL_group_to_name(m_ssl, group)), group);
    int nid = 0;
    if (SSL_get_peer_signature_type_nid(m_ssl, &nid) == 1 && nid != 0)
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "NetSocket::Connect: TLS peer signature type: %s (nid=%d)\n",
                    OrUnknown(OBJ_nid2sn(nid)), nid);
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "NetSocket::Connect: Calling SSL_get1_peer_certificate\n");
    // The get1 form hands over a reference, which X509_free gives back below.
    X509* peer = SSL_get1_peer_certificate(m_ssl);
    long verify = SSL_get_verify_result(m_ssl);
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "NetSocket::Connect: peer certificate verify result %ld (%s)\n",
                verify, X509_verify_cert_error_string(verify));
    X509_free(peer);
}

// Needs the chain of the failed attempt, because the ciphers are read from m_ssl. The signature
// algorithms come from m_sigalgs instead, the list tried last in MakeContext.
void NetSocketImpl_OpenSSL::OfferReport() {
    if (!DebugIsEnabled(CVSRV_DEBUG_ERROR) || m_ssl == nullptr)
        return;
    DebugPrint("NetSocket::Connect: TLS handshake failed; client offered the following:\n");
    DebugPrint("NetSocket::Connect:   SNI host: %s\n", m_sni.IsEmpty() ? "(none)" : m_sni.c_str());
    DebugPrint("NetSocket::Connect:   min/max protocol: %s .. %s\n",
               OrUnknown(SSL_get_version(m_ssl)), "TLS1.3");
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(m_ssl);
    int n = ciphers ? sk_SSL_CIPHER_num(ciphers) : 0;
    DebugPrint("NetSocket::Connect:   %d client cipher(s) offered:\n", n);
    for (int i = 0; i < n; ++i)
        DebugPrint("NetSocket::Connect:     %s\n",
                   OrUnknown(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))));
    // Frees the list only; its SSL_CIPHER entries belong to the library.
    sk_SSL_CIPHER_free(ciphers);
    int count = 0;
    // A substring search is enough because no name in the table is contained in another; a new
    // name must keep it so. kTlsSigalgs matches all 11 rows, kClassicalSigalgs 8.
    for (const SigalgName& s : kSigalgNames)
        if (m_sigalgs.Find(s.name) != String::npos)
            ++count;
    DebugPrint("NetSocket::Connect:   %d client signature algorithm(s) offered:\n", count);
    for (const SigalgName& s : kSigalgNames)
        if (m_sigalgs.Find(s.name) != String::npos)
            DebugPrint("NetSocket::Connect:     sig=%s hash=%s (0x%02x%02x)\n", s.sig, s.hash,
                       s.hi, s.lo);
}

// Fills the whole buffer unless the connection ends or fails, so success with *count below size
// means the end of the stream: 40 bytes of 100 and then a close give 40 and success. After an
// error *count still tells what arrived before it.
CVSRV_RC NetSocketImpl_OpenSSL::Read(void* buffer, size_t size, size_t* count) {
    *count = 0;
    if (m_bio == nullptr)
        return CVSRV_RC_NotConnected;
    auto* p = static_cast<uint8_t*>(buffer);
    while (*count < size) {
        size_t want = size - *count;
        // BIO_read takes an int, so one turn asks for at most 1 GiB; 2.5 GiB needs at least three
        // turns.
        int r = BIO_read(m_bio, p + *count, static_cast<int>(want > 0x40000000 ? 0x40000000 : want));
        if (r > 0) {
            *count += static_cast<size_t>(r);
            continue;
        }
        // A receive timeout is marked as a retry, so it ends in CVSRV_RC_IOError and is not
        // mistaken for the end of the stream.
        if (r == 0 && !BIO_should_retry(m_bio))
            return CVSRV_RC_Success; // the connection ended
        crypto::DebugPrintCryptoErrorMsg("NetSocket::Read");
        return CVSRV_RC_IOError;
    }
    return CVSRV_RC_Success;
}

// Gives at most size - 1 characters and keeps the line feed. Without one at the end, the line was
// longer than the buffer or the data stopped. The end of the stream is an error here, unlike in
// Read.
CVSRV_RC NetSocketImpl_OpenSSL::ReadLine(char* buffer, size_t size, size_t* length) {
    *length = 0;
    if (m_bio == nullptr)
        return CVSRV_RC_NotConnected;
    if (size < 2)
        return CVSRV_RC_InvalidParameter;
    int r = BIO_gets(m_bio, buffer, static_cast<int>(size > 0x40000000 ? 0x40000000 : size));
    if (r <= 0) {
        buffer[0] = '\0';
        crypto::DebugPrintCryptoErrorMsg("NetSocket::ReadLine");
        return CVSRV_RC_IOError;
    }
    *length = static_cast<size_t>(r);
    return CVSRV_RC_Success;
}

// A line longer than 4095 characters comes in pieces over several calls. After a failure n is 0
// and line is empty.
CVSRV_RC NetSocketImpl_OpenSSL::ReadLine(String& line) {
    char buffer[4096];
    size_t n = 0;
    CVSRV_RC rc = ReadLine(buffer, sizeof buffer, &n);
    line.Assign(buffer, n);
    // The text must not depend on the local array once this returns.
    line.MakeOwned();
    return rc;
}

// BIO_write may accept fewer bytes than offered, so the loop moves on by what it took. Success
// means the chain accepted the bytes; call Flush before waiting for an answer, or part of a
// request may still sit in the buffer.
CVSRV_RC NetSocketImpl_OpenSSL::Write(const void* data, size_t length) {
    if (m_bio == nullptr)
        return CVSRV_RC_NotConnected;
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        int chunk = static_cast<int>(length > 0x40000000 ? 0x40000000 : length);
        int r = BIO_write(m_bio, p, chunk);
        if (r <= 0) {
            crypto::DebugPrintCryptoErrorMsg("NetSocket::Write");
            return CVSRV_RC_IOError;
        }
        p += r;
        length -= static_cast<size_t>(r);
    }
    return CVSRV_RC_Success;
}

CVSRV_RC NetSocketImpl_OpenSSL::Flush() {
    if (m_bio == nullptr)
        return CVSRV_RC_NotConnected;
    if (BIO_flush(m_bio) <= 0) {
        crypto::DebugPrintCryptoErrorMsg("NetSocket::Flush");
        return CVSRV_RC_IOError;
    }
    return CVSRV_RC_Success;
}

} // namespace

NetTimeouts GetNetTimeouts() {
    return NetTimeouts{g_connectMs.load(), g_ioMs.load()};
}

void SetNetTimeouts(const NetTimeouts& timeouts) {
    g_connectMs = timeouts.connectMs;
    g_ioMs = timeouts.ioMs;
}

NetSocket::NetSocket() : m_impl(new NetSocketImpl_OpenSSL()) {}

// The virtual destructor closes an open chain and frees the context.
NetSocket::~NetSocket() {
    delete m_impl;
}

} // namespace cvsrv
