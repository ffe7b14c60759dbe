// Client connection of the HTTP client: TCP, with TLS on port 443 or when
// asked, over OpenSSL's BIO layer (a buffer over SSL over connect).
#pragma once

#include "credentials.h"
#include "cvsrvString.h"
#include "resultCodes.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

namespace cvsrv {

// Every connect, handshake, read and write is bounded in time, so a silent
// peer ends in a failure rather than a hang. Tests shorten them.
struct NetTimeouts {
    uint32_t connectMs = 30000;
    uint32_t ioMs = 60000;
};
NetTimeouts GetNetTimeouts();
void SetNetTimeouts(const NetTimeouts& timeouts);

// The TLS settings, fixed.
inline constexpr char kTlsCipherList[] = "ALL:!aNULL:!eNULL:!PSK:!SRP:!MD5:!RC4:@SECLEVEL=1";
inline constexpr char kTlsGroups[] = "SecP384r1MLKEM1024:X25519MLKEM768:secp384r1:secp256r1:x25519";
inline constexpr char kTlsSigalgs[] =
    "mldsa87:mldsa65:mldsa44:ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:rsa_pss_pss_sha384:"
    "rsa_pss_rsae_sha384:rsa_pss_pss_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

class NetSocket {
  public:
    class ImplBase {
      public:
        virtual ~ImplBase() = default;
        virtual bool IsConnected() const = 0;
        virtual void Close() = 0;
        virtual CVSRV_RC Connect(const char* host, uint32_t port, bool useTls,
                                 const KLIX_CREDENTIALS* credentials) = 0;
        virtual CVSRV_RC Read(void* buffer, size_t size, size_t* count) = 0;
        virtual CVSRV_RC ReadLine(char* buffer, size_t size, size_t* length) = 0;
        virtual CVSRV_RC ReadLine(String& line) = 0;
        virtual CVSRV_RC Write(const void* data, size_t length) = 0;
        virtual CVSRV_RC WriteText(const String& text) = 0;
        virtual CVSRV_RC Flush() = 0;
    };

    // Makes the OpenSSL implementation; usable when the crypto layer started.
    NetSocket();
    ~NetSocket();
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    bool IsConnected() const { return m_impl->IsConnected(); }
    void Close() { m_impl->Close(); }
    CVSRV_RC Connect(const char* host, uint32_t port, bool useTls,
                     const KLIX_CREDENTIALS* credentials = nullptr) {
        return m_status = m_impl->Connect(host, port, useTls, credentials);
    }
    CVSRV_RC Read(void* buffer, size_t size, size_t* count) {
        return m_status = m_impl->Read(buffer, size, count);
    }
    CVSRV_RC ReadLine(String& line) { return m_status = m_impl->ReadLine(line); }
    CVSRV_RC ReadLine(char* buffer, size_t size, size_t* length) {
        return m_status = m_impl->ReadLine(buffer, size, length);
    }
    CVSRV_RC Write(const void* data, size_t length) {
        return m_status = m_impl->Write(data, length);
    }
    CVSRV_RC WriteText(const String& text) { return m_status = m_impl->WriteText(text); }
    CVSRV_RC Flush() { return m_status = m_impl->Flush(); }
    CVSRV_RC Status() const { return m_status; }

  private:
    ImplBase* m_impl;
    CVSRV_RC m_status = 0;
};

} // namespace cvsrv
