/*
 * Carries Redfish requests over HTTPS or as HTTP/1.1 text through a KLIX channel, and opens and
 * ends the session they run in. UseCredentials stores what Login later acts on: a session request,
 * a given token or, over the network, a certificate. The session's token and location are kept in
 * the Client, and Exchange adds the token to the requests that follow. Login and Logout send their
 * own requests through the Client's Post and Transaction, so they need a live Client.
 */
#include "redfishClient.h"

#include "blob.h"
#include "convert.h"
#include "debugLog.h"
#include "drax.h"
#include "klixSecurity.h"

#include <cstring>

using cvsrv::String;

namespace redfish {

namespace {

constexpr char kSessionsPath[] = "/redfish/v1/SessionService/Sessions/";

// The path of an absolute URL (from the first "/" after the "//"), or the
// text itself when it is not one.
String PathOfLocation(const String& location) {
    uint32_t slash = location.FindChar('/');
    if (slash != String::npos && slash + 1 < location.Length() && location[slash + 1] == '/') {
        uint32_t path = location.FindChar('/', slash + 2);
        return path == String::npos ? String("/") : location.Substring(path, location.Length());
    }
    return location;
}

} // namespace

// Statuses not listed become CVSRV_RC_CantConnect. Callers in this file pass 19 when there is no
// channel object to ask, which gives CVSRV_RC_DriverNotInstalled.
CVSRV_RC KlixErrorToRedfishError(int klixStatus) {
    switch (klixStatus) {
    case 0:
        return CVSRV_RC_Success;
    case 8:
    case 11:
    case 16:
    case 32:
    case 110:
        return CVSRV_RC_IOError;
    case 13:
        return CVSRV_RC_AccessDenied;
    case 19:
        return CVSRV_RC_DriverNotInstalled;
    case 22:
    case 34:
        return CVSRV_RC_InvalidParameter;
    case 71:
        return CVSRV_RC_InvalidDataFormat;
    case 95:
        return CVSRV_RC_NotSupported;
    default:
        return CVSRV_RC_CantConnect;
    }
}

String JsonEscape(const char* text) {
    String out;
    for (const char* p = text ? text : ""; *p; ++p) {
        // With a signed char those high bytes would be negative, fall below 0x20 and be escaped as
        // control characters.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out.AppendChar('\\');
            out.AppendChar(*p);
        } else if (c < 0x20) {
            out.AppendFormat("\\u%04x", c);
        } else {
            out.AppendChar(*p);
        }
    }
    return out;
}

// ---- Transport -----------------------------------------------------------

CVSRV_RC Transport::UseCredentials(const KLIX_CREDENTIALS* credentials) {
    // The old credentials go first, so they are lost even when the new ones are null or refused.
    // The argument must not point into m_credentials.
    FreeCredentials(&m_credentials);
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "redfish::Transport::UseCredentials: Using type %d credentials\n",
                credentials ? static_cast<int>(credentials->CredentialType) : 0);
    if (credentials == nullptr)
        return CVSRV_RC_InvalidParameter;
    // The credential record refuses an empty password, but a Redfish account
    // may have one: it is kept as no password text and sent empty.
    if (credentials->CredentialType == KLIX_CredentialType_UserAndPassword &&
        credentials->User.pszPassword != nullptr && *credentials->User.pszPassword == '\0' &&
        credentials->User.pszUserName != nullptr && *credentials->User.pszUserName != '\0') {
        // Login has no case for the plain user and password type, so the record gets the obscured
        // type although only the name is stored.
        m_credentials.CredentialType = KLIX_CredentialType_ObscuredUserAndPassword;
        m_credentials.User.pszUserName = ObscureString(credentials->User.pszUserName);
        return m_credentials.User.pszUserName ? CVSRV_RC_Success : CVSRV_RC_GeneralFailure;
    }
    return ProcessCredentials(credentials, &m_credentials);
}

// A failed response leaves the session untouched. A token replaces both token and location, with
// an empty location if the header is missing; a Location header alone changes only the location.
void Transport::ExtractSessionInfoFromLoginResponse(const HttpResponse& response) {
    if (response.result != 0)
        return;
    const String* token = response.headers.Value("X-Auth-Token");
    const String* location = response.headers.Value("Location");
    String where = location ? PathOfLocation(*location) : String();
    if (token != nullptr && !token->IsEmpty())
        m_client->SetSession(*token, where);
    else if (location != nullptr)
        m_client->m_sessionLocation = where;
    // The stored text must not depend on the response's headers, which Login destroys soon after.
    m_client->m_sessionLocation.MakeOwned();
}

// Acts on the type that UseCredentials stored. Only the user and password case sends a request; a
// session token is taken over without asking the server whether it is still valid.
CVSRV_RC Transport::Login() {
    switch (m_credentials.CredentialType) {
    case KLIX_CredentialType_None:
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "redfish::Transport::Login: Not using credentials\n");
        return CVSRV_RC_Success;
    case KLIX_CredentialType_ObscuredUserAndPassword: {
        bool disabled = m_client->m_securityDisabled;
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Transport::Login: KlixSecurityDisabled = %d\n",
                    disabled ? 1 : 0);
        // A channel without security takes the session without credentials;
        // over the network they are always sent.
        bool blank = disabled && !LoginNeedsToken();
        // With blank set both texts stay null, JsonEscape turns them into empty strings and the
        // body is {"UserName":"","Password":""}.
        char* user = blank ? nullptr : UnobscureString(m_credentials.User.pszUserName);
        char* password = blank ? nullptr : UnobscureString(m_credentials.User.pszPassword);
        // An empty password is stored as no text at all: it is sent empty.
        bool passwordGiven = blank || password != nullptr || m_credentials.User.pszPassword == nullptr;
        // A stored text that cannot be turned back ends the login before anything is sent. One of
        // the two may have succeeded, so both are released.
        if (!blank && (user == nullptr || !passwordGiven)) {
            FreeUnobscuredString(user);
            FreeUnobscuredString(password);
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "redfish::Transport::Login: Invalid credential encoding\n");
            return CVSRV_RC_AccessDenied;
        }
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Transport::Login: Creating session\n");
        String body = "{\"UserName\":\"" + JsonEscape(user) + "\",\"Password\":\"";
        String escaped = JsonEscape(password);
        body += escaped;
        body += "\"}";
        // The password exists in several copies: this escaped one, the plain text and the body.
        // Each is cleared as soon as it has been used, the body only after Post has returned.
        escaped.Wipe();
        FreeUnobscuredString(user);
        FreeUnobscuredString(password);
        HttpResponse response;
        CVSRV_RC rc = m_client->Post(kSessionsPath, body.c_str(), &response);
        body.Wipe();
        if (rc == 0) {
            ExtractSessionInfoFromLoginResponse(response);
            // A network login without a token would leave later requests without a session, so it
            // fails here. The local channel accepts such an answer.
            if (LoginNeedsToken() && m_client->m_sessionToken.IsEmpty())
                rc = CVSRV_RC_InvalidDataFormat; // a 2xx answer without a session
        }
        response.headers.DestroyEntries();
        if (rc != 0)
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "redfish::Transport::Login: Login failed with error : %d\n",
                        rc);
        return rc;
    }
    case KLIX_CredentialType_PublicKey:
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "redfish::Transport::Login: Unexpected certificate credentials\n");
        return CVSRV_RC_NotSupported;
    case KLIX_CredentialType_SessionToken: {
        // The token may fill the whole array without a terminator, so the length is bounded by the
        // array size.
        size_t n = strnlen(m_credentials.Token.szToken, sizeof m_credentials.Token.szToken);
        if (n == 0) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "redfish::Transport::Login: Invalid session token\n");
            return CVSRV_RC_NotSupported;
        }
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Transport::Login: Using existing session\n");
        String token;
        token.Assign(m_credentials.Token.szToken, n);
        m_client->SetSession(token, m_client->m_sessionLocation);
        token.Wipe();
        // The session was opened elsewhere, so the client must not end it when it is destroyed.
        m_client->m_logoutOnDestruction = false;
        return CVSRV_RC_Success;
    }
    default:
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "redfish::Transport::Login: Invalid credential type (%d)\n",
                    static_cast<int>(m_credentials.CredentialType));
        return CVSRV_RC_NotSupported;
    }
}

// Without a token there is nothing to end, which counts as success. A token without a location
// cannot be ended, since the location is the path to DELETE; that gives CVSRV_RC_NotSupported. The
// stored session is not cleared here.
CVSRV_RC Transport::Logout() {
    if (m_client->m_sessionToken.IsEmpty()) {
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Transport Logout() pClient->sessionAuthToken Empty\n");
        return CVSRV_RC_Success;
    }
    if (m_client->m_sessionLocation.IsEmpty()) {
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Transport Logout() pClient->sessionLocation Empty\n");
        return CVSRV_RC_NotSupported;
    }
    HttpResponse response;
    String where = m_client->m_sessionLocation;
    CVSRV_RC rc = m_client->Transaction("DELETE", where.c_str(), nullptr, nullptr, nullptr, &response);
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "Transport Logout() end ERRORCODE -(%d) \n", -rc);
    return rc;
}

// ---- NetworkTransport ----------------------------------------------------

NetworkTransport::NetworkTransport(Client* client, const char* text) : Transport(client) {
    URL url;
    bool parsed = url.Parse(text);
    url.scheme = "https";
    url.user.Wipe();
    url.password.Wipe();
    cvsrv::HttpClient::Create(&m_http);
    m_status = parsed ? m_http->Connect(url) : CVSRV_RC_InvalidServerName;
    if (m_status != 0)
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "redfish::NetworkTransport: Invalid server: %s\n",
                    url.host.c_str());
}

// m_status follows the last exchange, so IsConnected turns false after a failed send or receive.
// response.result is set on both paths, also when nothing was received.
CVSRV_RC NetworkTransport::Exchange(HttpRequest& request, HttpResponse& response) {
    if (!m_client->m_sessionToken.IsEmpty())
        request.headers.Set("X-Auth-Token", m_client->m_sessionToken.c_str(), true);
    m_status = m_http->SendRequest(request);
    if (m_status == 0)
        m_status = m_http->ReceiveResponse(response);
    response.result = m_status;
    return m_status;
}

// For a certificate, the credentials are given to the HTTP client first and the page is fetched
// with them; the session is then read from the answer's headers. Other types use the shared login.
CVSRV_RC NetworkTransport::Login() {
    if (m_credentials.CredentialType != KLIX_CredentialType_PublicKey)
        return Transport::Login();
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::Transport::Login: Creating session\n");
    m_http->UseCredentials(&m_credentials);
    HttpResponse response;
    CVSRV_RC rc = m_client->Transaction("GET", "/html/login_cert.html", nullptr, nullptr, nullptr,
                                        &response);
    ExtractSessionInfoFromLoginResponse(response);
    // The certificate serves this one request; later ones rely on the session token.
    KLIX_CREDENTIALS none{};
    none.CredentialType = KLIX_CredentialType_None;
    m_http->UseCredentials(&none);
    String& location = m_client->m_sessionLocation;
    String trimmed = location;
    // Trailing slashes go first, or the last segment would be empty. "/Sessions/AB12/" is cut to
    // "/Sessions/AB12", and lowering only the last segment gives "/Sessions/ab12". A location
    // without a slash stays as it is.
    while (trimmed.Length() > 0 && trimmed[trimmed.Length() - 1] == '/')
        trimmed.SetLength(trimmed.Length() - 1);
    uint32_t last = trimmed.FindLastChar('/');
    if (last != String::npos) {
        String tail = trimmed.Substring(last + 1, trimmed.Length());
        cvsrv::StrToLower(tail.GetBuffer());
        location = trimmed.Substring(0, last + 1) + tail;
    }
    if (rc != 0)
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "redfish::Transport::Login: Login failed\n");
    return rc;
}

// ---- LocalTransport ------------------------------------------------------

LocalTransport::LocalTransport(Client* client, KLIX::Channel* existing)
    : Transport(client), m_channel(existing) {
    if (existing == nullptr)
        KlixInitialize(nullptr);
}

// With m_own null, a non-null m_channel is the caller's: it stays open and KlixTerminate is not
// called.
LocalTransport::~LocalTransport() {
    if (m_own != nullptr) {
        m_own->Close();
        delete m_own;
        m_own = nullptr;
        m_channel = nullptr;
        KlixTerminate();
    } else if (m_channel == nullptr) {
        KlixTerminate();
    }
}

CVSRV_RC LocalTransport::ChannelStatus() const {
    if (m_channel == nullptr)
        return CVSRV_RC_CantConnect;
    return KlixErrorToRedfishError(static_cast<int>(m_channel->Status()));
}

// Replaces an earlier own channel. A failed channel stays in m_channel, so that callers can read
// the reason from its Status.
bool LocalTransport::CreateChannel() {
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "KLIX::Channel Create() start\n");
    if (m_own != nullptr) {
        m_own->Close();
        delete m_own;
        m_own = nullptr;
    }
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "KLIX::Channel calling KlixCreateSpecial() \n");
    m_own = new KLIX::Channel(0u);
    m_channel = m_own;
    m_channelTokenTaken = false;
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "KLIX::Channel Create() end\n");
    // IsConnected comes last because it sends a command, which needs a handle.
    return m_channel->Handle() != nullptr && m_channel->Status() == 0 && IsConnected();
}

// Tests the channel with a real command instead of trusting its stored status, and writes the
// outcome back to that status.
bool LocalTransport::IsConnected() {
    if (m_channel == nullptr || m_channel->Handle() == nullptr)
        return false;
    uint32_t status;
    for (int attempt = 0;; ++attempt) {
        DRAX::CMD::GetPelkoInfo info(m_channel);
        info.Execute(m_channel, 0);
        status = info.TransactionStatus();
        // These four statuses are final at once. After any other the channel is reset and the
        // command sent once more, and the second outcome stands.
        if (status == 0 || status == 8 || status == 13 || status == 19 || attempt == 1)
            break;
        KlixResetAndVerify(m_channel->Handle(), 60);
    }
    // Status 8 counts as a working channel and is stored as 0.
    m_channel->SetStatus(status == 8 ? 0u : status);
    return m_channel->Handle() != nullptr && m_channel->Status() == 0;
}

CVSRV_RC LocalTransport::UseCredentials(const KLIX_CREDENTIALS* credentials) {
    // Credentials that KLIX already holds are kept. If setting them fails, the base class is not
    // called and the transport keeps its former ones.
    if (!KlixHasCredentials()) {
        int status = KlixUseCredentials(credentials);
        if (status != 0)
            return KlixErrorToRedfishError(status);
    }
    return Transport::UseCredentials(credentials);
}

void LocalTransport::UseChannelToken() {
    if (m_channelTokenTaken || !m_client->m_sessionToken.IsEmpty() || m_channel == nullptr ||
        m_channel->Handle() == nullptr)
        return;
    // Set before the attempt, so a channel is asked for its key only once even if that fails.
    // CreateChannel and Logout clear the flag.
    m_channelTokenTaken = true;
    uint8_t key[64] = {};
    uint32_t length = sizeof key;
    if (KlixGetSessionKey(m_channel->Handle(), key, &length) != 0 || length == 0 ||
        length > sizeof key)
        return;
    // The session id is raw bytes; a header carries it as hexadecimal text.
    String token;
    // Two digits a byte, so 0x0a 0xff becomes "0aff" and a full 64-byte key gives 128 characters.
    for (uint32_t i = 0; i < length; ++i)
        token.AppendFormat("%02x", key[i]);
    // A plain memset of an array that is not read again could be optimised away.
    explicit_bzero(key, sizeof key);
    m_client->SetSession(token, String());
    token.Wipe();
    m_client->m_logoutOnDestruction = false;
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "redfish::LocalTransport: Using DRAX session token\n");
}

// Makes sure the channel works, then looks for a token before falling back to the shared login. A
// token from the channel, or one the client already holds, saves creating a new session.
CVSRV_RC LocalTransport::Login() {
    bool usable = (m_channel == nullptr || m_channel->Handle() == nullptr) ? CreateChannel()
                                                                          : IsConnected();
    if (!usable)
        return KlixErrorToRedfishError(m_channel ? static_cast<int>(m_channel->Status()) : 19);
    UseChannelToken();
    if (!m_client->m_sessionToken.IsEmpty())
        return CVSRV_RC_Success;
    return Transport::Login();
}

CVSRV_RC LocalTransport::Logout() {
    if (m_channel == nullptr || m_channel->Handle() == nullptr)
        return CVSRV_RC_Success;
    // The DELETE still needs the channel, so it goes out before the channel is closed. An own
    // channel is closed even if the DELETE failed; a caller's channel stays open.
    CVSRV_RC rc = Transport::Logout();
    if (m_own != nullptr) {
        m_own->Close();
        delete m_own;
        m_own = nullptr;
        m_channel = nullptr;
    }
    m_channelTokenTaken = false;
    return rc;
}

String LocalTransport::CreateHttpRequest(const HttpRequest& request) {
    String method = request.method;
    cvsrv::StrToUpper(method.GetBuffer());
    String out;
    // The 12 covers the space after the method and the 11 characters of " HTTP/1.1" with its line
    // end; the 2 is the blank line. For GET and "/redfish/v1/" the request line takes 3 + 12 + 12
    // = 27.
    out.Reserve(method.Length() + request.path.Length() + 12 + request.headers.SerializedLength() +
                    2 + request.body.Length(),
                true);
    out += method;
    out += " ";
    out += request.path;
    out += " HTTP/1.1\r\n";
    out += request.headers.Serialize();
    out += "\r\n";
    out += request.body;
    return out;
}

CVSRV_RC LocalTransport::ParseHttpResponse(const cvsrv::ByteArray& answer, HttpResponse& response) {
    response.Reset();
    // Set to failure first, so each early return reports one; only the end of the function changes
    // it. status and headers may already be filled by then, so callers must check result first.
    response.result = CVSRV_RC_InvalidDataFormat;
    const char* data = reinterpret_cast<const char*>(answer.Data());
    size_t length = answer.Length();
    // Nine characters of prefix, three digits and at least one more. The length is tested first,
    // so an empty answer is never read.
    if (length < 13 || strncmp(data, "HTTP/1.1 ", 9) != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "redfish::LocalTransport::ParseHttpResponse: Doesn't begin with HTTP/1.1\n");
        return response.result;
    }
    int status = 0;
    // "404" builds up as 4, 40, 404. A non-digit sets -1, which the range check rejects, as it
    // does "099".
    for (size_t i = 9; i < 12; ++i) {
        if (data[i] < '0' || data[i] > '9') {
            status = -1;
            break;
        }
        status = status * 10 + (data[i] - '0');
    }
    if (status < 100 || status > 999) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "redfish::LocalTransport::ParseHttpResponse: Invalid status code\n");
        return response.result;
    }
    // Just past the digits, so the rest of the line, trimmed, is the status text.
    size_t cursor = 12;
    String line;
    ExtractLineFromResponse(data, length, &cursor, &line);
    line.Trim();
    response.status = status;
    response.statusText = line;
    // Ends at the blank line or at the end of the data. A line without a colon, or one header more
    // than kHttpMaxHeaders, makes the whole answer invalid.
    for (;;) {
        if (!ExtractLineFromResponse(data, length, &cursor, &line) || line.IsEmpty())
            break;
        uint32_t colon = line.FindChar(':');
        if (colon == String::npos || response.headers.Count() >= kHttpMaxHeaders) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                        "redfish::LocalTransport::ParseHttpResponse: Header line has no colon\n");
            return response.result;
        }
        // In "Content-Type: text/html" the colon is at 12: the name has 12 characters and the
        // value is the 10 after the colon, leading space included.
        response.headers.Add(line.c_str(), colon, line.c_str() + colon + 1,
                             line.Length() - colon - 1);
    }
    if (response.headers.Count() == 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "redfish::LocalTransport::ParseHttpResponse: No headers found\n");
        return response.result;
    }
    // Asks for everything after the headers; a Content-Length header is not consulted here.
    ExtractStringFromResponse(data, length, &cursor, length, &response.body);
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL,
                "redfish::LocalTransport::ParseHttpResponse: status %d, text %s, body %u bytes\n",
                status, response.statusText.c_str(), response.body.Length());
    response.result = CVSRV_RC_Success;
    return response.result;
}

// Opens the channel if needed and takes its token before the headers are set, so that even the
// first request can carry it.
CVSRV_RC LocalTransport::Exchange(HttpRequest& request, HttpResponse& response) {
    if ((m_channel == nullptr || m_channel->Handle() == nullptr) && !CreateChannel()) {
        response.result = KlixErrorToRedfishError(m_channel ? static_cast<int>(m_channel->Status()) : 19);
        return response.result;
    }
    UseChannelToken();
    request.headers.Set("Host", "127.0.0.1", true);
    request.headers.Set("Accept", "*/*", true);
    // ParseHttpResponse does not decompress, so the body is asked for in plain form.
    request.headers.Set("Accept-Encoding", "identity", false);
    request.headers.Set("Connection", "Keep-Alive", true);
    request.headers.Set("User-Agent", "libcvsrv/4.1.0.0 (VMware)", true);
    if (!m_client->m_sessionToken.IsEmpty())
        request.headers.Set("X-Auth-Token", m_client->m_sessionToken.c_str(), true);
    String text = CreateHttpRequest(request);
    cvsrv::ByteArray answer;
    uint32_t status = Vyr::BLOB::Redfish(m_channel, text.Data(), text.Length(), &answer);
    // The text may hold the session token or, in a login, the password.
    text.Wipe();
    if (status == 0)
        ParseHttpResponse(answer, response);
    // The answer may hold a session token.
    if (answer.Data() != nullptr)
        explicit_bzero(answer.Data(), answer.Length());
    else if (status == 65535)
        response.result = ChannelStatus();
    else
        response.result = CVSRV_RC_GeneralFailure;
    // When no answer data came back, the result was set from the channel's status for 65535 and to
    // CVSRV_RC_GeneralFailure otherwise, replacing anything the parser set.
    return response.result;
}

} // namespace redfish
