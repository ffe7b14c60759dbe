// Redfish session client, its transports (HTTPS, or HTTP/1.1 text through
// the BMC channel's BLOB tunnel) and the JSON checks of Redfish answers.
#pragma once

#include "credentials.h"
#include "httpClient.h"
#include "httpRecords.h"
#include "klix.h"
#include "tpmLog.h"

#include <rapidjson/document.h>

#include "memory.h"

namespace redfish {

class Client;

class Transport {
  public:
    explicit Transport(Client* client) : m_client(client) {}
    virtual ~Transport() { FreeCredentials(&m_credentials); }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    virtual CVSRV_RC UseCredentials(const KLIX_CREDENTIALS* credentials);
    virtual CVSRV_RC Login();
    virtual CVSRV_RC Logout();
    virtual bool IsConnected() { return false; }
    virtual CVSRV_RC Exchange(HttpRequest& /*request*/, HttpResponse& /*response*/) {
        return CVSRV_RC_NotSupported;
    }
    // Whether a 2xx session answer must carry a token to count as a login.
    virtual bool LoginNeedsToken() const { return false; }

  protected:
    friend class Client; // the application-id logins take their session alike
    void ExtractSessionInfoFromLoginResponse(const HttpResponse& response);

    Client* m_client;
    KLIX_CREDENTIALS m_credentials{};
};

class NetworkTransport final : public Transport {
  public:
    NetworkTransport(Client* client, const char* url);
    CVSRV_RC Login() override;
    bool IsConnected() override { return m_status == 0; }
    CVSRV_RC Exchange(HttpRequest& request, HttpResponse& response) override;
    bool LoginNeedsToken() const override { return true; }

  private:
    cvsrv::HttpClient m_http;
    CVSRV_RC m_status = CVSRV_RC_GeneralFailure;
};

class LocalTransport final : public Transport {
  public:
    // Own channel (created lazily), or a caller's channel that stays open.
    explicit LocalTransport(Client* client, KLIX::Channel* existing = nullptr);
    ~LocalTransport() override;
    CVSRV_RC UseCredentials(const KLIX_CREDENTIALS* credentials) override;
    CVSRV_RC Login() override;
    CVSRV_RC Logout() override;
    bool IsConnected() override;
    CVSRV_RC Exchange(HttpRequest& request, HttpResponse& response) override;

    static CVSRV_RC ParseHttpResponse(const cvsrv::ByteArray& answer, HttpResponse& response);
    static cvsrv::String CreateHttpRequest(const HttpRequest& request);

  private:
    bool CreateChannel();
    void UseChannelToken();
    CVSRV_RC ChannelStatus() const;

    KLIX::Channel* m_own = nullptr; // made by CreateChannel
    KLIX::Channel* m_channel = nullptr;
    bool m_channelTokenTaken = false;
};

CVSRV_RC KlixErrorToRedfishError(int klixStatus);

// The text as a JSON string's contents: quote, backslash and control
// characters escaped.
cvsrv::String JsonEscape(const char* text);

class Client {
  public:
    explicit Client(const char* serverName = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    CVSRV_RC SetServerName(const char* name);
    CVSRV_RC UseLocalServer(KLIX::Channel* channel);
    void Reset();
    CVSRV_RC Login(const KLIX_CREDENTIALS* credentials);
    CVSRV_RC Login(const char* user, const char* password);
    // Logins of a host application by the token kept for its id in the token
    // store: the derived token (rotating the stored one on success), or the
    // older form sending the stored token itself; the split form takes
    // "id:salt". Over the vNIC only. (Two C texts are a user and password.)
    CVSRV_RC Login(const cvsrv::String& appId, const cvsrv::String& appName,
                   const cvsrv::String& salt, const cvsrv::String& ownerAuth = cvsrv::String());
    CVSRV_RC Login(const cvsrv::String& appId, const cvsrv::String& salt);
    CVSRV_RC Login(const cvsrv::String& appIdAndSalt);
    CVSRV_RC UseAuthToken(const char* token, const char* location);
    CVSRV_RC Logout();
    CVSRV_RC Transaction(HttpRequest* request, HttpResponse* response);
    CVSRV_RC Transaction(const char* method, const char* path, const HttpHeaderList* headers,
                         const char* body, const size_t* length, HttpResponse* response);
    CVSRV_RC Post(const char* path, const char* body, HttpResponse* response);

    // NIST SP 800-108 key derivation through OpenSSL's KBKDF. salt, info and
    // seed take part only when given with a non-zero length.
    static CVSRV_RC KeyBasedKeyDeriveGeneric(const uint8_t* key, size_t keyLength,
                                             const uint8_t* salt, size_t saltLength,
                                             const uint8_t* info, size_t infoLength,
                                             const uint8_t* seed, size_t seedLength, uint8_t* out,
                                             size_t outLength, const char* digest,
                                             const char* mode, const char* mac);
    // The login token of a stored token (32 hexadecimal characters): 16 bytes
    // derived in feedback mode with HMAC-SHA-384, keyed by the stored bytes,
    // the label as salt, the context as info and SHA-384 of the key as seed;
    // 32 lower-case hexadecimal characters.
    static CVSRV_RC KeyBasedKeyDeriveAppToken(const char* token, size_t tokenLength,
                                              const char* label, size_t labelLength,
                                              const char* context, size_t contextLength,
                                              cvsrv::String& output);

    CVSRV_RC LastResult() const { return m_lastResult; }
    // The session token (empty when no session is held). Callers that hand
    // it on must not log it.
    const cvsrv::String& SessionToken() const { return m_sessionToken; }
    const cvsrv::String& SessionLocation() const { return m_sessionLocation; }
    bool LogsOutOnDestruction() const { return m_logoutOnDestruction; }
    // Leaves the session open when the client goes (its token was handed on).
    void KeepSessionOnDestruction() { m_logoutOnDestruction = false; }
    bool SecurityDisabled() const { return m_securityDisabled; }
    bool VnicMode() const { return m_vnicMode; }

  private:
    friend class Transport;
    friend class NetworkTransport;
    friend class LocalTransport;

    CVSRV_RC Done(CVSRV_RC rc) { return m_lastResult = rc; }
    CVSRV_RC AppLoginChecks(const TpmLogContext& log, const cvsrv::String& appId,
                            const cvsrv::String* appName, const cvsrv::String& salt);
    CVSRV_RC AppSession(const TpmLogContext& log, const cvsrv::String& appId,
                        HttpResponse& response);
    void SetSession(const cvsrv::String& token, const cvsrv::String& location);
    void ClearSession();

    CVSRV_RC m_lastResult = CVSRV_RC_GeneralFailure;
    cvsrv::String m_sessionToken;
    cvsrv::String m_sessionLocation;
    bool m_securityDisabled = false;
    bool m_logoutOnDestruction = true;
    bool m_vnicMode = false;
    HttpHeaderList m_defaultHeaders;
    Transport* m_transport = nullptr;
};

const char* GetStatusText(CVSRV_RC code);

} // namespace redfish

namespace VNIC {
bool IsRunningAsRoot();
}

// JSON documents of Redfish answers, on the library's allocator.
typedef rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<JSAllocator>,
                                   JSAllocator>
    JsonDocument;

cvsrv::String GetContentType(const HttpResponse& response);
bool IsJsonContentType(const HttpResponse& response);
CVSRV_RC IsValidRedfishResponse(const cvsrv::String& hostAppId, const HttpResponse& response);
bool GetJSON(const HttpResponse& response, JsonDocument& document);
