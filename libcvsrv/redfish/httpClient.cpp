/*
 * Runs HTTP/1.1 exchanges one at a time over a socket that is opened on demand. Connect only
 * records the target and credentials; SendRequest opens the socket if needed and writes request
 * line, headers and body, and ReceiveResponse then reads status line, headers and body.
 * m_responsePending keeps the two in strict alternation. When a write or read fails the socket is
 * closed, so a later request starts on a new connection instead of in the middle of an old stream.
 */
#include "httpClient.h"

#include "convert.h"
#include "crypto.h"
#include "debugLog.h"
#include "memory.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace cvsrv {

// Success here says only that the object exists. If the crypto layer did not start, this shows
// later, when Connect, SendRequest or ReceiveResponse returns CVSRV_RC_NotSupported.
CVSRV_RC HttpClient::Create(HttpClient* holder) {
    delete holder->m_impl;
    holder->m_impl = new HttpClientImpl();
    holder->m_status = CVSRV_RC_Success;
    return CVSRV_RC_Success;
}

// The old credentials are released first, so a failure in ProcessCredentials does not bring them
// back. Null just clears them, and requests then carry no authentication header of their own.
CVSRV_RC HttpClientImplCommon::UseCredentials(const KLIX_CREDENTIALS* credentials) {
    FreeCredentials(&m_credentials);
    if (credentials == nullptr)
        return CVSRV_RC_Success;
    return ProcessCredentials(credentials, &m_credentials);
}

HttpClientImpl::HttpClientImpl() : m_usable(crypto::Initialize() == 0) {}

CVSRV_RC HttpClientImpl::Connect(const URL& url) {
    if (!m_usable)
        return CVSRV_RC_NotSupported;
    if (url.host.IsEmpty())
        return CVSRV_RC_InvalidServerName;
    // A user in the URL replaces credentials set earlier through UseCredentials; a URL without one
    // leaves them in place.
    if (!url.user.IsEmpty()) {
        KLIX_CREDENTIALS c{};
        c.CredentialType = KLIX_CredentialType_UserAndPassword;
        String user = url.user, password = url.password;
        c.User.pszUserName = user.GetBuffer();
        c.User.pszPassword = password.GetBuffer();
        CVSRV_RC rc = UseCredentials(&c);
        // Wiped before rc is tested, so the local password is cleared on the failure path too.
        password.Wipe();
        if (rc != 0)
            return rc;
    }
    // No scheme means https; a scheme other than http and https is refused.
    if (url.scheme.IsEmpty() || url.scheme.CompareNoCase("https") == 0)
        m_secure = true;
    else if (url.scheme.CompareNoCase("http") == 0)
        m_secure = false;
    else
        return CVSRV_RC_InvalidDataFormat;
    // An explicit port wins: http with port 0 gives 80, https with port 0 gives 443, and https
    // with 8443 stays 8443.
    m_port = url.port != 0 ? url.port : (m_secure ? 443 : 80);
    m_host = url.host;
    m_host.MakeOwned();
    m_targetSet = true;
    return CVSRV_RC_Success;
}

// May be called repeatedly. Target, credentials and m_responsePending stay as they are: if a
// response was still awaited, ReceiveResponse must be called once, returning
// CVSRV_RC_NotConnected, before the next SendRequest is accepted.
void HttpClientImpl::Close() {
    if (m_socket.IsConnected()) {
        m_socket.Close();
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "HttpClient::Close: Connection closed\n");
    }
}

CVSRV_RC HttpClientImpl::SendRequest(const HttpRequest& request) {
    if (!m_usable)
        return CVSRV_RC_NotSupported;
    if (!m_targetSet)
        return CVSRV_RC_NotConnected;
    // A second request before the first answer is read would leave two responses in the stream,
    // and the caller could take one for the other.
    if (m_responsePending)
        return CVSRV_RC_InvalidOperation;
    // A connection kept alive by the previous response is reused; otherwise this is where it
    // opens.
    if (!m_socket.IsConnected()) {
        CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "HttpClient::SendRequest: Connecting ...\n");
        // The credentials go to the socket only for a TLS connection with public key credentials;
        // the other kinds travel as headers below.
        const KLIX_CREDENTIALS* cert =
            m_secure && m_credentials.CredentialType == KLIX_CredentialType_PublicKey
                ? &m_credentials
                : nullptr;
        CVSRV_RC rc = m_socket.Connect(m_host.c_str(), m_port, m_secure, cert);
        if (rc != 0)
            return rc;
    }
    String method = request.method;
    StrToUpper(method.GetBuffer());
    CVSRV_DEBUG(CVSRV_DEBUG_TRACE, "HttpClient::SendRequest: %s %s\n", method.c_str(),
                request.path.c_str());
    String line = method + " " + request.path + " HTTP/1.1\r\n";
    CVSRV_RC rc = m_socket.WriteText(line);
    if (rc != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::SendRequest: Socket write failed (req)\n");
        return Fail(rc);
    }
    // Later settings override earlier ones: the built-in values come first, then the credentials,
    // the client's default headers and finally the request's own. Names that take further entries,
    // such as Cookie, are added beside the earlier ones instead.
    HttpHeaderList headers;
    headers.Set("Host", m_host.c_str(), true);
    headers.Set("Accept", "*/*", true);
    headers.Set("Accept-Encoding", "identity", true);
    headers.Set("Connection", "Keep-Alive", true);
    headers.Set("User-Agent", "libcvsrv/4.1.0.0 (VMware)", true);
    // An empty body sends neither header. The content type is a fallback that the merges below can
    // replace.
    if (!request.body.IsEmpty()) {
        headers.Set("Content-Type", "application/octet-string", true);
        headers.Set("Content-Length", String::Formatted("%u", request.body.Length()).c_str(), true);
    }
    if (m_credentials.CredentialType == KLIX_CredentialType_ObscuredUserAndPassword) {
        char* user = UnobscureString(m_credentials.User.pszUserName);
        char* password = UnobscureString(m_credentials.User.pszPassword);
        // Either call may have failed alone, so both results are released before giving up.
        if (user == nullptr || password == nullptr) {
            FreeUnobscuredString(user);
            FreeUnobscuredString(password);
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::SendRequest: Invalid credential encoding\n");
            // The request line is already on the wire, so this connection cannot carry another
            // request.
            Close();
            return CVSRV_RC_AccessDenied;
        }
        // Basic authentication encodes user and password joined by a colon: user a and password b
        // make a:b, which encodes to YTpi.
        String pair = String(user) + ":" + password;
        FreeUnobscuredString(user);
        FreeUnobscuredString(password);
        char* value = Base64Encode(pair.Data(), pair.Length(), "Basic ");
        pair.Wipe();
        headers.Set("Authorization", value ? value : "Basic ", true);
        if (value != nullptr) {
            // explicit_bzero is used because a plain memset just before the release could be
            // optimized away.
            explicit_bzero(value, strlen(value));
            FreeMem(value);
        }
    } else if (m_credentials.CredentialType == KLIX_CredentialType_SessionToken) {
        String token;
        // The length is bounded by the array, so a token that fills szToken without a terminator
        // is not read past its end.
        token.Assign(m_credentials.Token.szToken,
                     strnlen(m_credentials.Token.szToken, sizeof m_credentials.Token.szToken));
        headers.Set("X-Auth-Token", token.c_str(), true);
        token.Wipe();
    }
    headers.Merge(m_defaultHeaders);
    headers.Merge(request.headers);
    String text = headers.Serialize();
    // The list and the serialized text both hold the credentials. The list is destroyed once
    // serialized, and the text is wiped right after the write, before its result is looked at.
    headers.DestroyEntries();
    // The empty line that ends the header section.
    text += "\r\n";
    rc = m_socket.WriteText(text);
    text.Wipe();
    if (rc != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::SendRequest: Socket write failed (headers)\n");
        return Fail(rc);
    }
    if (!request.body.IsEmpty()) {
        rc = m_socket.WriteText(request.body);
        if (rc != 0) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::SendRequest: Socket write failed (body)\n");
            return Fail(rc);
        }
    }
    rc = m_socket.Flush();
    if (rc != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::SendRequest: Socket flush failed\n");
        return Fail(rc);
    }
    // Set only after the whole request has been flushed. After a failed send, ReceiveResponse
    // therefore returns CVSRV_RC_InvalidOperation instead of waiting for an answer.
    m_responsePending = true;
    return CVSRV_RC_Success;
}

// One whole line: a line that did not fit (no newline) is refused rather
// than split into a second one.
CVSRV_RC HttpClientImpl::ReadFullLine(String& line) {
    CVSRV_RC rc = m_socket.ReadLine(line);
    if (rc != 0)
        return rc;
    // The length tells the two causes apart: 4095 bytes or more without a newline is an overlong
    // line and a format error, while 10 bytes without one mean the input stopped early, an I/O
    // error.
    if (line.IsEmpty() || line[line.Length() - 1] != '\n')
        return line.Length() >= kHttpMaxLine ? CVSRV_RC_InvalidDataFormat : CVSRV_RC_IOError;
    return CVSRV_RC_Success;
}

CVSRV_RC HttpClientImpl::ReceiveStatus(HttpResponse& response) {
    String line;
    CVSRV_RC rc = ReadFullLine(line);
    if (rc != 0) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::ReceiveResponseStatus: Socket.ReadLine failed\n");
        return rc;
    }
    // 13 is nine characters of version and space, three digits and one character after them. In
    // "HTTP/1.1 200 OK" the digits sit at 9 to 11, the space at 12 and the text starts at 13.
    if (line.Length() < 13 || (strncmp(line.c_str(), "HTTP/1.1 ", 9) != 0 &&
                               strncmp(line.c_str(), "HTTP/1.0 ", 9) != 0)) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                    "HttpClient::ReceiveResponseStatus: Response doesn't begin with HTTP/1.1\n");
        return CVSRV_RC_InvalidDataFormat;
    }
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        // The cast keeps bytes above 127 from reaching isdigit as negative values. The -1 then
        // fails the range test below.
        if (!isdigit(static_cast<unsigned char>(line[i]))) {
            status = -1;
            break;
        }
        status = status * 10 + (line[i] - '0');
    }
    char after = line[12];
    // Checking the character after the digits refuses a longer number such as 2000, and the lower
    // bound refuses 099.
    if (status < 100 || status > 999 || !(after == ' ' || after == '\r' || after == '\n')) {
        CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::ReceiveResponseStatus: Invalid status code\n");
        return CVSRV_RC_InvalidDataFormat;
    }
    response.status = status;
    response.statusText = line.Substring(13, line.Length());
    response.statusText.Trim();
    // A status outside 200 to 299 is logged but is still a successful receive; the caller has to
    // look at response.status.
    if (status < 200 || status > 299)
        CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "HttpClient::ReceiveResponseStatus: %d %s\n", status,
                    response.statusText.c_str());
    return CVSRV_RC_Success;
}

CVSRV_RC HttpClientImpl::ReceiveHeaders(HttpResponse& response) {
    for (;;) {
        String line;
        CVSRV_RC rc = ReadFullLine(line);
        if (rc == CVSRV_RC_InvalidDataFormat) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::ReceiveResponseHeaders: Invalid header: %s\n",
                        "(line too long)");
            return rc;
        }
        if (rc != 0) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::ReceiveResponseHeaders: Socket read failed\n");
            return rc;
        }
        // Removes the line end, so the blank line that closes the headers becomes empty and ends
        // the loop.
        line.TrimRight();
        if (line.IsEmpty())
            break;
        uint32_t colon = line.FindChar(':');
        // Refuses a line without a colon, one with an empty name, and the 129th header.
        if (colon == String::npos || colon == 0 || response.headers.Count() >= kHttpMaxHeaders) {
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::ReceiveResponseHeaders: Invalid header: %s\n",
                        line.c_str());
            return CVSRV_RC_InvalidDataFormat;
        }
        // For "Content-Length: 42" the colon is at 14 and the length is 18, so 3 characters are
        // passed as the value and Add drops the leading space. Repeated names stay separate
        // entries, of which Value returns the first.
        response.headers.Add(line.c_str(), colon, line.c_str() + colon + 1,
                             line.Length() - colon - 1);
    }
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "HttpClient::ReceiveResponseHeaders: Received %d headers\n",
                static_cast<int>(response.headers.Count()));
    return CVSRV_RC_Success;
}

// Exactly count more bytes into the body; a connection that ends first is
// an I/O error, never a short success.
CVSRV_RC HttpClientImpl::ReadBytes(String& body, size_t count) {
    if (count == 0)
        return CVSRV_RC_Success;
    // count is tested alone first, so the sum cannot wrap around. The limit holds for the body as
    // a whole: a 10 MiB chunk followed by one of 7 MiB is refused.
    if (count > kHttpMaxBody || body.Length() + count > kHttpMaxBody)
        return CVSRV_RC_InvalidDataFormat;
    size_t old = body.Length();
    body.SetLength(old + count);
    size_t got = 0;
    CVSRV_RC rc = m_socket.Read(body.GetBuffer() + old, count, &got);
    // Cuts the body back to what arrived, so a short read leaves no unfilled bytes at its end.
    body.SetLength(old + got);
    if (rc != 0)
        return rc;
    return got == count ? CVSRV_RC_Success : CVSRV_RC_IOError;
}

namespace {

// A decimal or hexadecimal size of at most the body limit; false otherwise.
bool ParseSize(const char* text, size_t length, int base, size_t* value) {
    if (length == 0)
        return false;
    size_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        int c = static_cast<unsigned char>(text[i]);
        int d;
        if (isdigit(c))
            d = c - '0';
        else if (base == 16 && isxdigit(c))
            d = tolower(c) - 'a' + 10;
        else
            return false;
        // The limit is tested after each digit, so v is at most 16 MiB before the next
        // multiplication and cannot overflow. In base 16, "1a" goes from 1 to 1 * 16 + 10 = 26.
        v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
        if (v > kHttpMaxBody)
            return false;
    }
    *value = v;
    return true;
}

} // namespace

// Chunked encoding takes precedence, and Content-Length is then ignored. With neither header the
// size stays 0 and no body is read.
CVSRV_RC HttpClientImpl::ReceiveBody(HttpResponse& response) {
    const String* te = response.headers.Value("Transfer-Encoding");
    if (te != nullptr && te->Equals("chunked")) {
        for (;;) {
            String line;
            CVSRV_RC rc = ReadFullLine(line);
            if (rc != 0)
                return rc;
            line.TrimRight();
            // A chunk extension after the semicolon is skipped: "1f;x=1" has two digits and gives
            // 31 bytes.
            uint32_t ext = line.FindChar(';');
            size_t digits = ext == String::npos ? line.Length() : ext;
            size_t size = 0;
            if (!ParseSize(line.c_str(), digits, 16, &size)) {
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::ReceiveResponseBody: Invalid chunk size\n");
                return CVSRV_RC_InvalidDataFormat;
            }
            if (size > 0) {
                rc = ReadBytes(response.body, size);
                if (rc != 0)
                    return rc;
            }
            // Takes the line end that follows the chunk data, so the next round starts at a size
            // line. After the zero-size chunk it takes the empty line that closes the body.
            String end;
            rc = ReadFullLine(end);
            if (rc != 0)
                return rc;
            if (size == 0)
                break;
        }
    } else {
        const String* cl = response.headers.Value("Content-Length");
        size_t size = 0;
        if (cl != nullptr) {
            String text = *cl;
            text.Trim();
            if (!ParseSize(text.c_str(), text.Length(), 10, &size)) {
                CVSRV_DEBUG(CVSRV_DEBUG_ERROR,
                            "HttpClient::ReceiveResponseBody: Invalid Content-Length\n");
                return CVSRV_RC_InvalidDataFormat;
            }
        }
        CVSRV_RC rc = ReadBytes(response.body, size);
        if (rc != 0)
            return rc;
    }
    CVSRV_DEBUG(CVSRV_DEBUG_PROTOCOL, "HttpClient::ReceiveResponseBody: Received %lu bytes\n",
                static_cast<unsigned long>(response.body.Length()));
    return CVSRV_RC_Success;
}

CVSRV_RC HttpClientImpl::ReceiveResponse(HttpResponse& response) {
    // Runs before the checks, so a refused call does not leave the previous answer in the record.
    response.Reset();
    if (!m_usable)
        return CVSRV_RC_NotSupported;
    if (!m_responsePending)
        return CVSRV_RC_InvalidOperation;
    // Cleared before reading, so a failed response does not block the next request.
    m_responsePending = false;
    if (!m_socket.IsConnected())
        return CVSRV_RC_NotConnected;
    CVSRV_RC rc = ReceiveStatus(response);
    if (rc == 0)
        rc = ReceiveHeaders(response);
    if (rc == 0) {
        rc = ReceiveBody(response);
        if (rc != 0 && rc != CVSRV_RC_InvalidDataFormat)
            CVSRV_DEBUG(CVSRV_DEBUG_ERROR, "HttpClient::ReceiveResponseBody: Socket read failed\n");
    }
    // Unread bytes of a broken response could be taken for the next status line, so the connection
    // is dropped.
    if (rc != 0)
        return Fail(rc);
    const String* connection = response.headers.Value("Connection");
    // The connection is kept only if the peer says Keep-Alive explicitly; without the header it is
    // closed and the next request reconnects.
    if (connection == nullptr || connection->CompareNoCase("Keep-Alive") != 0)
        Close();
    return CVSRV_RC_Success;
}

} // namespace cvsrv
