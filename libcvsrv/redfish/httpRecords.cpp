/*
 * Keeps HTTP headers as an ordered list of name and value pairs and cuts lines and byte runs out
 * of a response buffer. Names are compared without regard to case, and lookups return the first
 * match. Set and Merge decide between replacing and adding, while Add appends unconditionally.
 * Values of headers that carry secrets are wiped before they are replaced or destroyed.
 */
#include "httpRecords.h"

#include <cctype>
#include <cstring>
#include <strings.h>

using cvsrv::String;
using cvsrv::StringPair;

namespace {

// Null becomes an empty string, so the callers can use strlen on the result.
const char* SkipSpace(const char* p) {
    while (p && (*p == ' ' || *p == '\t'))
        ++p;
    return p ? p : "";
}

// Headers that may appear several times, so setting one again must not lose the earlier value.
bool TakesFurtherEntry(const char* name) {
    for (const char* n : {"Cookie", "Set-Cookie", "Connection", "Server-Timing", "Via"})
        if (strcasecmp(n, name) == 0)
            return true;
    return false;
}

bool IsSecretHeader(const String& name) {
    return name.CompareNoCase("Authorization") == 0 || name.CompareNoCase("X-Auth-Token") == 0;
}

} // namespace

HttpHeaderList::HttpHeaderList(const HttpHeaderList& other) {
    Merge(other);
}

HttpHeaderList& HttpHeaderList::operator=(const HttpHeaderList& other) {
    // Without this test, self-assignment would destroy the entries it is about to copy.
    if (this != &other) {
        DestroyEntries();
        for (size_t i = 0; i < other.Count(); ++i)
            cvsrv::AppendElement<StringPair>(m_entries, other.At(i).name, other.At(i).value);
    }
    return *this;
}

size_t HttpHeaderList::Find(const char* name) const {
    for (size_t i = 0; i < Count(); ++i)
        if (At(i).name.CompareNoCase(name) == 0)
            return i;
    return Count();
}

const String* HttpHeaderList::Value(const char* name) const {
    size_t i = Find(name);
    return i < Count() ? &At(i).value : nullptr;
}

void HttpHeaderList::Add(const char* name, const char* value) {
    name = SkipSpace(name);
    value = SkipSpace(value);
    Add(name, strlen(name), value, strlen(value));
}

// Works on lengths, so the texts need no terminator and can point into a longer line. Leading
// blanks are dropped, trailing ones kept.
void HttpHeaderList::Add(const char* name, size_t nameLength, const char* value,
                         size_t valueLength) {
    while (nameLength && (*name == ' ' || *name == '\t'))
        ++name, --nameLength;
    while (valueLength && (*value == ' ' || *value == '\t'))
        ++value, --valueLength;
    StringPair* e = cvsrv::AppendElement<StringPair>(m_entries);
    e->name.Assign(name, nameLength);
    e->value.Assign(value, valueLength);
    e->name.MakeOwned();
    e->value.MakeOwned();
}

// Setting Accept twice with replace leaves one entry with the second value; setting Cookie twice
// leaves two. Without replace, an existing entry stays untouched.
void HttpHeaderList::Set(const char* name, const char* value, bool replace) {
    size_t i = Find(name);
    if (i == Count() || (replace && TakesFurtherEntry(name))) {
        Add(name, value);
        return;
    }
    if (!replace)
        return;
    StringPair* e = cvsrv::ElementAt<StringPair>(m_entries, i);
    // The old secret is zeroed before the new value takes its place.
    if (IsSecretHeader(e->name))
        e->value.Wipe();
    e->value.Assign(SkipSpace(value));
    e->value.MakeOwned();
}

void HttpHeaderList::Merge(const HttpHeaderList& other) {
    for (size_t i = 0; i < other.Count(); ++i)
        Set(other.At(i).name.c_str(), other.At(i).value.c_str(), true);
}

size_t HttpHeaderList::SerializedLength() const {
    size_t n = 0;
    // The 4 counts ": " and the line end: Host with value a takes 4 + 1 + 4 = 9 bytes.
    for (size_t i = 0; i < Count(); ++i)
        n += At(i).name.Length() + At(i).value.Length() + 4;
    return n;
}

String HttpHeaderList::Serialize() const {
    String out;
    out.Reserve(SerializedLength(), true);
    for (size_t i = 0; i < Count(); ++i) {
        out += At(i).name;
        out += ": ";
        out += At(i).value;
        out += "\r\n";
    }
    return out;
}

// Tokens and credentials are zeroed before their entries go.
void HttpHeaderList::DestroyEntries() noexcept {
    for (size_t i = 0; i < Count(); ++i) {
        StringPair* e = cvsrv::ElementAt<StringPair>(m_entries, i);
        if (IsSecretHeader(e->name))
            e->value.Wipe();
    }
    cvsrv::DestroyElements<StringPair>(m_entries);
}

bool ExtractLineFromResponse(const char* data, size_t length, size_t* cursor, String* line) {
    size_t at = *cursor;
    if (at >= length)
        return false;
    size_t end = at;
    while (end < length && data[end] != '\r' && data[end] != '\n')
        ++end;
    line->Assign(data + at, end - at);
    // CR and LF are each taken at most once, so CRLF counts as one line end and two LFs give an
    // empty line. For "A\r\nB" the first call returns A and moves the cursor to 3, the second
    // returns B, the third false.
    if (end < length && data[end] == '\r')
        ++end;
    if (end < length && data[end] == '\n')
        ++end;
    *cursor = end;
    return true;
}

void ExtractStringFromResponse(const char* data, size_t length, size_t* cursor, size_t count,
                               String* out) {
    // Clamping the cursor keeps length - at from wrapping. With length 10, cursor 8 and count 5,
    // two bytes are returned and the cursor ends at 10.
    size_t at = *cursor < length ? *cursor : length;
    size_t n = count < length - at ? count : length - at;
    out->Assign(data + at, n);
    *cursor = at + n;
}
