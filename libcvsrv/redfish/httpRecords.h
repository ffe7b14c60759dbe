// HTTP header list and the request and response records.
#pragma once

#include "cvsrvString.h"
#include "resultCodes.h"

#include <cstddef>
#include <cstdint>

class HttpHeaderList {
  public:
    HttpHeaderList() = default;
    HttpHeaderList(const HttpHeaderList& other);
    HttpHeaderList& operator=(const HttpHeaderList& other);
    ~HttpHeaderList() { DestroyEntries(); }

    // Index of the first entry of that name (ignoring case), else Count().
    size_t Find(const char* name) const;
    const cvsrv::String* Value(const char* name) const;
    void Add(const char* name, const char* value);
    void Add(const char* name, size_t nameLength, const char* value, size_t valueLength);
    // Cookie, Set-Cookie, Connection, Server-Timing and Via get a further entry
    // instead of a replaced value.
    void Set(const char* name, const char* value, bool replace);
    void Merge(const HttpHeaderList& other);
    cvsrv::String Serialize() const;
    size_t SerializedLength() const;
    // Zeroes the values of the headers that carry secrets (Authorization,
    // X-Auth-Token), then destroys all entries.
    void DestroyEntries() noexcept;
    void WipeEntries() noexcept { DestroyEntries(); }

    size_t Count() const { return cvsrv::ElementCount<cvsrv::StringPair>(m_entries); }
    const cvsrv::StringPair& At(size_t i) const {
        return *cvsrv::ElementAt<cvsrv::StringPair>(m_entries, i);
    }

  private:
    cvsrv::ByteArray m_entries; // StringPair elements
};

struct HttpRequest {
    cvsrv::String method;
    cvsrv::String path; // with the query
    HttpHeaderList headers;
    cvsrv::String body;
};

struct HttpResponse {
    int32_t status = 0;
    cvsrv::String statusText;
    HttpHeaderList headers;
    cvsrv::String body;
    CVSRV_RC result = CVSRV_RC_GeneralFailure; // set by the Redfish transports

    void Reset() {
        status = 0;
        statusText = cvsrv::String();
        headers.DestroyEntries();
        body = cvsrv::String();
    }
};

// Limits on what a peer may send.
inline constexpr size_t kHttpMaxBody = 16u << 20;
inline constexpr size_t kHttpMaxHeaders = 128;
inline constexpr size_t kHttpMaxLine = 4095;

// The bytes up to CR, LF or CRLF from *cursor (moved past the line end);
// false at the end of the buffer.
bool ExtractLineFromResponse(const char* data, size_t length, size_t* cursor, cvsrv::String* line);
// The next count bytes from *cursor (fewer at the end); the cursor advances.
void ExtractStringFromResponse(const char* data, size_t length, size_t* cursor, size_t count,
                               cvsrv::String* out);
