/*
 * Splits a URL text into its parts, joins the parts again into a request path or a full text, and
 * percent-encodes text for use in one. Parse moves a single index from left to right, cutting at
 * the delimiters Span finds, so its steps must stay in URL order. The numeric-address tests at the
 * end stand apart from the record and look at characters only.
 */
#include "url.h"

#include <cctype>
#include <cstring>

using cvsrv::String;

namespace {

// Position of the first character of set in text at or after start, else the end.
size_t Span(const char* text, size_t start, const char* set) {
    size_t n = strcspn(text + start, set);
    return start + n;
}

// Zero is caught by the range test before strchr, which would otherwise match the set's own
// terminator.
bool IsEncoded(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == ' ' || c >= 0x80 || strchr("!*'();:@&=+$,/?%#[]", c);
}

} // namespace

// After false, the parts cut so far stay filled, so the fields count only on true.
bool URL::Parse(const char* text) {
    *this = URL();
    if (text == nullptr)
        return false;
    size_t len = strlen(text);
    size_t at = 0;
    size_t first = Span(text, 0, ":/?#");
    if (first < len && text[first] == ':') {
        if (first == 0)
            return false;
        if (!isdigit(static_cast<unsigned char>(text[first + 1]))) {
            scheme.Assign(text, first);
            at = first + 1;
        }
    }
    if (strncmp(text + at, "//", 2) == 0) {
        at += 2;
        size_t end = Span(text, at, "/?#");
        // The search ends with the authority, so an '@' in the path or query is not taken for a
        // login.
        const char* atSign = static_cast<const char*>(memchr(text + at, '@', end - at));
        if (atSign != nullptr) {
            size_t stop = static_cast<size_t>(atSign - text);
            size_t colon = Span(text, at, ":@");
            user.Assign(text + at, colon - at);
            if (colon < stop)
                password.Assign(text + colon + 1, stop - colon - 1);
            at = stop + 1;
        }
    }
    size_t hostEnd = Span(text, at, ":/?#");
    host.Assign(text + at, hostEnd - at);
    at = hostEnd;
    if (at < len && text[at] == ':') {
        size_t portEnd = Span(text, at + 1, "/?#");
        // At most five digits keep value at 99999 or less, so it cannot overflow before the range
        // check.
        if (portEnd == at + 1 || portEnd - at - 1 > 5)
            return false;
        uint32_t value = 0;
        for (size_t i = at + 1; i < portEnd; ++i) {
            if (!isdigit(static_cast<unsigned char>(text[i])))
                return false;
            value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        }
        if (value < 1 || value > 65535)
            return false;
        port = value;
        at = portEnd;
    }
    size_t pathEnd = Span(text, at, "?#");
    path.Assign(text + at, pathEnd - at);
    at = pathEnd;
    if (at < len && text[at] == '?') {
        size_t queryEnd = Span(text, at, "#");
        query.Assign(text + at, queryEnd - at);
        at = queryEnd;
    }
    if (at < len && text[at] == '#') {
        fragment.Assign(text + at, len - at);
        at = len;
    }
    return at == len;
}

String URL::GetRequestPath() const {
    String out = path.IsEmpty() ? String("/") : path;
    out.MakeOwned();
    if (!query.IsEmpty()) {
        // Parse keeps the "?", but a query set by hand may lack it; either way one is written.
        if (query[0] != '?')
            out += "?";
        out += query;
    }
    return out;
}

String URL::ToString() const {
    if (host.IsEmpty() && path.IsEmpty() && fragment.IsEmpty())
        return String();
    String out;
    if (!scheme.IsEmpty()) {
        out += scheme;
        out += ":";
    }
    if (!scheme.IsEmpty() || !host.IsEmpty())
        out += "//";
    if (!user.IsEmpty()) {
        out += user;
        if (!password.IsEmpty()) {
            out += ":";
            out += password;
        }
        out += "@";
    }
    out += host;
    if (port != 0)
        out.AppendFormat(":%u", port);
    out += path;
    if (!query.IsEmpty()) {
        if (query[0] != '?')
            out += "?";
        out += query;
    }
    if (!fragment.IsEmpty()) {
        if (fragment[0] != '#')
            out += "#";
        out += fragment;
    }
    return out;
}

// "a/b c" becomes "a%2Fb%20c". The slash is encoded too, so pass one segment or value, not a whole
// path, and only once, as '%' is encoded again.
String URL::Encode(const char* text) {
    String out;
    for (const char* p = text ? text : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (IsEncoded(c))
            out.AppendFormat("%%%02X", c);
        else
            out.AppendChar(*p);
    }
    return out;
}

bool URL::NeedsEncoding(const char* text) {
    for (const char* p = text ? text : ""; *p; ++p)
        if (IsEncoded(static_cast<unsigned char>(*p)))
            return true;
    return false;
}

// Digits and at least one dot are enough: "1.2" passes, as neither parts nor ranges are counted.
bool IsNumericIPv4Address(const char* text) {
    if (text == nullptr || *text == '\0')
        return false;
    bool dot = false;
    for (const char* p = text; *p; ++p) {
        if (*p == '.')
            dot = true;
        else if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return dot;
}

// The colon is required, so a host name such as "cafe", made of hex digits alone, is not an
// address.
bool IsNumericIPv6Address(const char* text) {
    if (text == nullptr || *text == '\0')
        return false;
    bool colon = false;
    for (const char* p = text; *p; ++p) {
        if (*p == ':')
            colon = true;
        else if (!isxdigit(static_cast<unsigned char>(*p)) && !strchr("[]%", *p))
            return false;
    }
    return colon;
}

bool IsNumericAddress(const char* text) {
    return IsNumericIPv4Address(text) || IsNumericIPv6Address(text);
}
