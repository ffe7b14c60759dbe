#include "redfishClient.h"

#include "constants.h"
#include "debugLog.h"
#include "klixSecurity.h"
#include "tpmLog.h"
#include "vnic.h"

#include <rapidjson/error/en.h>

#include <cstring>
#include <strings.h>
#include <unistd.h>

using cvsrv::String;

namespace redfish {

Client::Client(const char* serverName) {
    if (serverName != nullptr)
        SetServerName(serverName);
}

Client::~Client() {
    if (m_logoutOnDestruction && m_transport != nullptr)
        Logout();
    delete m_transport;
    m_transport = nullptr;
    ClearSession();
}

void Client::SetSession(const String& token, const String& location) {
    m_sessionToken.Wipe();
    m_sessionToken = token;
    m_sessionToken.MakeOwned();
    m_sessionLocation = location;
    m_sessionLocation.MakeOwned();
}

void Client::ClearSession() {
    m_sessionToken.Wipe();
    m_sessionLocation = String();
}

CVSRV_RC Client::SetServerName(const char* name) {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Client::SetServerName: Start\n");
    if (m_transport != nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Client::SetServerName() pTransport is NULL\n");
        return Done(CVSRV_RC_NotSupported);
    }
    if (name == nullptr || *name == '\0')
        return Done(CVSRV_RC_InvalidParameter);
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "redfish::Client::SetServerName: %s\n", name);
    String target = name;
    if (strcasecmp(name, "local:") == 0)
        target = "klix:";
    if (strcasecmp(name, "vnic:") == 0) {
        // One readiness check gives both: two could pick different sources.
        if (VNIC::ReadyToUse() != 0)
            return Done(CVSRV_RC_InvalidServerName);
        String address = VNIC::GetReadyAddress();
        uint32_t port = VNIC::GetReadyPort();
        if (address.IsEmpty())
            return Done(CVSRV_RC_InvalidServerName);
        target = String("https://") + address;
        if (port != 0 && port != 443)
            target.AppendFormat(":%u", port);
        m_vnicMode = true;
    }
    if (target.CompareNoCase("klix:") == 0)
        m_transport = new LocalTransport(this);
    else
        m_transport = new NetworkTransport(this, target.c_str());
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Client::SetServerName: End\n");
    return Done(CVSRV_RC_Success);
}

CVSRV_RC Client::UseLocalServer(KLIX::Channel* channel) {
    if (m_transport != nullptr)
        return Done(CVSRV_RC_NotSupported);
    if (channel == nullptr)
        return Done(CVSRV_RC_InvalidParameter);
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Client::UseLocalServer: Using existing channel\n");
    m_transport = new LocalTransport(this, channel);
    return Done(CVSRV_RC_Success);
}

void Client::Reset() {
    delete m_transport;
    m_transport = nullptr;
    ClearSession();
    m_lastResult = CVSRV_RC_GeneralFailure;
    m_securityDisabled = false;
    m_vnicMode = false;
    m_logoutOnDestruction = true;
}

CVSRV_RC Client::Login(const KLIX_CREDENTIALS* credentials) {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Client::Login: Start\n");
    if (m_transport == nullptr)
        return Done(CVSRV_RC_NotConnected);
    if (!m_sessionToken.IsEmpty())
        return Done(CVSRV_RC_NotSupported);
    if (credentials == nullptr)
        return Done(CVSRV_RC_InvalidParameter);
    CVSRV_RC rc = m_transport->UseCredentials(credentials);
    if (rc == 0)
        rc = m_transport->Login();
    if (!m_sessionToken.IsEmpty())
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "redfish::Client::Login: AuthToken = (hidden)\n");
    else
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "redfish::Client::Login: No AuthToken generated\n");
    if (!m_sessionLocation.IsEmpty())
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "redfish::Client::Login: Location  = (hidden)\n");
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Client::Login: End\n");
    return Done(rc);
}

CVSRV_RC Client::Login(const char* user, const char* password) {
    if (m_transport == nullptr)
        return Done(CVSRV_RC_NotConnected);
    if (!m_sessionToken.IsEmpty())
        return Done(CVSRV_RC_NotSupported);
    m_securityDisabled = KlixIsSecurityDisabled() != 0;
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Client::Login: m_SecurityDisabled = %d\n",
                m_securityDisabled ? 1 : 0);
    if (!m_securityDisabled && (user == nullptr || *user == '\0' || password == nullptr))
        return Done(CVSRV_RC_InvalidParameter);
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "redfish::Client::Login: UserName = %s\n", user ? user : "");
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "redfish::Client::Login: Password = (hidden)\n");
    KLIX_CREDENTIALS c{};
    c.CredentialType = KLIX_CredentialType_UserAndPassword;
    // Only read: the transport keeps its own obscured copies.
    c.User.pszUserName = const_cast<char*>(user);
    c.User.pszPassword = const_cast<char*>(password);
    return Login(&c);
}

CVSRV_RC Client::UseAuthToken(const char* token, const char* location) {
    if (m_transport == nullptr)
        return Done(CVSRV_RC_NotConnected);
    if (!m_sessionToken.IsEmpty())
        return Done(CVSRV_RC_NotSupported);
    if (token == nullptr || *token == '\0' || (location != nullptr && *location == '\0'))
        return Done(CVSRV_RC_InvalidParameter);
    SetSession(String::Copy(token), String::Copy(location));
    m_logoutOnDestruction = false;
    return Done(CVSRV_RC_Success);
}

CVSRV_RC Client::Logout() {
    if (m_transport == nullptr) {
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Client::Logout() pTransport is NULL\n");
        return Done(CVSRV_RC_NotConnected);
    }
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "redfish::Client::Logout: Ending session\n");
    CVSRV_RC rc = m_transport->Logout();
    ClearSession();
    return Done(rc);
}

CVSRV_RC Client::Transaction(HttpRequest* request, HttpResponse* response) {
    if (m_transport == nullptr)
        return Done(CVSRV_RC_NotConnected);
    if (request == nullptr || response == nullptr)
        return Done(CVSRV_RC_InvalidParameter);
    if (!m_sessionToken.IsEmpty())
        request->headers.Set("X-Auth-Token", m_sessionToken.c_str(), true);
    request->headers.Set("OData-Version", "4.0", true);
    CVSRV_RC rc = m_transport->Exchange(*request, *response);
    response->result = rc;
    if (rc == 0 && response->status == 308) {
        const String* location = response->headers.Value("Location");
        uint32_t slash = location ? location->FindChar('/') : String::npos;
        if (slash != String::npos && slash + 1 < location->Length() && (*location)[slash + 1] == '/') {
            uint32_t path = location->FindChar('/', slash + 2);
            if (path != String::npos) {
                request->path = location->Substring(path, location->Length());
                CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Client::Transaction: Redirect to \n");
                rc = m_transport->Exchange(*request, *response);
                response->result = rc;
            }
        }
    }
    if (rc == 0 && (response->status < 200 || response->status > 299))
        rc = response->status == 401 ? CVSRV_RC_AccessDenied : CVSRV_RC_HttpErrorStatus;
    return Done(rc);
}

CVSRV_RC Client::Transaction(const char* method, const char* path, const HttpHeaderList* headers,
                             const char* body, const size_t* length, HttpResponse* response) {
    if (m_transport == nullptr)
        return Done(CVSRV_RC_NotConnected);
    if (method == nullptr || *method == '\0' || path == nullptr || *path == '\0' ||
        (body == nullptr) != (length == nullptr))
        return Done(CVSRV_RC_InvalidParameter);
    HttpRequest request;
    request.method = String::Copy(method);
    request.path = String::Copy(path);
    request.headers = m_defaultHeaders;
    if (headers != nullptr)
        request.headers.Merge(*headers);
    if (body != nullptr) {
        request.body.Assign(body, *length);
        request.body.MakeOwned();
        if (request.headers.Find("Content-Type") == request.headers.Count() &&
            request.headers.Find("Content-Encoding") == request.headers.Count() &&
            request.body.FindChar('\n') != String::npos && request.body.FindChar('\r') == String::npos)
            request.body.ReplaceAll("\n", "\r\n");
        request.headers.Set("Content-Type", "application/json", false);
        request.headers.Set("Content-Length", String::Formatted("%u", request.body.Length()).c_str(),
                            true);
    }
    CVSRV_RC rc = Transaction(&request, response);
    request.body.Wipe();
    return rc;
}

CVSRV_RC Client::Post(const char* path, const char* body, HttpResponse* response) {
    size_t length = body ? strlen(body) : 0;
    return Transaction("POST", path, nullptr, body, body ? &length : nullptr, response);
}

const char* GetStatusText(CVSRV_RC code) {
    return GetResultCodeText(code);
}

} // namespace redfish

bool VNIC::IsRunningAsRoot() {
    return geteuid() == 0;
}

String GetContentType(const HttpResponse& response) {
    const String* value = response.headers.Value("Content-Type");
    if (value == nullptr)
        return String();
    uint32_t semicolon = value->FindChar(';');
    String type = value->Substring(0, semicolon == String::npos ? value->Length() : semicolon);
    type.Trim();
    return type;
}

bool IsJsonContentType(const HttpResponse& response) {
    return GetContentType(response).CompareNoCase("application/json") == 0;
}

CVSRV_RC IsValidRedfishResponse(const String& hostAppId, const HttpResponse& response) {
    TpmLogContext log(hostAppId, cvsrv::kClassVNIC, "IsValidRedfishResponse");
    return CatchToResult(log, [&]() -> CVSRV_RC {
        log.Log(TPMLOG_Info, "Start");
        if (!IsJsonContentType(response)) {
            log.Log(TPMLOG_Error, "Response is not JSON Format");
            return CVSRV_RC_InvalidDataFormat;
        }
        if (response.status < 200 || response.status > 206) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "VNIC::IsValidRedfishResponse: hostAppId:%s ERROR: Response not OK, %d\n",
                        hostAppId.Right(4).c_str(), response.status);
            return CVSRV_RC_HttpErrorStatus;
        }
        log.Log(TPMLOG_Info, "End");
        return CVSRV_RC_Success;
    });
}

bool GetJSON(const HttpResponse& response, JsonDocument& document) {
    if (!IsJsonContentType(response))
        return false;
    // The iterative parser: a deeply nested answer cannot exhaust the stack.
    document.Parse<rapidjson::kParseIterativeFlag>(response.body.c_str(), response.body.Length());
    return !document.HasParseError() && !document.IsNull();
}
